# Cross toolchain for mipsel-linux-gnu, 32-bit little-endian MIPS (Debian's g++-mipsel-linux-gnu, qemu-mipsel); needs -DCPE_SYSROOT.
set(CPE_CROSS_TRIPLE mipsel-linux-gnu)
set(CPE_CROSS_PROCESSOR mipsel)
set(CPE_QEMU_ARCH mipsel)
# 32-bit MIPS has no 8-byte atomic instructions: libatomic provides them.
set(CPE_CROSS_LIBS -latomic)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
