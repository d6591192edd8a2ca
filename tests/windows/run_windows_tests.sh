#!/usr/bin/env bash
# The Windows side of the test suite, driven from the native build's ctest.
#
#   run_windows_tests.sh build   SOURCE_DIR WORK_DIR
#       cross-builds QORHT.DLL, TARVEX.DLL, test_host.exe and htpoll.exe for
#       32-bit (WORK_DIR/win32, the product) and 64-bit Windows
#       (WORK_DIR/win64), and both packages (target windows-package)
#   run_windows_tests.sh inspect SOURCE_DIR WORK_DIR
#       reads both DLLs with objdump: PE32 i386 DLL (32-bit), the one export
#       QorMain, err imported by name from TARVEX.DLL, no compiler runtime DLL,
#       no debug sections (they are in QORHT.DLL.debug, named by its
#       .gnu_debuglink); and both packages: the files each zip holds, the
#       DLL in it the checked one, htpoll.exe exporting err
#   run_windows_tests.sh wine-htpoll SOURCE_DIR WORK_DIR HTSIM
#       unpacks the 64-bit package and runs its tools\htpoll.exe under Wine
#       against htsim on COM9 and COM15: write and read-back, a block, a
#       silent station, a missing port, the driver's log through TARVEX.DLL,
#       the trace and its decoding
#   run_windows_tests.sh wine-console SOURCE_DIR WORK_DIR HTSIM
#       runs the package's htpoll.exe --serve under Wine against htsim
#       (COM10) and talks to it over HTTP: the page, a value, a write
#   run_windows_tests.sh wine    SOURCE_DIR WORK_DIR HTSIM
#       runs the 64-bit test_host.exe under Wine against htsim on a pseudo-
#       terminal that Wine sees as COM7 and COM12
#   run_windows_tests.sh wine-soak SOURCE_DIR WORK_DIR HTSIM SOAK N [RATE [SEED]]
#       runs N soak transactions of test_host.exe under Wine against htsim
#       (COM8) with the seeded mix of faults that the Linux soak program SOAK
#       gives for RATE (default 0.05) and SEED (default 7)
#   run_windows_tests.sh wine-trace SOURCE_DIR WORK_DIR HTSIM
#       the package's htpoll.exe polls htsim (COM16) with a trace rotating
#       every 2 KiB while htpoll.exe --watch --from-start follows it; a
#       reader (trace_holder.exe) holds the trace without delete sharing for
#       a while: no frame lost or split, the rotation after it let go, the
#       watcher's counts those of htsim
#   run_windows_tests.sh wine32 | wine32-soak | wine32-htpoll ...
#       the same with the 32-bit build, the product (WORK_DIR/win32), under
#       Wine's 32-bit loader (Debian's wine32:i386) in a 32-bit prefix
#
# Exit status 0 passed, 1 failed, 77 skipped (a package is missing; the SKIP
# line names it). The Wine prefixes live in WORK_DIR/wineprefix (64-bit) and
# WORK_DIR/wineprefix32 (32-bit) and are made once; later runs reuse them.
set -euo pipefail

readonly SKIPPED=77
readonly GUEST_SOAK_TRANSACTIONS=500

skip() {
    echo "SKIP: $*"
    exit "$SKIPPED"
}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# need COMMAND PACKAGE: skip unless COMMAND is on the PATH.
need() {
    command -v "$1" >/dev/null 2>&1 ||
        skip "$1 not found; install the Debian package $2 (bash tools/install-deps.sh)"
}

need_cross_tools() {
    need i686-w64-mingw32-g++ g++-mingw-w64-i686
    need x86_64-w64-mingw32-g++ g++-mingw-w64-x86-64
    need i686-w64-mingw32-dlltool binutils-mingw-w64
    need x86_64-w64-mingw32-dlltool binutils-mingw-w64
    need i686-w64-mingw32-objdump binutils-mingw-w64
    need x86_64-w64-mingw32-objdump binutils-mingw-w64
}

cross_build() {
    local source=$1 work=$2 bits triple
    need_cross_tools
    need cmake cmake
    # The native build's flags (sanitizers, say) must not leak into the
    # cross compilers.
    unset CFLAGS CXXFLAGS LDFLAGS CPPFLAGS
    for bits in 32 64; do
        if [ "$bits" = 32 ]; then triple=i686-w64-mingw32; else triple=x86_64-w64-mingw32; fi
        local dir=$work/win$bits stamp
        # A cache keeps the compiler it was configured with: a changed
        # tool chain file (another MinGW thread model, say) needs a new one.
        stamp=$(cat "$source"/cmake/toolchains/*.cmake | cksum)
        if [ -f "$dir/CMakeCache.txt" ] && [ "$(cat "$dir/toolchain.stamp" 2>/dev/null)" != "$stamp" ]; then
            rm -rf "$dir"
        fi
        if [ ! -f "$dir/CMakeCache.txt" ]; then
            cmake -S "$source" -B "$dir" \
                -DCMAKE_TOOLCHAIN_FILE="$source/cmake/toolchains/$triple.cmake" \
                -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/configure-win$bits.log" 2>&1 ||
                { cat "$work/configure-win$bits.log"; fail "configuring the $bits-bit build"; }
            echo "$stamp" >"$dir/toolchain.stamp"
        fi
        cmake --build "$dir" -j 2 || fail "building the $bits-bit driver"
        for file in QORHT.DLL TARVEX.DLL test_host.exe trace_holder.exe htpoll.exe; do
            [ -f "$dir/bin/$file" ] || fail "$dir/bin/$file was not built"
        done
        echo "built $dir/bin: QORHT.DLL TARVEX.DLL test_host.exe trace_holder.exe htpoll.exe"
        cmake --build "$dir" --target windows-package || fail "packing the $bits-bit package"
        ls "$dir"/package/*.zip
    done
}

# check_dll FILE BITS: the binary interface the host sees.
check_dll() {
    local dll=$1 bits=$2 objdump headers problems=0
    if [ "$bits" = 32 ]; then
        objdump=i686-w64-mingw32-objdump
    else
        objdump=x86_64-w64-mingw32-objdump
    fi
    [ -f "$dll" ] || fail "$dll is missing (did the windows_cross_build test run?)"
    headers=$("$objdump" -p "$dll") || fail "$objdump cannot read $dll"

    # Format and kind: the host is a 32-bit Windows program.
    if [ "$bits" = 32 ]; then
        grep -q 'file format pei-i386$' <<<"$headers" || { echo "$dll: not pei-i386"; problems=1; }
        grep -Eq '^Magic[[:space:]]+010b[[:space:]]+\(PE32\)' <<<"$headers" ||
            { echo "$dll: not a PE32 image"; problems=1; }
    else
        grep -q 'file format pei-x86-64$' <<<"$headers" || { echo "$dll: not pei-x86-64"; problems=1; }
    fi
    # The DLL flag of the file header's characteristics.
    awk '/^Characteristics/ {inside = 1; next} inside && /^[^\t]/ {exit}
         inside && $1 == "DLL" {found = 1} END {exit !found}' <<<"$headers" ||
        { echo "$dll: not flagged as a DLL"; problems=1; }

    # Exports: exactly QorMain, undecorated.
    local exports
    exports=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {inside = 1; next}
                   inside && /^\t\[/ {print $NF; next} inside {exit}' <<<"$headers")
    if [ "$exports" != "QorMain" ]; then
        echo "$dll: exports are [$(tr '\n' ' ' <<<"$exports")], expected exactly [QorMain]"
        problems=1
    fi

    # Imports, as "DLL member" pairs.
    local imports
    imports=$(awk '/^\tDLL Name: / {dll = $3; next}
                   dll != "" && /^\t[0-9a-f]+\t +[0-9]+ +[^ ]+$/ {print dll, $3; next}
                   dll != "" && /^\t[0-9a-f]+\t +[0-9]+ *$/ {print dll, "#ordinal"; next}
                   /^ [0-9a-f]+\t/ || /^$/ {dll = ""}' <<<"$headers")
    if ! grep -qx 'TARVEX.DLL err' <<<"$imports"; then
        echo "$dll: does not import err by name from TARVEX.DLL"
        problems=1
    fi
    local tarvex_members
    tarvex_members=$(awk '$1 == "TARVEX.DLL" {print $2}' <<<"$imports")
    if [ "$tarvex_members" != "err" ]; then
        echo "$dll: imports [$(tr '\n' ' ' <<<"$tarvex_members")] from TARVEX.DLL, expected [err]"
        problems=1
    fi
    # Only the host runtime and the system: no compiler runtime DLL travels
    # with the driver.
    local name
    for name in $(awk '{print $1}' <<<"$imports" | sort -u); do
        case "${name,,}" in
        libstdc++* | libgcc* | libwinpthread*)
            echo "$dll: imports from the compiler runtime $name"
            problems=1
            ;;
        tarvex.dll | kernel32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-*) ;;
        *)
            echo "$dll: imports from $name, which the host machine need not have"
            problems=1
            ;;
        esac
    done

    # The C library's calendar of a 32-bit build counts in a 32-bit time_t,
    # which fails from 2038-01-19T03:14:08Z on: the 32-bit driver takes its
    # calendar from the system in 64 bits and converts it itself.
    if [ "$bits" = 32 ]; then
        local clock32
        clock32=$(awk '$1 ~ /^(msvcrt|ucrtbase)\.dll$/ && $2 ~ /^_?(time|gmtime|localtime|mktime|ctime)(32)?(_s)?$/ {print $2}' \
            <<<"${imports,,}")
        if [ -n "$clock32" ]; then
            echo "$dll: imports the 32-bit calendar of the C library: $(tr '\n' ' ' <<<"$clock32")"
            problems=1
        fi
    fi

    if [ "$problems" != 0 ]; then
        echo "--- $objdump -p $dll (imports and exports) ---"
        grep -E $'DLL Name|^\t[0-9a-f]+\t|^\t\\[' <<<"$headers" || true
        return 1
    fi
    echo "ok - $dll: $(awk '{print $1}' <<<"$imports" | sort -u | tr '\n' ' ')export QorMain"
    check_debug_split "$dll" "$objdump"
}

# check_debug_split FILE OBJDUMP: the DLL ships without debug sections and
# names its companion FILE.debug, which holds them.
check_debug_split() {
    local dll=$1 objdump=$2 debug=$1.debug sections debug_sections problems=0
    sections=$("$objdump" -h "$dll" | awk '$1 ~ /^[0-9]+$/ {print $2}')
    if grep -q '^\.debug_' <<<"$sections"; then
        echo "$dll: still carries debug sections: $(grep '^\.debug_' <<<"$sections" | tr '\n' ' ')"
        problems=1
    fi
    grep -qx '\.gnu_debuglink' <<<"$sections" || { echo "$dll: no .gnu_debuglink"; problems=1; }
    if [ -f "$debug" ]; then
        debug_sections=$("$objdump" -h "$debug" | awk '$1 ~ /^[0-9]+$/ {print $2}')
        grep -qx '\.debug_info' <<<"$debug_sections" ||
            { echo "$debug: holds no .debug_info"; problems=1; }
    else
        echo "$debug is missing"
        problems=1
    fi
    [ "$problems" = 0 ] || return 1
    echo "ok - $dll: $(stat -c %s "$dll") bytes without debug sections," \
        "$(stat -c %s "$debug") bytes of them in $(basename "$debug")"
}

# package_zip WORK BITS [debug]: the one package zip of that build.
package_zip() {
    local work=$1 bits=$2 suffix=${3:+-$3} found
    found=$(find "$work/win$bits/package" -maxdepth 1 -name "qorht-*-win$bits$suffix.zip" \
        2>/dev/null | sort)
    [ -n "$found" ] && [ "$(wc -l <<<"$found")" = 1 ] ||
        fail "expected one qorht-*-win$bits$suffix.zip in $work/win$bits/package, found [$found]"
    echo "$found"
}

# check_package WORK BITS: what the package's archives hold, and that the
# files in them are the checked ones.
check_package() {
    local work=$1 bits=$2 zip debug_zip name listing expected problems=0 objdump
    zip=$(package_zip "$work" "$bits")
    debug_zip=$(package_zip "$work" "$bits" debug)
    name=$(basename "$zip" .zip)
    listing=$(cmake -E tar tf "$zip" | grep -v '/$' | sort)
    expected=$(printf '%s\n' "$name/QORHT.DLL" "$name/README-WINDOWS.txt" \
        "$name/tools/TARVEX.DLL" "$name/tools/htpoll.exe" | sort)
    if [ "$listing" != "$expected" ]; then
        echo "$zip holds [$(tr '\n' ' ' <<<"$listing")], expected [$(tr '\n' ' ' <<<"$expected")]"
        problems=1
    fi
    listing=$(cmake -E tar tf "$debug_zip" | grep -v '/$')
    [ "$listing" = "$name/QORHT.DLL.debug" ] ||
        { echo "$debug_zip holds [$listing], expected [$name/QORHT.DLL.debug]"; problems=1; }

    local unpacked=$work/package-check-$bits
    rm -rf "$unpacked"
    mkdir -p "$unpacked"
    (cd "$unpacked" && cmake -E tar xf "$zip" && cmake -E tar xf "$debug_zip") ||
        fail "cannot unpack $zip"
    # The DLL that ships is the one check_dll has passed, with its debug
    # sections in the debug archive.
    cmp -s "$unpacked/$name/QORHT.DLL" "$work/win$bits/bin/QORHT.DLL" ||
        { echo "$zip: QORHT.DLL is not the checked build"; problems=1; }
    cmp -s "$unpacked/$name/QORHT.DLL.debug" "$work/win$bits/bin/QORHT.DLL.debug" ||
        { echo "$debug_zip: QORHT.DLL.debug is not the build's"; problems=1; }
    if [ "$bits" = 32 ]; then objdump=i686-w64-mingw32-objdump; else objdump=x86_64-w64-mingw32-objdump; fi
    local headers
    headers=$("$objdump" -p "$unpacked/$name/tools/htpoll.exe")
    awk '/^\[Ordinal\/Name Pointer\] Table/ {inside = 1; next}
         inside && /^\t\[/ {print $NF; next} inside {exit}' <<<"$headers" | grep -qx err ||
        { echo "$zip: tools/htpoll.exe does not export err"; problems=1; }
    if grep -Eiq 'DLL Name: (libstdc|libgcc|libwinpthread|QORHT|TARVEX)' <<<"$headers"; then
        echo "$zip: tools/htpoll.exe imports $(grep -Ei 'DLL Name' <<<"$headers" | tr '\n' ' ')"
        problems=1
    fi
    if "$objdump" -h "$unpacked/$name/tools/htpoll.exe" | grep -q ' \.debug_'; then
        echo "$zip: tools/htpoll.exe carries debug sections"
        problems=1
    fi
    # The read-me is Windows text: CR LF line ends, and it warns about the
    # stand-in.
    grep -q $'\r$' "$unpacked/$name/README-WINDOWS.txt" ||
        { echo "$zip: README-WINDOWS.txt has no CR LF line ends"; problems=1; }
    grep -q 'NEVER copy it into the host' "$unpacked/$name/README-WINDOWS.txt" ||
        { echo "$zip: README-WINDOWS.txt does not warn about the stand-in TARVEX.DLL"; problems=1; }
    rm -rf "$unpacked"
    [ "$problems" = 0 ] || return 1
    echo "ok - $(basename "$zip"): $(cmake -E tar tf "$zip" | grep -v '/$' | tr '\n' ' ')"
    echo "ok - $(basename "$debug_zip"): $name/QORHT.DLL.debug"
}

inspect() {
    local work=$1 status=0
    # Without the cross tools nothing was built this time: DLLs left from an
    # earlier run would be inspected in place of the current sources.
    need_cross_tools
    need cmake cmake
    check_dll "$work/win32/bin/QORHT.DLL" 32 || status=1
    check_dll "$work/win64/bin/QORHT.DLL" 64 || status=1
    check_package "$work" 32 || status=1
    check_package "$work" 64 || status=1
    return "$status"
}

# --- Wine run -----------------------------------------------------------

htsim_pid=""
htsim_fifo=""
dosdevices=""
mapped_ports=()
# Wine programs a run started in the background, each under timeout.
background_pids=()

cleanup() {
    local pid
    for pid in "${background_pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    if [ -n "$htsim_pid" ]; then
        kill -TERM "$htsim_pid" 2>/dev/null || true
        local waited=0
        while kill -0 "$htsim_pid" 2>/dev/null && [ "$waited" -lt 50 ]; do
            sleep 0.1
            waited=$((waited + 1))
        done
        kill -KILL "$htsim_pid" 2>/dev/null || true
        wait "$htsim_pid" 2>/dev/null || true
    fi
    if [ -n "$dosdevices" ]; then
        local name
        for name in "${mapped_ports[@]}"; do
            rm -f "${dosdevices:?}/$name"
        done
    fi
    if [ -n "$htsim_fifo" ]; then
        rm -f "$htsim_fifo"
    fi
}

# find_wine BITS: the Wine loader of that width. Debian keeps both outside
# the PATH; its `wine` script picks the 32-bit one whenever it is installed.
find_wine() {
    local candidate candidates
    if [ "$1" = 32 ]; then
        candidates=(/usr/lib/wine/wine /usr/lib/i386-linux-gnu/wine/wine)
    else
        candidates=("$(command -v wine64 || true)" /usr/lib/wine/wine64 /usr/lib64/wine/wine64)
    fi
    for candidate in "${candidates[@]}"; do
        if [ -n "$candidate" ] && [ -x "$candidate" ]; then
            echo "$candidate"
            return 0
        fi
    done
    return 1
}

find_wineserver() {
    local candidate
    for candidate in "$(command -v wineserver || true)" /usr/lib/wine/wineserver64 \
        /usr/lib/wine/wineserver; do
        if [ -n "$candidate" ] && [ -x "$candidate" ]; then
            echo "$candidate"
            return 0
        fi
    done
    return 1
}

wine=""
wineserver=""
bin=""
# Where the runs make their folders, FIFOs among them: the work folder, or
# in the QEMU guest a tmpfs, since a 9p share cannot hold a FIFO.
runs=""
pty=""
# The width of the Windows build under test: 64, or 32 for the wine32
# actions.
bits=64

# wine_prepare WORK HTSIM: finds Wine and the built binaries of $bits (or
# skips), makes the Wine prefix on the first run.
wine_prepare() {
    local work=$1 htsim=${2:-} prefix
    if [ "$bits" = 32 ]; then
        wine=$(find_wine 32) ||
            skip "Wine's 32-bit loader (/usr/lib/wine/wine) not found; install the Debian" \
                "packages wine and wine32:i386 (bash tools/install-deps.sh adds the i386" \
                "architecture for it)"
        prefix=${QORHT_WINE32_PREFIX:-$work/wineprefix32}
    else
        wine=$(find_wine 64) || skip "wine64 not found; install the Debian packages wine and wine64"
        prefix=$work/wineprefix
    fi
    wineserver=$(find_wineserver) || skip "wineserver not found; install the Debian package wine"
    need_cross_tools
    [ -n "$htsim" ] && [ -x "$htsim" ] ||
        skip "the controller simulator htsim is not built (tools/htsim)"
    bin=$work/win$bits/bin
    if [ "${QORHT_IN_GUEST:-0}" = 1 ]; then
        runs=/tmp/qorht-wine-runs
    else
        runs=$work
    fi
    mkdir -p "$runs"
    for file in QORHT.DLL TARVEX.DLL test_host.exe; do
        [ -f "$bin/$file" ] || fail "$bin/$file is missing (did the windows_cross_build test run?)"
    done

    export WINEPREFIX=$prefix WINEDEBUG=-all WINEARCH=win$bits
    # No Mono or Gecko prompts: the test host needs neither.
    export WINEDLLOVERRIDES="mscoree,mshtml="
    unset DISPLAY WAYLAND_DISPLAY
    trap cleanup EXIT

    # A prefix counts as made once wineboot has finished in it: one left
    # half-made by a run that was stopped is made anew.
    if [ ! -f "$WINEPREFIX/.qorht-ready" ]; then
        echo "preparing the Wine prefix $WINEPREFIX (first run only)"
        rm -rf "$WINEPREFIX"
        mkdir -p "$WINEPREFIX"
        # Under QEMU's TCG, on a loaded machine, wineboot takes minutes.
        local limit=600
        [ "${QORHT_IN_GUEST:-0}" != 1 ] || limit=900
        local started=$SECONDS
        timeout "$limit" "$wine" wineboot -i >"$work/wineboot$bits.log" 2>&1 ||
            { cat "$work/wineboot$bits.log"; fail "wineboot -i did not finish"; }
        timeout 120 "$wineserver" -w || true
        [ -f "$WINEPREFIX/system.reg" ] || fail "wineboot left no prefix in $WINEPREFIX"
        : >"$WINEPREFIX/.qorht-ready"
        echo "the Wine prefix took $((SECONDS - started)) s to make"
    fi
    dosdevices=$WINEPREFIX/dosdevices
    mkdir -p "$dosdevices"
}

# start_htsim RUN HTSIM ARGUMENTS...: htsim in the background with its pty
# in $pty, standard output and error in RUN/htsim.out and RUN/htsim.err.
start_htsim() {
    local run=$1 htsim=$2
    shift 2
    # The simulator's standard input is a FIFO held open by this script: if
    # the script dies, whatever the way, htsim sees EOF and exits.
    htsim_fifo=$run/htsim.stdin
    mkfifo "$htsim_fifo"
    "$htsim" --station 01:02 --station 01:03:04 --stdin-eof-exits "$@" \
        <"$htsim_fifo" >"$run/htsim.out" 2>"$run/htsim.err" &
    htsim_pid=$!
    exec 9>"$htsim_fifo"

    local waited=0
    pty=""
    while [ "$waited" -lt 100 ]; do
        if [ -s "$run/htsim.out" ] && pty=$(head -n 1 "$run/htsim.out") &&
            [ "$(wc -l <"$run/htsim.out")" -ge 1 ]; then
            break
        fi
        kill -0 "$htsim_pid" 2>/dev/null || { cat "$run/htsim.err"; fail "htsim exited early"; }
        sleep 0.1
        waited=$((waited + 1))
    done
    [ -n "$pty" ] && [ -e "$pty" ] || { cat "$run/htsim.err"; fail "htsim gave no pty ($pty)"; }
}

# map_ports NAME...: the Wine COM ports (lower case) that lead to htsim's pty.
map_ports() {
    local name
    for name in "$@"; do
        ln -sfn "$pty" "$dosdevices/$name"
        mapped_ports+=("$name")
    done
}

wine_run() {
    local work=$1 htsim=${2:-}
    wine_prepare "$work" "$htsim"
    local run=$runs/wine$bits-run
    rm -rf "$run"
    mkdir -p "$run"
    start_htsim "$run" "$htsim"
    echo "htsim (pid $htsim_pid) serves $pty as COM7 and COM12"
    map_ports com7 com12

    cp "$bin/QORHT.DLL" "$bin/TARVEX.DLL" "$bin/test_host.exe" "$run/"
    local status=0
    (cd "$run" && timeout 300 "$wine" test_host.exe COM7 COM12 >"$run/host.out" 2>"$run/host.err") ||
        status=$?
    timeout 60 "$wineserver" -w || true
    # Windows console text ends its lines with CR LF.
    sed -i 's/\r$//' "$run/host.out" "$run/host.err"

    cat "$run/host.out"
    echo "--- driver log (TARVEX stand-in) ---"
    grep -E '^(0|8|32): ' "$run/host.err" || true
    [ "$status" = 0 ] || {
        echo "--- Wine's own output ---"
        grep -vE '^(0|8|32): ' "$run/host.err" || true
        fail "test_host.exe exited with status $status"
    }

    # What the host cannot see from the results: the driver's messages.
    local line
    for line in \
        '8: QORHT> version compiled on Nov 15 1999 at time 10:30:27' \
        '8: QORHT> ReadIntFile() A= loop 01h, unit 02h' \
        '8: QORHT> ReadIntFile() B= loop 01h, unit 03h, office 04h' \
        '32: QORHT> ColdStart() port COM7 opened, file handle ' \
        '8: QORHT> ColdStart() info: READ OCCUPATION used' \
        "8: QORHT> WarmStart() station 'A', OK" \
        '32: QORHT> OpenCom() exited with error' \
        '8: QORHT> EndQor() exited, 0'; do
        grep -qF -- "$line" "$run/host.err" || fail "driver log lacks: $line"
    done
    local open_errors
    open_errors=$(grep -cF 'OpenCom() exited with error' "$run/host.err" || true)
    [ "$open_errors" = 1 ] || fail "OpenCom failed $open_errors times; only COM99 may fail"
    grep -q '^0 of [0-9]* checks failed$' "$run/host.out" || fail "test_host reported failures"
    echo "ok - the $bits-bit QORHT.DLL served the test host under Wine"
}

# wine_soak WORK HTSIM SOAK TRANSACTIONS [RATE [SEED]]: the soak of the Linux
# soak program, run by test_host.exe inside Wine against htsim with the same
# seeded mix of faults (SOAK, the Linux program, says which options make it).
wine_soak() {
    local work=$1 htsim=${2:-} soak=${3:-} transactions=${4:-1000} rate=${5:-0.05} seed=${6:-7}
    [ -n "$soak" ] && [ -x "$soak" ] || skip "the soak program is not built (bench/soak)"
    wine_prepare "$work" "$htsim"
    local run=$runs/wine$bits-soak faults
    rm -rf "$run"
    mkdir -p "$run"
    faults=$("$soak" --print-htsim-args --faults "$rate" --seed "$seed") ||
        fail "$soak gave no htsim options"
    # shellcheck disable=SC2086 # the options are one line of plain words
    start_htsim "$run" "$htsim" --trace $faults
    echo "htsim (pid $htsim_pid) serves $pty as COM8 with $faults"
    map_ports com8

    cp "$bin/QORHT.DLL" "$bin/TARVEX.DLL" "$bin/test_host.exe" "$run/"
    # A transaction takes a few ms, a faulty one rarely more than a second.
    local limit=$((120 + transactions)) status=0
    (cd "$run" && timeout "$limit" "$wine" test_host.exe soak COM8 "$transactions" "$seed" \
        >"$run/host.out" 2>"$run/host.err") || status=$?
    timeout 60 "$wineserver" -w || true
    sed -i 's/\r$//' "$run/host.out" "$run/host.err"
    cat "$run/host.out"

    # What htsim injected, from its trace (it is stopped first, so the trace
    # is complete).
    kill -TERM "$htsim_pid" 2>/dev/null || true
    local waited=0
    while kill -0 "$htsim_pid" 2>/dev/null && [ "$waited" -lt 50 ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    awk '/ ms ---- fault / {split($0, part, "---- fault "); split(part[2], kind, ":");
                            count[kind[1]]++; total++}
         / ms in / || / ms out / {frames++}
         END {printf "faults injected: %d in %d frames (%.2f %%):", total, frames,
                     frames ? 100 * total / frames : 0;
              for (k in count) printf " %s %d", k, count[k]; printf "\n"}' "$run/htsim.err"
    echo "driver log lines: $(grep -cE '^(0|8|32): ' "$run/host.err" || true)"

    [ "$status" = 0 ] || {
        echo "--- Wine's own output ---"
        grep -vE '^(0|8|32): ' "$run/host.err" | tail -n 20 || true
        fail "test_host.exe soak exited with status $status"
    }
    grep -q '^soak passed$' "$run/host.out" || fail "the soak did not pass"
    echo "ok - $transactions transactions through the $bits-bit QORHT.DLL under Wine"
}

# --- htpoll.exe under Wine ----------------------------------------------

htpoll_dir=""
htpoll_run=""
htpoll_status=0

# htpoll NAME ARGUMENTS...: runs the package's tools\htpoll.exe from the
# package's top folder; its output in RUN/NAME.out and RUN/NAME.err, its exit
# status in $htpoll_status. Bounded like every run here.
htpoll() {
    local name=$1
    shift
    htpoll_status=0
    (cd "$htpoll_dir" && timeout 60 "$wine" tools/htpoll.exe "$@" \
        >"$htpoll_run/$name.out" 2>"$htpoll_run/$name.err") || htpoll_status=$?
    sed -i 's/\r$//' "$htpoll_run/$name.out" "$htpoll_run/$name.err"
}

# expect NAME STATUS: the run ended with that exit status.
expect_status() {
    local name=$1 status=$2
    [ "$htpoll_status" = "$status" ] || {
        echo "--- $name: standard output ---"
        cat "$htpoll_run/$name.out"
        echo "--- $name: standard error ---"
        cat "$htpoll_run/$name.err"
        fail "htpoll.exe ($name) exited with status $htpoll_status, expected $status"
    }
}

# expect_line NAME out|err TEXT: a line of that stream holds TEXT.
expect_line() {
    local name=$1 stream=$2 text=$3
    grep -qF -- "$text" "$htpoll_run/$name.$stream" || {
        echo "--- $name: standard $stream ---"
        cat "$htpoll_run/$name.$stream"
        fail "htpoll.exe ($name) printed no line with: $text"
    }
}

# expect_regex NAME out|err REGEX: a line of that stream matches REGEX.
expect_regex() {
    local name=$1 stream=$2 regex=$3
    grep -qE -- "$regex" "$htpoll_run/$name.$stream" || {
        echo "--- $name: standard $stream ---"
        cat "$htpoll_run/$name.$stream"
        fail "htpoll.exe ($name) printed no line matching: $regex"
    }
}

# unpack_package WORK NAME: the package of this build unpacked afresh into
# the run folder wine$bits-NAME; sets zip, htpoll_run and htpoll_dir.
unpack_package() {
    zip=$(package_zip "$1" "$bits")
    htpoll_run=$runs/wine$bits-$2
    rm -rf "$htpoll_run"
    mkdir -p "$htpoll_run"
    (cd "$htpoll_run" && cmake -E tar xf "$zip") || fail "cannot unpack $zip"
    htpoll_dir=$htpoll_run/$(basename "$zip" .zip)
}

wine_htpoll() {
    local work=$1 htsim=${2:-} zip
    wine_prepare "$work" "$htsim"
    # The package as an engineer unpacks it: htpoll.exe in tools\ with the
    # stand-in TARVEX.DLL, the driver one folder up.
    unpack_package "$work" htpoll
    [ -f "$htpoll_dir/tools/htpoll.exe" ] || fail "$zip holds no tools/htpoll.exe"
    # Stations A and B answer (htsim serves 01:02 and 01:03:04); C, at unit
    # 05, is silent.
    printf 'A : 01 02\r\nB : 01 03 04\r\nC : 01 05\r\n' >"$htpoll_dir/plant.INT"

    start_htsim "$htpoll_run" "$htsim"
    echo "htsim (pid $htsim_pid) serves $pty as COM9 and COM15"
    map_ports com9 com15

    # A word written, then read back by a second process.
    htpoll write --int plant.INT -p COM9 AWR00010 4660
    expect_status write 0
    expect_regex write out '^AWR00010 +4660  0x1234 +written$'
    htpoll read --int plant.INT -p COM9 AWR00010
    expect_status read 0
    expect_regex read out '^AWR00010 +4660  0x1234$'
    # The driver's level-8 lines reach htpoll's own err, which shows them
    # with -v only: the stand-in alone would print them every time.
    if grep -q '^8: ' "$htpoll_run/read.err"; then
        cat "$htpoll_run/read.err"
        fail "level-8 driver lines shown without -v: TARVEX.DLL printed them itself"
    fi

    # A polling loop: its pauses wait on the console handler's event.
    htpoll loop --int plant.INT -p COM9 -n 3 -r 50 --format csv AWR00010
    expect_status loop 0
    [ "$(grep -c ',AWR00010,.*4660' "$htpoll_run/loop.out")" = 3 ] ||
        { cat "$htpoll_run/loop.out"; fail "htpoll.exe -n 3 did not read AWR00010 three times"; }
    expect_line loop err '3 transactions, 0 failed'

    # A block of double digits through COM15, a name Windows knows only in
    # the device namespace; read back by station B.
    htpoll block-write --int plant.INT -p COM15 BWR00100 11 22 33
    expect_status block-write 0
    htpoll block-read --int plant.INT -p COM15 -v -c 3 BWR00100
    expect_status block-read 0
    expect_regex block-read out '^BWR00100 +11  0x000B$'
    expect_regex block-read out '^BWR00101 +22  0x0016$'
    expect_regex block-read out '^BWR00102 +33  0x0021$'
    expect_line block-read err '8: QORHT> ReadIntFile() B= loop 01h, unit 03h, office 04h'
    expect_line block-read err '8: QORHT> ColdStart() info: READ OCCUPATION used'

    # The silent station: no answer, said in plain words.
    htpoll silent --int plant.INT -p COM9 -t 50 CWR00010
    expect_status silent 1
    expect_line silent err 'CWR00010: '
    expect_line silent err 'no answer from station C (loop 01, unit 05): 12 attempts, each waiting 50 ms for a reply'

    # A port that is not there: why, in the system's words.
    htpoll missing --int plant.INT -p COM98 AWR00010
    expect_status missing 1
    expect_regex missing err "ColdStart returned -?[0-9]+: port 'COM98' could not be opened: [A-Za-z]"

    # No simulator of its own on Windows.
    htpoll no-port --int plant.INT AWR00010
    expect_status no-port 2
    expect_line no-port err 'htpoll: htpoll.exe cannot start the simulator on Windows'

    # The trace of a read, decoded by htpoll.exe itself.
    # The trace's name is a Windows path (Wine's Z: is the root): a relative
    # one would land in htpoll's private working directory.
    local trace_name
    trace_name="Z:$(tr / '\\' <<<"$htpoll_dir")\\line.txt"
    QORHT_TRACE=$trace_name htpoll traced --int plant.INT -p COM9 AWR00010
    expect_status traced 0
    [ -s "$htpoll_dir/line.txt" ] || fail "QORHT_TRACE=$trace_name left no trace"
    htpoll decode --decode line.txt
    expect_status decode 0
    expect_regex decode out '== open COM9 19200 7E1 timeout [0-9]+ ifg [0-9]+ qorht '
    expect_regex decode out '-> telegram loop 01 unit 02, .*checksum .. good'
    expect_regex decode out '<- response loop 01 unit 02, code 00 \(ok\) to command .*\[values 4660\], checksum .. good'

    timeout 60 "$wineserver" -w || true
    echo "ok - htpoll.exe of the $bits-bit package served the line under Wine:" \
        "write, read-back, block, silent station, missing port, no -p, trace and --decode"
}

# wine_console WORK HTSIM: htpoll.exe --serve of the package of $bits under
# Wine, reached over HTTP from this side: the page, the polled value, a write
# that reaches htsim, a cross-origin write refused.
wine_console() {
    local work=$1 htsim=${2:-} zip
    wine_prepare "$work" "$htsim"
    need curl curl
    unpack_package "$work" console
    printf 'A : 01 02\r\nB : 01 03 04\r\n' >"$htpoll_dir/plant.INT"
    start_htsim "$htpoll_run" "$htsim" --control "$htpoll_run/plc.sock"
    map_ports com10
    local waited=0
    # The control socket comes up after the pty is announced.
    until [ -S "$htpoll_run/plc.sock" ]; do
        waited=$((waited + 1))
        [ "$waited" -lt 100 ] || fail "htsim made no control socket"
        sleep 0.1
    done
    "$htsim" ctl "$htpoll_run/plc.sock" set WR0010 1234 >/dev/null || fail "htsim ctl set failed"

    # A bounded number of polls: the console ends by itself. Its standard
    # error exists before the background start opens it, for the loop below.
    : >"$htpoll_run/console.err"
    (cd "$htpoll_dir" && exec timeout 120 "$wine" tools/htpoll.exe --int plant.INT -p COM10 \
        --serve 127.0.0.1:0 --allow-writes -r 100 -n 400 AWR00010 \
        >"$htpoll_run/console.out" 2>"$htpoll_run/console.err") &
    local console_pid=$! port=""
    waited=0
    while [ -z "$port" ] && [ "$waited" -lt 600 ]; do
        port=$(sed -n 's#.*console at http://127\.0\.0\.1:\([0-9]*\)/.*#\1#p' \
            "$htpoll_run/console.err" | head -n 1)
        kill -0 "$console_pid" 2>/dev/null || break
        sleep 0.1
        waited=$((waited + 1))
    done
    [ -n "$port" ] || { cat "$htpoll_run/console.err"; fail "htpoll.exe --serve did not listen"; }
    local base=http://127.0.0.1:$port origin="Origin: http://127.0.0.1:$port"
    curl -sf -m 10 "$base/" | grep -q 'htpoll console' || fail "GET / served no page"
    waited=0
    until curl -sf -m 10 "$base/api/state" | grep -q '"AWR00010",4660,'; do
        waited=$((waited + 1))
        [ "$waited" -lt 100 ] || { curl -s "$base/api/state"; fail "the page never showed 4660"; }
        sleep 0.1
    done
    local status
    status=$(curl -s -o /dev/null -w '%{http_code}' -m 10 -H "$origin" \
        -d 'gate=AWR00010&value=0x55AA' "$base/api/write")
    [ "$status" = 200 ] || fail "a write from the console answered $status"
    [ "$("$htsim" ctl "$htpoll_run/plc.sock" get WR0010)" = "ok 55AA" ] ||
        [ "$("$htsim" ctl "$htpoll_run/plc.sock" get WR0010)" = "55AA" ] ||
        fail "the write did not reach htsim: $("$htsim" ctl "$htpoll_run/plc.sock" get WR0010)"
    status=$(curl -s -o /dev/null -w '%{http_code}' -m 10 -H 'Origin: http://evil.example' \
        -d 'gate=AWR00010&value=1' "$base/api/write")
    [ "$status" = 403 ] || fail "a cross-origin write answered $status, expected 403"
    status=$(curl -s -o /dev/null -w '%{http_code}' -m 10 -H 'Host: evil.example' "$base/")
    [ "$status" = 421 ] || fail "a foreign Host answered $status, expected 421"
    kill -TERM "$console_pid" 2>/dev/null || true
    wait "$console_pid" 2>/dev/null || true
    sed -i 's/\r$//' "$htpoll_run/console.err"
    grep -q 'write from 127.0.0.1:[0-9]*: AWR00010 = 21930: ok' "$htpoll_run/console.err" ||
        { cat "$htpoll_run/console.err"; fail "htpoll.exe did not log the write"; }
    timeout 60 "$wineserver" -w || true
    echo "ok - $bits-bit htpoll.exe --serve under Wine: the page, the value, a write, Origin and Host checked"
}

# --- The trace of a Windows host: held by a reader, followed by --watch ---

# wine_trace WORK HTSIM: htpoll.exe of the package polls htsim (COM16)
# without pauses, its driver writing a trace that rotates every 2 KiB, while
# htpoll.exe --watch --from-start follows the trace and serves /metrics.
# After two rotations a reader (trace_holder.exe) takes the trace without
# delete sharing, as a Windows editor or copier may: the driver writes on
# past the size, its rotation waiting. Once the reader lets go the rotation
# happens, with the watcher still holding the file. Then every frame is in
# the files once and whole, against htsim's counts; the numbered files
# follow each other without a gap; every read succeeded; the watcher counted
# what htsim counted.
readonly TRACE_MAX=2048
readonly TRACE_HELD_BYTES=40000
readonly TRACE_READS=600

# numbered_files TRACE: how many TRACE.N there are.
numbered_files() {
    find "$(dirname "$1")" -maxdepth 1 -name "$(basename "$1").*" | wc -l
}

# wait_until SECONDS WHAT COMMAND...: until COMMAND succeeds, or fails WHAT.
wait_until() {
    local deadline=$((SECONDS + $1)) what=$2
    shift 2
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || fail "$what (after $SECONDS s)"
        sleep 0.1
    done
}

trace_size_at_least() {
    [ "$(stat -c %s "$1" 2>/dev/null || echo 0)" -ge "$2" ]
}

numbered_more_than() {
    [ "$(numbered_files "$1")" -gt "$2" ]
}

# metric_sum FILE NAME: the sum of a metric's samples in a /metrics text.
metric_sum() {
    awk -v name="$2" '$1 ~ "^"name"[{]" { s += $2 } END { print s + 0 }' "$1"
}

watcher_counted() {
    curl -sf -m 10 "$1/metrics" >"$htpoll_run/metrics.txt" &&
        [ "$(metric_sum "$htpoll_run/metrics.txt" qorht_frames_sent_total)" = "$2" ] &&
        [ "$(metric_sum "$htpoll_run/metrics.txt" qorht_frames_received_total)" = "$3" ]
}

wine_trace() {
    local work=$1 htsim=${2:-} zip
    wine_prepare "$work" "$htsim"
    need curl curl
    [ -f "$bin/trace_holder.exe" ] || fail "$bin/trace_holder.exe is missing (did the windows_cross_build test run?)"
    unpack_package "$work" trace
    cp "$bin/trace_holder.exe" "$htpoll_dir/"
    printf 'IFG = 0\r\nA : 01 02\r\n' >"$htpoll_dir/plant.INT"
    printf 'WR 0010 1234\n' >"$htpoll_run/plc.image"
    start_htsim "$htpoll_run" "$htsim" --image "$htpoll_run/plc.image"
    map_ports com16
    local trace=$htpoll_dir/line.trace trace_name
    trace_name="Z:$(tr / '\\' <<<"$trace")"

    # The watcher first, from the trace's start: it waits for the file.
    : >"$htpoll_run/watch.err"
    (cd "$htpoll_dir" && exec timeout 300 "$wine" tools/htpoll.exe --watch "$trace_name" \
        --from-start --serve 127.0.0.1:0 >"$htpoll_run/watch.out" 2>"$htpoll_run/watch.err") &
    local watch_pid=$!
    background_pids+=("$watch_pid")
    wait_until 120 "htpoll.exe --watch did not serve: $(cat "$htpoll_run/watch.err")" \
        grep -q 'metrics at /metrics' "$htpoll_run/watch.err"
    local url
    url=$(sed -n 's|.* at \(http://127\.0\.0\.1:[0-9]*\)/.*|\1|p' "$htpoll_run/watch.err" | head -n 1)

    (cd "$htpoll_dir" && QORHT_TRACE=$trace_name QORHT_TRACE_MAX=$TRACE_MAX QORHT_TRACE_KEEP=99 \
        exec timeout 300 "$wine" tools/htpoll.exe --int plant.INT -p COM16 -t 100 \
        -n "$TRACE_READS" -r 0 AWR00010 >"$htpoll_run/poll.out" 2>"$htpoll_run/poll.err") &
    local poll_pid=$!
    background_pids+=("$poll_pid")
    wait_until 120 "the trace did not rotate twice" numbered_more_than "$trace" 1

    # The reader takes the trace, and holds it until its input ends.
    local holder_fifo=$htpoll_run/holder.stdin
    mkfifo "$holder_fifo"
    (cd "$htpoll_dir" && exec timeout 300 "$wine" trace_holder.exe "$trace_name" \
        <"$holder_fifo" >"$htpoll_run/holder.out" 2>"$htpoll_run/holder.err") &
    local holder_pid=$!
    background_pids+=("$holder_pid")
    exec 8>"$holder_fifo"
    wait_until 60 "trace_holder.exe did not take the trace: $(cat "$htpoll_run/holder.err")" \
        grep -q '^held ' "$htpoll_run/holder.out"
    local before
    before=$(numbered_files "$trace")
    kill -0 "$poll_pid" 2>/dev/null || fail "htpoll.exe ended before the trace was held"
    wait_until 120 "the held trace did not grow to $TRACE_HELD_BYTES bytes" \
        trace_size_at_least "$trace" "$TRACE_HELD_BYTES"
    # The rotation went as far as it could and waits at the held file: the
    # kept files neither lost nor moved again at each try.
    [ "$(numbered_files "$trace")" = "$before" ] ||
        fail "the kept files went from $before to $(numbered_files "$trace") while a reader held the trace"
    exec 8>&-
    wait "$holder_pid" || fail "trace_holder.exe failed: $(cat "$htpoll_run/holder.err")"
    kill -0 "$poll_pid" 2>/dev/null || fail "htpoll.exe ended before the reader let go"
    wait_until 60 "the trace did not rotate once the reader let go" \
        numbered_more_than "$trace" "$before"

    local status=0
    wait "$poll_pid" || status=$?
    sed -i 's/\r$//' "$htpoll_run/poll.out" "$htpoll_run/poll.err"
    [ "$status" = 0 ] || { cat "$htpoll_run/poll.err"; fail "htpoll.exe exited with status $status"; }
    [ "$(grep -cE '^AWR00010 +4660 ' "$htpoll_run/poll.out")" = "$TRACE_READS" ] ||
        { tail -n 5 "$htpoll_run/poll.out"; fail "not every read gave AWR00010 = 4660"; }
    grep -q "$TRACE_READS transactions, 0 failed" "$htpoll_run/poll.err" ||
        { cat "$htpoll_run/poll.err"; fail "htpoll.exe counted failures"; }

    kill -TERM "$htsim_pid" 2>/dev/null || true
    wait "$htsim_pid" 2>/dev/null || true
    htsim_pid=""
    local received served stopped=$SECONDS
    received=$(sed -n 's/^htsim: received=\([0-9]*\) served=\([0-9]*\) .*/\1/p' "$htpoll_run/htsim.err")
    served=$(sed -n 's/^htsim: received=\([0-9]*\) served=\([0-9]*\) .*/\2/p' "$htpoll_run/htsim.err")
    [ -n "$received" ] && [ -n "$served" ] || { cat "$htpoll_run/htsim.err"; fail "htsim gave no counts"; }

    # The files, oldest first: numbered without a gap, each beginning with
    # the open line, every frame whole and counted once.
    local count n files=()
    count=$(numbered_files "$trace")
    for ((n = count; n >= 1; n--)); do
        [ -f "$trace.$n" ] || fail "$trace.$n is missing: the numbered files have a gap ($count files)"
        head -n 1 "$trace.$n" | grep -q ' == open COM16 ' || fail "$trace.$n does not begin with the open line"
        files+=("$trace.$n")
    done
    files+=("$trace")
    local sent answers cut largest
    sent=$(cat "${files[@]}" | grep -c ' -> ' || true)
    answers=$(cat "${files[@]}" | grep ' <- ' | grep -vc ' <- \[time-out\]$' || true)
    cut=$(cat "${files[@]}" | grep -E ' (->|<-) ' | grep -vc '<CR>$' || true)
    largest=$(stat -c %s "${files[@]}" | sort -n | tail -n 1)
    # Every frame htsim took is in the files. Now and then, under load, a
    # poll that then timed out never reached htsim (seen only under Wine; why
    # is not known), and the NAK after it was taken back by the next attempt's
    # purge, which on a pty empties the far end's input, before htsim read
    # it: those two are in the files and not in htsim's count.
    local timeouts
    timeouts=$(cat "${files[@]}" | grep -c ' <- \[time-out\]$' || true)
    [ "$sent" -ge "$received" ] && [ "$sent" -le $((received + 2 * timeouts)) ] ||
        fail "$sent frames of the driver in the files, htsim received $received ($timeouts time-outs)"
    [ "$answers" = "$served" ] || fail "$answers answers in the files, htsim served $served"
    [ "$cut" = 0 ] || fail "$cut frame lines without their CR"
    [ "$largest" -ge "$TRACE_HELD_BYTES" ] || fail "no file grew past the size while held (largest $largest)"

    local deadline=$((SECONDS + 120))
    until watcher_counted "$url" "$sent" "$answers"; do
        [ "$SECONDS" -lt "$deadline" ] || { grep -E '^qorht_[a-z_]*_total' "$htpoll_run/metrics.txt"; fail "the watcher counted" \
            "$(metric_sum "$htpoll_run/metrics.txt" qorht_frames_sent_total) frames sent and" \
            "$(metric_sum "$htpoll_run/metrics.txt" qorht_frames_received_total) received," \
            "the files $sent and $answers"; }
        sleep 0.2
    done
    echo "the watcher had counted every frame $((SECONDS - stopped)) s after the traffic ended"
    kill -TERM "$watch_pid" 2>/dev/null || true
    wait "$watch_pid" 2>/dev/null || true
    timeout 60 "$wineserver" -w || true
    echo "ok - the $bits-bit driver under Wine wrote on while a reader held its trace and rotated" \
        "once it let go ($count files, $received frames, the largest $largest bytes);" \
        "htpoll.exe --watch --from-start counted every frame"
}

# i386_or_guest SOURCE WORK ARGUMENTS...: returns when this kernel runs i386
# programs, as Wine's 32-bit loader is one. Otherwise runs this script with
# the same ARGUMENTS in a QEMU guest whose kernel (Debian's) can, and exits
# with its status. The guest shares this machine's root read-only, the source
# read-only, and writable: the build folder (WORK's parent, where htsim and
# the soak program are) and the cache that keeps the guest's prepared Wine
# prefix between runs (wineboot of a fresh prefix is the slow part).
i386_or_guest() {
    local source=$1 work=$2 reason here cache
    shift 2
    reason=$(bash "$(dirname "${BASH_SOURCE[0]}")/i386_probe.sh") && return 0
    echo "this kernel cannot run 32-bit programs (no IA32 emulation): the 32-bit DLL runs in the QEMU guest instead"
    echo "($reason)"
    if [ "$1" = wine32-htpoll ] && [ "${QORHT_GUEST_ALL:-0}" != 1 ]; then
        # A dozen Wine starts take some 7 minutes under TCG.
        skip "windows_wine32_htpoll is not run in the QEMU guest (its 64-bit twin" \
            "windows_wine_htpoll runs the same code natively; QORHT_GUEST_ALL=1 runs it here)"
    fi
    here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
    cache=${QORHT_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/qorht}
    mkdir -p "$cache"
    local arguments=("$@")
    # The soak's transactions run some ten times slower under TCG.
    if [ "${arguments[0]}" = wine32-soak ] && [ "${arguments[5]:-0}" -gt "$GUEST_SOAK_TRANSACTIONS" ]; then
        echo "the soak runs $GUEST_SOAK_TRANSACTIONS of its ${arguments[5]} transactions in the guest"
        arguments[5]=$GUEST_SOAK_TRANSACTIONS
    fi
    exec bash "$here/../qemu/run_in_guest.sh" --work "$work/guest-${arguments[0]}" --deadline 1700 \
        --ro "$source" --rw "$(dirname "$work")" --rw "$cache" -- \
        env QORHT_WINE32_PREFIX="$cache/wineprefix32-guest" bash "$here/run_windows_tests.sh" \
        "${arguments[@]}"
}

main() {
    [ $# -ge 3 ] || {
        echo "usage: $0 build|inspect|wine[32]|wine[32]-htpoll|wine[32]-console|wine[32]-soak|wine-trace SOURCE_DIR WORK_DIR [HTSIM [SOAK N [RATE [SEED]]]]" >&2
        exit 2
    }
    local action=$1 source=$2 work=$3
    mkdir -p "$work"
    # The runs change directory; every path from here on is absolute.
    work=$(cd "$work" && pwd)
    case "$action" in
    wine32*)
        bits=32
        action=wine${action#wine32}
        [ "${QORHT_IN_GUEST:-0}" = 1 ] || i386_or_guest "$source" "$work" "$@"
        ;;
    esac
    case "$action" in
    build) cross_build "$source" "$work" ;;
    inspect) inspect "$work" ;;
    wine) wine_run "$work" "${4:-}" ;;
    wine-htpoll) wine_htpoll "$work" "${4:-}" ;;
    wine-console) wine_console "$work" "${4:-}" ;;
    wine-soak) wine_soak "$work" "${4:-}" "${5:-}" "${6:-}" "${7:-}" "${8:-}" ;;
    wine-trace) wine_trace "$work" "${4:-}" ;;
    *) echo "unknown action $action" >&2; exit 2 ;;
    esac
}

main "$@"
