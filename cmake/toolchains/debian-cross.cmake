# Common part of the cross toolchains: Debian's cross compiler for
# CPE_CROSS_TRIPLE, the target's libraries from a sysroot folder holding
# Debian packages of that architecture unpacked with dpkg-deb -x (see
# tools/cross_build.sh), and qemu-user to run what is built.
#
#   cmake -S . -B build-cross/s390x -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/s390x-linux-gnu.cmake \
#         -DCPE_SYSROOT=/abs/path/to/sysroot
#
# The sysroot also holds the target's C and C++ runtimes, so qemu's -L prefix
# finds the dynamic loader and every library the programs load.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${CPE_CROSS_PROCESSOR})

if(NOT CPE_SYSROOT AND DEFINED ENV{CPE_SYSROOT})
  set(CPE_SYSROOT $ENV{CPE_SYSROOT})
endif()
if(NOT CPE_SYSROOT OR NOT IS_DIRECTORY "${CPE_SYSROOT}/usr/lib/${CPE_CROSS_TRIPLE}")
  message(FATAL_ERROR "CPE_SYSROOT must name a sysroot folder made for ${CPE_CROSS_TRIPLE} (tools/cross_build.sh makes one)")
endif()
# try_compile projects read the toolchain again and need the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CPE_SYSROOT)
set(ENV{CPE_SYSROOT} "${CPE_SYSROOT}")

set(CMAKE_C_COMPILER ${CPE_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${CPE_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${CPE_CROSS_TRIPLE})

# Libraries, headers and CMake packages only from the sysroot; programs
# (python3, pkg-config) from the build machine.
set(CMAKE_FIND_ROOT_PATH "${CPE_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler keeps its own C library and headers; the sysroot adds the
# packages' headers (OpenSSL's configuration header is in the multiarch folder).
foreach(lang C CXX)
  set(CMAKE_${lang}_STANDARD_INCLUDE_DIRECTORIES
      "${CPE_SYSROOT}/usr/include/${CPE_CROSS_TRIPLE}" "${CPE_SYSROOT}/usr/include")
endforeach()
set(_cpe_link "-Wl,-rpath-link,${CPE_SYSROOT}/usr/lib/${CPE_CROSS_TRIPLE} -Wl,-rpath-link,${CPE_SYSROOT}/lib/${CPE_CROSS_TRIPLE}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_cpe_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_cpe_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_cpe_link}")

if(CPE_CROSS_LIBS)
  set(CMAKE_CXX_STANDARD_LIBRARIES "${CPE_CROSS_LIBS}")
  set(CMAKE_C_STANDARD_LIBRARIES "${CPE_CROSS_LIBS}")
endif()

set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_LIBDIR} "${CPE_SYSROOT}/usr/lib/${CPE_CROSS_TRIPLE}/pkgconfig:${CPE_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CPE_SYSROOT}")

# No binfmt registration is assumed: every program is started through qemu.
find_program(CPE_QEMU_PROGRAM qemu-${CPE_QEMU_ARCH} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${CPE_QEMU_PROGRAM};-L;${CPE_SYSROOT}")
