#!/usr/bin/env bash
# check_setup.sh configure|install SOURCE_DIR WORK_DIR
#
# configure: configures SOURCE_DIR with every optional package hidden from
#   CMake, as on a machine that has only a compiler and CMake, and checks that
#   the configure step succeeds, names what it left out with the Debian
#   packages and tools/install-deps.sh, and configures no GoogleTest suite;
#   then removes the generated Makefile, as a configure that stopped half-way
#   leaves the build directory, and checks that `make configure` makes it anew.
# install: runs `tools/install-deps.sh --auto` as `make test` does, against an
#   empty package database so that every package counts as missing, with
#   apt-get, sudo and id replaced by recorders, once per kind of user.
set -euo pipefail

mode=${1:?usage: check_setup.sh configure|install SOURCE_DIR WORK_DIR}
source_dir=${2:?source directory}
work=${3:?work directory}
rm -rf "$work"
mkdir -p "$work"
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
# expect TEXT_FILE PATTERN WHAT: PATTERN (extended regex) occurs in the file.
expect() {
    grep -Eq -- "$2" "$1" || fail "$3: no line matches '$2' in $(basename "$1")"
}
reject() {
    ! grep -Eq -- "$2" "$1" || fail "$3: '$2' matches in $(basename "$1")"
}

check_configure() {
    local build=$work/bare log=$work/configure.log
    local hidden=(GTest benchmark MinGW Wine QemuGuest)
    local flags=() name
    for name in "${hidden[@]}"; do
        flags+=("-DCMAKE_DISABLE_FIND_PACKAGE_$name=ON")
    done
    if ! cmake -S "$source_dir" -B "$build" "${flags[@]}" >"$log" 2>&1; then
        cat "$log"
        fail "the configure step failed without the optional packages"
        return
    fi
    expect "$log" '^-- Left out' "summary"
    local package
    for package in libgtest-dev libbenchmark-dev g++-mingw-w64-i686 qemu-system-x86; do
        expect "$log" "^   .*: .*${package//+/\\+}" "summary names $package"
    done
    expect "$log" 'Install them with: bash tools/install-deps.sh' "summary names the installer"
    expect "$build/left-out.txt" 'libgtest-dev' "left-out list kept for make test"
    [ -f "$build/Makefile" ] || fail "no Makefile generated"

    # GoogleTest suites show as <target>_NOT_BUILT before a build; none may
    # be there, while the tests that need nothing more are.
    (cd "$build" && ctest -N) >"$work/tests.txt" 2>&1 || fail "ctest -N failed"
    reject "$work/tests.txt" '_NOT_BUILT' "GoogleTest suite configured"
    expect "$work/tests.txt" 'Test +#[0-9]+: layering$' "plain tests configured"
    reject "$work/tests.txt" 'windows_|qemu_' "tests of missing tools configured"

    rm "$build/Makefile"
    make -s -C "$source_dir" configure BUILD="$build" >"$work/reconfigure.log" 2>&1 ||
        fail "make configure failed on a build directory without Makefile"
    [ -f "$build/Makefile" ] || fail "make configure did not make the Makefile anew"
    make -s -C "$source_dir" configure BUILD="$build" >"$work/again.log" 2>&1 ||
        fail "make configure failed on a configured build directory"
    reject "$work/again.log" 'Configuring' "make configure reconfigured a complete build directory"
}

# Recorders in place of the system's apt-get, sudo and id. sudo runs its
# command when allowed ($FAKE_SUDO=yes), id reports $FAKE_UID.
make_fakes() {
    local bin=$work/bin
    mkdir -p "$bin"
    cat >"$bin/apt-get" <<'SH'
#!/bin/sh
echo "apt-get $*" >>"$FAKE_LOG"
SH
    cat >"$bin/sudo" <<'SH'
#!/bin/sh
[ "$FAKE_SUDO" = yes ] || { echo "sudo: a password is required" >&2; exit 1; }
[ "$1" = -n ] && shift
exec "$@"
SH
    cat >"$bin/id" <<'SH'
#!/bin/sh
if [ "$1" = -u ]; then echo "$FAKE_UID"; else exec /usr/bin/id "$@"; fi
SH
    chmod +x "$bin"/*
    mkdir -p "$work/dpkg/info" "$work/dpkg/updates"
    : >"$work/dpkg/status"
}

check_install() {
    make_fakes
    # user id, sudo allowed, QORHT_NO_INSTALL, installs?, text of the answer
    local cases=(
        "0     no  0 yes"
        "1000  yes 0 yes"
        "1000  no  0 no  needs root or sudo without a password"
        "0     no  1 no  QORHT_NO_INSTALL=1"
        "1000  yes 1 no  QORHT_NO_INSTALL=1"
    )
    local line uid sudo no_install installs why n=0
    for line in "${cases[@]}"; do
        read -r uid sudo no_install installs why <<<"$line"
        n=$((n + 1))
        local out=$work/case$n.out log=$work/case$n.apt
        local what="uid $uid, sudo $sudo, QORHT_NO_INSTALL=$no_install"
        if ! PATH="$work/bin:$PATH" DPKG_ADMINDIR="$work/dpkg" FAKE_LOG="$log" FAKE_UID="$uid" \
            FAKE_SUDO="$sudo" QORHT_NO_INSTALL="$no_install" \
            bash "$source_dir/tools/install-deps.sh" --auto >"$out" 2>&1; then
            fail "$what: install-deps.sh --auto failed"
        fi
        expect "$out" 'missing Debian packages: .*libgtest-dev' "$what"
        if [ "$installs" = yes ]; then
            [ -f "$log" ] && expect "$log" '^apt-get install .*libgtest-dev' "$what" ||
                fail "$what: nothing installed"
            # Said before it is done, with the way to stop it.
            expect "$out" '^install-deps: installing them now with apt-get .*Wine.*QEMU.*QORHT_NO_INSTALL=1 stops this' \
                "$what"
        else
            [ ! -f "$log" ] || fail "$what: apt-get ran: $(cat "$log")"
            expect "$out" "not installed \\(.*$why.*\\); to install them run: bash tools/install-deps.sh" \
                "$what"
        fi
    done
    # The list alone, and nothing installed for it.
    PATH="$work/bin:$PATH" DPKG_ADMINDIR="$work/dpkg" FAKE_LOG="$work/list.apt" FAKE_UID=0 \
        bash "$source_dir/tools/install-deps.sh" --missing >"$work/list.out"
    expect "$work/list.out" '^libgtest-dev$' "--missing"
    [ ! -f "$work/list.apt" ] || fail "--missing ran apt-get"
}

case $mode in
configure) check_configure ;;
install) check_install ;;
*)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
if ((failures > 0)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
