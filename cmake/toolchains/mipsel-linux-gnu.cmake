# Cross toolchain for mipsel-linux-gnu, 32-bit little-endian MIPS (Debian's g++-mipsel-linux-gnu, qemu-mipsel); needs -DCPE_SYSROOT.
set(CPE_CROSS_TRIPLE mipsel-linux-gnu)
set(CPE_CROSS_PROCESSOR mipsel)
set(CPE_QEMU_ARCH mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
