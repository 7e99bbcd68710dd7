# Cross toolchain for s390x-linux-gnu, the big-endian target (Debian's g++-s390x-linux-gnu, qemu-s390x); needs -DCPE_SYSROOT.
set(CPE_CROSS_TRIPLE s390x-linux-gnu)
set(CPE_CROSS_PROCESSOR s390x)
set(CPE_QEMU_ARCH s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
