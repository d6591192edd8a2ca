#!/usr/bin/env bash
# Runs one command of this machine inside a QEMU guest (TCG, no KVM needed)
# that boots Debian's amd64 kernel on this machine's own root file system.
# For what this kernel cannot do itself but Debian's kernel can: run i386
# programs (Wine's 32-bit loader) where IA32 emulation is missing.
#
#   run_in_guest.sh [--ro DIR]... [--rw DIR]... [--work DIR] [--deadline S]
#                   -- COMMAND [ARGUMENT]...
#
# The root is shared read-only over 9p (virtio); each --ro and --rw folder is
# shared again at its own path, read-only or writable, after the guest's own
# tmpfs mounts on /tmp, /run and /root, so that a build or a cache under
# those stays visible. COMMAND runs as root in a chroot into the shared
# root, in the current folder, with QORHT_IN_GUEST=1; its standard output and
# error are printed here when the guest ends, and its exit status is this
# script's. 77 means a package is missing (the SKIP line names it), 1 a guest
# that did not boot or did not end. Files written in the guest outside the
# --rw folders are gone with it; FIFOs cannot be made on a 9p share, so make
# them under /tmp.
set -euo pipefail

readonly SKIPPED=77
ro_dirs=() rw_dirs=() work="" deadline=1800
while [ $# -gt 0 ]; do
    case $1 in
    --ro) ro_dirs+=("$(cd "$2" && pwd)") && shift 2 ;;
    --rw) rw_dirs+=("$(cd "$2" && pwd)") && shift 2 ;;
    --work) work=$2 && shift 2 ;;
    --deadline) deadline=$2 && shift 2 ;;
    --) shift && break ;;
    *) echo "run_in_guest.sh: unknown option $1" >&2 && exit 2 ;;
    esac
done
[ $# -gt 0 ] || { echo "usage: $0 [--ro DIR]... [--rw DIR]... [--work DIR] -- COMMAND..." >&2; exit 2; }

source "$(dirname "${BASH_SOURCE[0]}")/guest_parts.sh"
if [ ${#guest_missing[@]} -gt 0 ]; then
    echo "SKIP: the QEMU guest needs the Debian packages ${guest_missing[*]} (bash tools/install-deps.sh installs them)"
    exit "$SKIPPED"
fi
[ -r "$kernel" ] || { echo "SKIP: $kernel is not readable by $(id -un)"; exit "$SKIPPED"; }
version=${kernel##*/vmlinuz-}
modules=/lib/modules/$version
[ -f "$modules/modules.dep" ] ||
    { echo "SKIP: no modules for the kernel $version in $modules (Debian package linux-image-amd64)"; exit "$SKIPPED"; }

[ -n "$work" ] || work=$(mktemp -d "${TMPDIR:-/tmp}/qorht-guest.XXXXXX")
mkdir -p "$work"
work=$(cd "$work" && pwd)
started=$(date +%s)
qemu_pid=""
cleanup() {
    [ -z "$qemu_pid" ] || kill "$qemu_pid" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 1' TERM INT

# --- the initramfs: busybox, the modules for 9p over virtio, and init --------
root=$work/initramfs
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,newroot,modules}
cp "$busybox" "$root/bin/busybox"
for applet in sh mount mkdir insmod chroot poweroff cat ip echo; do
    ln -s busybox "$root/bin/$applet"
done

# The modules in load order, dependencies first, from the kernel's own
# modules.dep; those built into the kernel are not listed there and need no
# loading.
declare -A loaded=()
load_order=()
add_module() {
    local name=$1 line path dep
    line=$(grep -E "(^|/)$name\.ko(\.[a-z]+)?:" "$modules/modules.dep" || true)
    [ -n "$line" ] || return 0
    path=${line%%:*}
    [ -z "${loaded[$path]:-}" ] || return 0
    loaded[$path]=1
    for dep in ${line#*:}; do
        dep=${dep##*/}
        add_module "${dep%%.ko*}"
    done
    load_order+=("$path")
}
for name in virtio_pci 9pnet_virtio 9p; do
    add_module "$name"
done
module_files=()
for path in "${load_order[@]}"; do
    file=$root/modules/$(basename "${path%%.ko*}").ko
    case $path in
    *.ko) cp "$modules/$path" "$file" ;;
    *.ko.xz) xz -dc "$modules/$path" >"$file" ;;
    *.ko.zst) zstd -qdc "$modules/$path" >"$file" ;;
    *.ko.gz) gzip -dc "$modules/$path" >"$file" ;;
    *) echo "FAIL: cannot unpack the module $path" && exit 1 ;;
    esac
    module_files+=("/modules/$(basename "$file")")
done

# The command, as bash reads it back, run in the folder it was started from.
{
    printf 'cd %q || exit 1\n' "$PWD"
    printf 'exec'
    printf ' %q' "$@"
    printf '\n'
} >"$root/command.sh"

# Shares: tag r is the root; each further folder gets a tag of its own.
virtfs=(-virtfs "local,path=/,mount_tag=r,security_model=none,readonly=on,multidevs=remap")
share_lines=""
n=0
for dir in "${ro_dirs[@]}"; do
    virtfs+=(-virtfs "local,path=$dir,mount_tag=s$n,security_model=none,readonly=on,multidevs=remap")
    share_lines+="share s$n '$dir' ro,cache=loose"$'\n'
    n=$((n + 1))
done
for dir in "${rw_dirs[@]}"; do
    virtfs+=(-virtfs "local,path=$dir,mount_tag=s$n,security_model=none,multidevs=remap")
    share_lines+="share s$n '$dir' rw,cache=mmap"$'\n'
    n=$((n + 1))
done

cat >"$root/init" <<EOF
#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
exec </dev/null >/dev/console 2>&1
for module in ${module_files[*]}; do
    insmod \$module || echo "GUEST could not load \$module"
done
n9p="-t 9p -o trans=virtio,version=9p2000.L,msize=262144"
mount \$n9p,ro,cache=loose r /newroot || { echo "GUEST EXIT 125 (no root share)"; poweroff -f; }
mount -t proc proc /newroot/proc
mount -t sysfs sysfs /newroot/sys
mount -t devtmpfs devtmpfs /newroot/dev
mkdir -p /newroot/dev/pts /newroot/dev/shm
mount -t devpts -o ptmxmode=0666 devpts /newroot/dev/pts
mount -t tmpfs tmpfs /newroot/dev/shm
for dir in /tmp /run /root; do
    mount -t tmpfs -o mode=1777 tmpfs /newroot\$dir
done
share() {
    mkdir -p "/newroot\$2" && mount \$n9p,\$3 "\$1" "/newroot\$2" ||
        { echo "GUEST EXIT 125 (cannot mount \$2)"; poweroff -f; }
}
$share_lines
cp /command.sh /newroot/tmp/qorht-guest-command.sh
ip link set lo up
echo "GUEST BOOTED"
chroot /newroot /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 QORHT_IN_GUEST=1 /bin/bash /tmp/qorht-guest-command.sh
echo "GUEST EXIT \$?"
poweroff -f
EOF
chmod 755 "$root/init"
(cd "$root" && find . -mindepth 1 | "$busybox" cpio -o -H newc -R 0:0 >"$work/initramfs.cpio" 2>/dev/null) ||
    { echo "FAIL: could not pack the initramfs"; exit 1; }

# --- the guest -------------------------------------------------------------
# Two vCPUs and 2 GiB: Wine's first start is the slow part, and it spreads
# over both.
console=$work/console.log
"$qemu" -accel tcg -m 2048 -smp 2 -nographic -nodefaults -no-reboot \
    -kernel "$kernel" -initrd "$work/initramfs.cpio" \
    -append "console=ttyS0 panic=-1 quiet loglevel=3" \
    -serial "file:$console" "${virtfs[@]}" \
    </dev/null >"$work/qemu.out" 2>&1 &
qemu_pid=$!

while kill -0 "$qemu_pid" 2>/dev/null; do
    if [ $(($(date +%s) - started)) -ge "$deadline" ]; then
        echo "FAIL: the guest did not end within $deadline s"
        sed 's/\r$//' "$console" 2>/dev/null | tail -n 100 || true
        exit 1
    fi
    sleep 0.2
done
wait "$qemu_pid" || true
qemu_pid=""

sed -i 's/\r$//' "$console"
# The firmware's terminal resets may share the line of the first words.
if ! grep -q 'GUEST BOOTED$' "$console"; then
    echo "FAIL: the guest did not boot"
    cat "$work/qemu.out" "$console"
    exit 1
fi
sed -n '/GUEST BOOTED$/,$p' "$console" | sed -e '1d' -e '/^GUEST EXIT /,$d' -e '/^\[ *[0-9.]*\] reboot: /d'
status=$(sed -n 's/^GUEST EXIT \([0-9]*\).*/\1/p' "$console" | tail -n 1)
[ -n "$status" ] || { echo "FAIL: the guest ended without the command's exit status"; exit 1; }
echo "the guest ran for $(($(date +%s) - started)) s"
exit "$status"
