# What a QEMU guest of the tests needs on this machine, sourced by the
# scripts that boot one: sets qemu, kernel and busybox, and lists in
# guest_missing the Debian packages of those that are not here.
#
# The kernel is the newest /boot/vmlinuz-*, by version; busybox must be a
# static one, since the initramfs holds none of its libraries.
guest_missing=()
qemu=$(command -v qemu-system-x86_64 || true)
[ -n "$qemu" ] || guest_missing+=(qemu-system-x86)
kernel=$(find /boot -maxdepth 1 -name 'vmlinuz-*' 2>/dev/null | sort -V | tail -n 1)
[ -n "$kernel" ] || guest_missing+=(linux-image-amd64)
busybox=""
for candidate in /bin/busybox /usr/bin/busybox; do
    if [ -x "$candidate" ] && [[ $(LC_ALL=C ldd "$candidate" 2>&1 || true) == *"not a dynamic"* ]]; then
        busybox=$candidate
        break
    fi
done
[ -n "$busybox" ] || guest_missing+=(busybox-static)
