#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Safe to re-run.
set -euo pipefail
# ser2net, socat and gensio-bin (gensiot): the serial device server tests.
packages=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev
          g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64 wine wine64
          ser2net socat gensio-bin)
# The QEMU guest of tests/qemu: the emulator, the kernel it boots and the
# static busybox of its initramfs. Without their recommendations (QEMU's GUI
# front ends, firmware for real machines), which the guest does not use.
guest_packages=(qemu-system-x86 linux-image-amd64 busybox-static)

missing_of() {
    local p
    for p in "$@"; do
        dpkg -s "$p" >/dev/null 2>&1 || echo "$p"
    done
}
mapfile -t missing < <(missing_of "${packages[@]}")
mapfile -t missing_guest < <(missing_of "${guest_packages[@]}")
if [ ${#missing[@]} -gt 0 ] || [ ${#missing_guest[@]} -gt 0 ]; then
    sudo_cmd=""
    [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
    $sudo_cmd apt-get update -qq
    if [ ${#missing[@]} -gt 0 ]; then
        DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
    fi
    if [ ${#missing_guest[@]} -gt 0 ]; then
        DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends \
            "${missing_guest[@]}"
    fi
fi
