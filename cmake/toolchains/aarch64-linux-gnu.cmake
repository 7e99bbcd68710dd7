# Cross toolchain for aarch64-linux-gnu (Debian's g++-aarch64-linux-gnu, qemu-aarch64); needs -DCPE_SYSROOT.
set(CPE_CROSS_TRIPLE aarch64-linux-gnu)
set(CPE_CROSS_PROCESSOR aarch64)
set(CPE_QEMU_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
