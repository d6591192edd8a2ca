#!/usr/bin/env bash
# The driver over the kernel's serial driver: boots Debian's kernel in QEMU
# (TCG, no KVM needed) with an initramfs made from this build, whose init runs
# qor_guest_host against the guest's ttyS1 and ttyS2, the emulated 16550A
# UARTs whose host ends QEMU puts on pseudo-terminals. One htsim serves each
# of them. The guest prints a PASS or FAIL line per check and a summary and
# powers off; this script checks that output, the driver's log and what the
# two controllers saw.
#
#   run_qemu_test.sh WORK_DIR LIBQORHT LIBTARVEX GUEST_HOST HTSIM
#
# Exit status 0 when everything passed, 77 (skipped) when QEMU, the kernel
# image or a static busybox is missing, 1 otherwise. Every wait has a deadline.
set -euo pipefail

[ $# -eq 5 ] || { echo "usage: $0 WORK_DIR LIBQORHT LIBTARVEX GUEST_HOST HTSIM" >&2; exit 2; }
work=$1 libqorht=$2 libtarvex=$3 guest_host=$4 htsim=$5

# Deadlines in seconds, each step on its own: TCG boots the kernel in a few
# seconds on an idle machine and much slower on a loaded one.
readonly PTY_DEADLINE=20 SIM_DEADLINE=10 BOOT_DEADLINE=90 RUN_DEADLINE=120 OFF_DEADLINE=30

started=$(date +%s%N)
qemu_pid="" sim_pids=()

skip() {
    echo "SKIP: $*"
    exit 77
}

elapsed() { echo $((($(date +%s%N) - started) / 1000000)); }

show() {
    local file
    for file in "$@"; do
        [ -f "$file" ] || continue
        echo "--- $(basename "$file") ---"
        tail -n 200 "$file"
    done
}

fail() {
    echo "FAIL: $*"
    show "$work/console.log" "$work/qemu.err" "$work/htsim1.trace" "$work/htsim2.trace"
    exit 1
}

cleanup() {
    # Only what this script started, by process id.
    [ -z "$qemu_pid" ] || kill "$qemu_pid" 2>/dev/null || true
    local pid
    for pid in "${sim_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
}
trap cleanup EXIT
# Ended by ctest's time limit: still clean up.
trap 'exit 1' TERM INT

# Waits until FILE has a line matching the extended regular expression, the
# process PID is gone, or SECONDS passed. Prints the first matching line.
wait_for_line() {
    local file=$1 pattern=$2 seconds=$3 pid=$4 line
    local deadline=$(($(date +%s%N) + seconds * 1000000000))
    while [ "$(date +%s%N)" -lt "$deadline" ]; do
        if line=$(grep -m 1 -E -- "$pattern" "$file" 2>/dev/null); then
            echo "$line"
            return 0
        fi
        kill -0 "$pid" 2>/dev/null || {
            grep -m 1 -E -- "$pattern" "$file" 2>/dev/null && return 0
            return 1
        }
        sleep 0.05
    done
    return 1
}

# --- what the test needs on this machine ------------------------------------
source "$(dirname "${BASH_SOURCE[0]}")/guest_parts.sh"
[ -z "$kernel" ] || [ -r "$kernel" ] || skip "$kernel is not readable by $(id -un)"
[ ${#guest_missing[@]} -eq 0 ] ||
    skip "install the Debian packages ${guest_missing[*]} (tools/install-deps.sh does)"
for file in "$libqorht" "$libtarvex" "$guest_host" "$htsim"; do
    [ -f "$file" ] || fail "$file is not built"
done

# --- the initramfs ------------------------------------------------------------
rm -rf "$work"
mkdir -p "$work"
root=$work/root
mkdir -p "$root"/{bin,dev,proc,sys,opt/qorht,work}
cp "$busybox" "$root/bin/busybox"
for applet in sh mount poweroff cat sed; do
    ln -s busybox "$root/bin/$applet"
done
# The names the host and the driver load them by.
cp "$libqorht" "$root/opt/qorht/libqorht.so.1"
cp "$libtarvex" "$root/opt/qorht/libtarvex.so"
cp "$guest_host" "$root/bin/qor_guest_host"

# The C and C++ runtimes (and, in a sanitizer build, its runtimes), at the
# paths where this machine's loader found them.
libraries=$(for file in "$guest_host" "$libqorht"; do
    LC_ALL=C ldd "$file" | sed -n -e 's/.*=> \(\/[^ ]*\) (.*/\1/p' -e 's/^[[:space:]]*\(\/[^ ]*\) (.*/\1/p'
done | sort -u)
library_dirs=""
for library in $libraries; do
    case $(basename "$library") in libqorht.so* | libtarvex.so) continue ;; esac
    mkdir -p "$root$(dirname "$library")"
    cp -L "$library" "$root$library"
    case ":$library_dirs:" in
    *":$(dirname "$library"):"*) ;;
    *) library_dirs=${library_dirs:+$library_dirs:}$(dirname "$library") ;;
    esac
done

cat >"$root/init" <<EOF
#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1
echo "GUEST BOOTED"
cd /work
LD_LIBRARY_PATH=$library_dirs /bin/qor_guest_host /opt/qorht/libqorht.so.1 ttyS1 ttyS2 2>/work/driver.log
echo "GUEST HOST EXIT \$?"
sed 's/^/DRIVER LOG /' /work/driver.log
poweroff -f
EOF
chmod 755 "$root/init"
(cd "$root" && find . -mindepth 1 | "$busybox" cpio -o -H newc -R 0:0 >"$work/initramfs.cpio" 2>/dev/null) ||
    fail "could not pack the initramfs"
echo "initramfs: $(du -k "$work/initramfs.cpio" | cut -f1) KiB; kernel $kernel"

# --- controllers ----------------------------------------------------------------
# First line: stations A and B with values for the host to read.
cat >"$work/plc1.img" <<'EOF'
WX 0100 1234
WY 0200 8000
BR 00010 1
DN 00203 1
TC 0064 4321
WL 0103 DEF0
WX 0200 5678
WX 0201 1234
WM 0208 0002
WM 0209 0001
WR 0300 0001
WR 0301 0002
WR 0302 0003
WR 0303 0004
WR 0304 0005
WR 0305 0006
station 01:03:04
WR 0030 B0B0
EOF
# Second line: another controller at the address of station A.
echo "WR 0050 0ACE" >"$work/plc2.img"

# --- the guest, held before its first instruction --------------------------------
# QEMU's console input is a FIFO that this script holds open; its monitor
# takes commands through a pipe of its own ("cont" lets the guest run).
mkfifo "$work/console.in" "$work/monitor.in" "$work/monitor.out"
exec 7<>"$work/console.in"
"$qemu" -accel tcg -m 256M -smp 1 -nographic -nodefaults -no-reboot -S \
    -kernel "$kernel" -initrd "$work/initramfs.cpio" \
    -append "console=ttyS0 panic=-1 quiet" \
    -serial mon:stdio -serial pty -serial pty \
    -chardev pipe,id=monitor,path="$work/monitor" -mon chardev=monitor,mode=readline \
    <&7 >"$work/console.log" 2>"$work/qemu.err" &
qemu_pid=$!
exec 8<>"$work/monitor.out"

ptys=()
for label in serial1 serial2; do
    line=$(wait_for_line "$work/console.log" "redirected to /dev/pts/[0-9]+ \(label $label\)" \
        "$PTY_DEADLINE" "$qemu_pid") ||
        fail "QEMU named no pty for $label within $PTY_DEADLINE s"
    pty=$(echo "$line" | sed -n 's/.*redirected to \(\/dev\/pts\/[0-9]*\) .*/\1/p')
    [ -e "$pty" ] || fail "QEMU named $pty for $label, which does not exist"
    ptys+=("$pty")
done
echo "guest ttyS1 is ${ptys[0]}, ttyS2 is ${ptys[1]}"

# Each simulator's input is a FIFO held open here: when this script ends,
# whatever the way, it sees end of file and exits.
start_sim() {
    local n=$1 device=$2
    shift 2
    mkfifo "$work/htsim$n.in"
    "$htsim" --device "$device" --image "$work/plc$n.img" --trace --stdin-eof-exits "$@" \
        <"$work/htsim$n.in" >"$work/htsim$n.out" 2>"$work/htsim$n.trace" &
    sim_pids+=($!)
    eval "exec $((8 + n))>\"$work/htsim$n.in\""
    # The first line of its output is the device, once it is open and set.
    wait_for_line "$work/htsim$n.out" "^$device\$" "$SIM_DEADLINE" "${sim_pids[-1]}" >/dev/null ||
        fail "htsim did not open $device within $SIM_DEADLINE s"
}
start_sim 1 "${ptys[0]}" --station 01:02 --station 01:03:04
start_sim 2 "${ptys[1]}" --station 01:02

echo cont >"$work/monitor.in"
ran=$(elapsed)
# The line follows the terminal resets that the firmware prints.
wait_for_line "$work/console.log" 'GUEST BOOTED' "$BOOT_DEADLINE" "$qemu_pid" >/dev/null ||
    fail "the guest did not boot within $BOOT_DEADLINE s"
booted=$(elapsed)
summary=$(wait_for_line "$work/console.log" '^GUEST SUMMARY ' "$RUN_DEADLINE" "$qemu_pid") ||
    fail "the guest host gave no summary within $RUN_DEADLINE s"
finished=$(elapsed)

# The guest powers off by itself.
deadline=$(($(date +%s) + OFF_DEADLINE))
while kill -0 "$qemu_pid" 2>/dev/null && [ "$(date +%s)" -lt "$deadline" ]; do
    sleep 0.05
done
kill -0 "$qemu_pid" 2>/dev/null && fail "the guest did not power off within $OFF_DEADLINE s"
wait "$qemu_pid" || fail "QEMU ended with status $?"
qemu_pid=""
# End of input ends the simulators, which save their images.
exec 9>&- 10>&-
for pid in "${sim_pids[@]}"; do
    deadline=$(($(date +%s) + SIM_DEADLINE))
    while kill -0 "$pid" 2>/dev/null && [ "$(date +%s)" -lt "$deadline" ]; do
        sleep 0.05
    done
    wait "$pid" || fail "htsim $pid ended with status $?"
done
sim_pids=()
sed -i 's/\r$//' "$work/console.log"

# --- what the guest reported --------------------------------------------------------
grep -E '^(PASS|FAIL) ' "$work/console.log" || true
if grep -q '^FAIL ' "$work/console.log"; then
    fail "the guest host reported failures"
fi
[[ $summary =~ ^GUEST\ SUMMARY\ checks=([0-9]+)\ failed=0([^0-9]|$) ]] || fail "summary: $summary"
checks=${BASH_REMATCH[1]}
[ "$(grep -c '^PASS ' "$work/console.log")" = "$checks" ] ||
    fail "the summary counts $checks checks, the console shows another number of PASS lines"
grep -q '^GUEST HOST EXIT 0$' "$work/console.log" || fail "the guest host did not exit with 0"
for step in coldstart read gates blocks exclusive ports end; do
    grep -q "^PASS \[$step\] " "$work/console.log" || fail "no check of step $step passed"
done

# What the host cannot see from the results: the driver's own messages ...
for line in \
    '8: QORHT> ReadIntFile() B= loop 01h, unit 03h, office 04h' \
    '32: QORHT> ColdStart() port ttyS1 opened, file handle ' \
    '0: Here in - ttyS2 ' \
    '8: QORHT> ChangeQorParams() exited 0' \
    '32: QORHT> ChangeQorParams() exited 2' \
    '32: QORHT> ReOpenCom() exited 2' \
    '8: QORHT> ReOpenCom() exited 0' \
    "8: QORHT> WarmStart() station 'A', OK" \
    '8: QORHT> EndQor() exited, 0'; do
    grep -qF -- "DRIVER LOG $line" "$work/console.log" || fail "driver log lacks: $line"
done
# ... and OpenCom refused three times only: the second instance and ReOpenCom
# on the held ttyS1, and the missing ttyS9.
opens=$(grep -cF 'DRIVER LOG 32: QORHT> OpenCom() exited with error' "$work/console.log" || true)
[ "$opens" = 3 ] || fail "OpenCom failed $opens times, expected 3 (ttyS1 held twice, ttyS9)"

# ... and what the controllers saw. EndQor released both stations of line 1.
for telegram in 0010200001600 004010300001600; do
    grep -qE " in   <STX>$telegram..<CR>$" "$work/htsim1.trace" ||
        fail "the first controller never saw the release $telegram"
done
# Line 2 carried the silent station's telegrams, which nobody answered.
grep -q -- '---- telegram for another station, silent' "$work/htsim2.trace" ||
    fail "the silent station's telegrams never reached the second line"
# The block written over the 8250 is in the controller's memory.
{ grep -qx 'WM 0200 8003' "$work/plc1.img" && grep -qx 'WM 0277 F77A' "$work/plc1.img"; } ||
    fail "the 120-word block is not in the first controller's image"

echo "guest booted in $((booted - ran)) ms, the guest host ran $((finished - booted)) ms;" \
    "wall time $(elapsed) ms"
echo "ok - $checks checks passed in the guest over the 8250 UARTs"
