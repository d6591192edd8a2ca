#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Safe to re-run.
#
#   tools/install-deps.sh            install what is missing (as root, or
#                                    through sudo)
#   tools/install-deps.sh --missing  only name what is missing, one a line
#   tools/install-deps.sh --auto     as `make test` does: install when this
#                                    user may (root, or sudo without a
#                                    password) and QORHT_NO_INSTALL is not 1,
#                                    otherwise say which command would; never
#                                    fails, so that the tests that can run do
set -euo pipefail
mode=${1:-install}
case $mode in
install | --missing | --auto) ;;
*)
    echo "usage: tools/install-deps.sh [--missing | --auto]" >&2
    exit 2
    ;;
esac
# ser2net, socat and gensio-bin (gensiot): the serial device server tests.
# libboost-dev: Boost.Beast, the HTTP of htpoll --serve; chromium,
# chromium-driver and python3-selenium: its browser test; curl: its Wine test.
packages=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev libmodbus-dev
          g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64 wine wine64
          ser2net socat gensio-bin clang libclang-rt-14-dev
          libboost-dev chromium chromium-driver python3-selenium curl)
# python3: the test that runs the shell examples of the README, docs/ and
# the man pages; among those, systemd (systemd-analyze) verifies the units of
# docs/deployment-linux.md and pkg-config builds the C host of
# docs/host-interface.md.
packages+=(python3 systemd pkg-config)
# Wine's 32-bit loader, which runs the 32-bit driver (the product) and its
# tools under Wine. It is a package of the i386 architecture: dpkg takes that
# architecture in as a foreign one first, and the loader brings about 190
# i386 packages with it (its libraries), without their recommendations.
foreign_arch=i386
foreign_packages=(wine32:i386)
# The QEMU guest of tests/qemu: the emulator, the kernel it boots and the
# static busybox of its initramfs. Without their recommendations (QEMU's GUI
# front ends, firmware for real machines), which the guest does not use.
guest_packages=(qemu-system-x86 linux-image-amd64 busybox-static)
# prometheus: promtool, which checks htpoll's /metrics and the alerting rules
# of docs/deployment-linux.md, and the server the watch tests start on a
# loopback port of their own. Installed like the guest's packages, without
# recommendations; its packaged service is stopped and disabled again.
guest_packages+=(prometheus)

missing_of() {
    local p
    for p in "$@"; do
        dpkg -s "$p" >/dev/null 2>&1 || echo "$p"
    done
}
mapfile -t missing < <(missing_of "${packages[@]}")
mapfile -t missing_guest < <(missing_of "${guest_packages[@]}")
mapfile -t missing_foreign < <(missing_of "${foreign_packages[@]}")

# Says what the i386 packages add to the machine, before anything is done.
announce_foreign() {
    [ ${#missing_foreign[@]} -gt 0 ] || return 0
    if ! dpkg --print-foreign-architectures 2>/dev/null | grep -qx "$foreign_arch"; then
        echo "install-deps: ${missing_foreign[*]} adds the foreign architecture $foreign_arch to" \
            "dpkg (dpkg --add-architecture $foreign_arch) and about 190 $foreign_arch packages"
    else
        echo "install-deps: ${missing_foreign[*]} adds about 190 $foreign_arch packages"
    fi
}

if [ "$mode" = --missing ]; then
    printf '%s\n' "${missing[@]}" "${missing_guest[@]}" "${missing_foreign[@]}" |
        grep -v '^$' || true
    exit 0
fi
if [ "$mode" = --auto ]; then
    [ ${#missing[@]} -gt 0 ] || [ ${#missing_guest[@]} -gt 0 ] ||
        [ ${#missing_foreign[@]} -gt 0 ] || exit 0
    all_missing=("${missing[@]}" "${missing_guest[@]}" "${missing_foreign[@]}")
    echo "install-deps: missing Debian packages: ${all_missing[*]}"
    announce_foreign
    if [ "${QORHT_NO_INSTALL:-0}" = 1 ]; then
        why="QORHT_NO_INSTALL=1"
    elif [ "$(id -u)" -ne 0 ] && ! sudo -n true 2>/dev/null; then
        why="that needs root or sudo without a password"
    elif echo "install-deps: installing them now with apt-get (MinGW-w64 cross compilers, Wine," \
        "QEMU with a Linux kernel image and busybox for the test guest, ser2net and the" \
        "other test tools, as far as they are missing); QORHT_NO_INSTALL=1 stops this" &&
        bash "$0"; then
        exit 0
    else
        why="the installation failed"
    fi
    echo "install-deps: not installed ($why); to install them run: bash tools/install-deps.sh"
    echo "install-deps: going on with what this machine has"
    exit 0
fi
if [ ${#missing[@]} -gt 0 ] || [ ${#missing_guest[@]} -gt 0 ] ||
    [ ${#missing_foreign[@]} -gt 0 ]; then
    sudo_cmd=""
    [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
    announce_foreign
    if [ ${#missing_foreign[@]} -gt 0 ] &&
        ! dpkg --print-foreign-architectures | grep -qx "$foreign_arch"; then
        $sudo_cmd dpkg --add-architecture "$foreign_arch"
    fi
    $sudo_cmd apt-get update -qq
    if [ ${#missing[@]} -gt 0 ]; then
        DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
    fi
    if [ ${#missing_guest[@]} -gt 0 ]; then
        DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends \
            "${missing_guest[@]}"
        # The tests start their own Prometheus; the packaged one stays off.
        if printf '%s\n' "${missing_guest[@]}" | grep -qx prometheus; then
            if [ -d /run/systemd/system ]; then
                $sudo_cmd systemctl disable --now prometheus || true
            else
                # Not booted with systemd: nothing started it; only the link
                # that would start it at the next boot is removed.
                command -v systemctl > /dev/null && $sudo_cmd systemctl disable prometheus || true
                [ -x /etc/init.d/prometheus ] && $sudo_cmd /etc/init.d/prometheus stop || true
            fi
        fi
    fi
    if [ ${#missing_foreign[@]} -gt 0 ]; then
        DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends \
            "${missing_foreign[@]}"
    fi
fi
