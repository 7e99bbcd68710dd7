# Cross toolchain for arm-linux-gnueabihf (Debian's g++-arm-linux-gnueabihf, qemu-arm); needs -DCPE_SYSROOT.
set(CPE_CROSS_TRIPLE arm-linux-gnueabihf)
set(CPE_CROSS_PROCESSOR arm)
set(CPE_QEMU_ARCH arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
