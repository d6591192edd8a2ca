# What the QEMU guest of tests/qemu boots: the emulator, a kernel image in
# /boot and a busybox for its initramfs. Sets QemuGuest_FOUND.
find_program(QEMU_SYSTEM_X86_64 qemu-system-x86_64)
find_program(QEMU_GUEST_BUSYBOX busybox PATHS /bin /usr/bin NO_DEFAULT_PATH)
file(GLOB QEMU_GUEST_KERNELS /boot/vmlinuz-*)
if(QEMU_GUEST_KERNELS)
    list(GET QEMU_GUEST_KERNELS 0 QEMU_GUEST_KERNEL)
else()
    set(QEMU_GUEST_KERNEL "")
endif()
mark_as_advanced(QEMU_SYSTEM_X86_64 QEMU_GUEST_BUSYBOX)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(QemuGuest
    REQUIRED_VARS QEMU_SYSTEM_X86_64 QEMU_GUEST_KERNEL QEMU_GUEST_BUSYBOX)
