#!/usr/bin/env bash
# Whether this kernel runs 32-bit x86 programs, found out by running one: a
# 96-byte static i386 ELF that only calls exit(42) through int 0x80. Reading
# the kernel's configuration is not enough: a kernel built with IA32
# emulation can still have it switched off at boot (ia32_emulation=0), or run
# as a guest of a hypervisor that does not support it.
#
#   i386_probe.sh    exit 0 when it runs, 1 when it cannot (the reason on
#                    standard output), 2 when the probe could not be made
set -uo pipefail

dir=$(mktemp -d "${TMPDIR:-/tmp}/qorht-i386-probe.XXXXXX") || exit 2
trap 'rm -rf "$dir"' EXIT
probe=$dir/exit42
# ELF header (52 bytes), one PT_LOAD program header (32 bytes), and the code:
#   mov eax, 1; mov ebx, 42; int 0x80
printf '\177ELF\001\001\001\000\000\000\000\000\000\000\000\000' >"$probe"
printf '\002\000\003\000\001\000\000\000\124\200\004\010\064\000\000\000' >>"$probe"
printf '\000\000\000\000\000\000\000\000\064\000\040\000\001\000\000\000' >>"$probe"
printf '\000\000\000\000' >>"$probe"
printf '\001\000\000\000\000\000\000\000\000\200\004\010\000\200\004\010' >>"$probe"
printf '\140\000\000\000\140\000\000\000\005\000\000\000\000\020\000\000' >>"$probe"
printf '\270\001\000\000\000\273\052\000\000\000\315\200' >>"$probe"
chmod 755 "$probe" || exit 2

output=$("$probe" 2>&1)
status=$?
if [ "$status" = 42 ]; then
    exit 0
fi
echo "an i386 program ended with status $status${output:+: $output}"
exit 1
