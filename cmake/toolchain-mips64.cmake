# Cross toolchain for the device: 64-bit big-endian MIPS, n64 ABI, with
# Debian's cross compiler (package g++-mips64-linux-gnuabi64).
#
#   cmake -S . -B build-mips64/build -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mips64.cmake
#
# KDCONF_MIPS64_SYSROOT (cache or environment variable) names the sysroot that
# holds libxml2 and json-c for the target, as scripts/build-libxml2-mips64.sh makes it;
# default: build-mips64/sysroot in the source tree.  The C library comes from
# the cross toolchain's own root, /usr/mips64-linux-gnuabi64.
#
# Test programs run under qemu-mips64 (package qemu-user) with the
# environment variable KDCONF_UNDER_EMULATION=1, so that a test that needs
# what user-mode emulation lacks can skip itself with a message.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips64)

set(KDCONF_MIPS64_TRIPLET mips64-linux-gnuabi64)
set(CMAKE_C_COMPILER ${KDCONF_MIPS64_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KDCONF_MIPS64_TRIPLET}-g++)

if(NOT KDCONF_MIPS64_SYSROOT)
  if(DEFINED ENV{KDCONF_MIPS64_SYSROOT})
    set(KDCONF_MIPS64_SYSROOT "$ENV{KDCONF_MIPS64_SYSROOT}")
  else()
    get_filename_component(KDCONF_MIPS64_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build-mips64/sysroot" ABSOLUTE)
  endif()
endif()
set(KDCONF_MIPS64_SYSROOT "${KDCONF_MIPS64_SYSROOT}" CACHE PATH "Sysroot with libxml2 for the target")
if(NOT CMAKE_IN_TRY_COMPILE AND NOT EXISTS "${KDCONF_MIPS64_SYSROOT}/usr/lib/pkgconfig/libxml-2.0.pc")
  message(FATAL_ERROR "No libxml2 for the target in ${KDCONF_MIPS64_SYSROOT}: "
    "run scripts/build-libxml2-mips64.sh first (or set KDCONF_MIPS64_SYSROOT)")
endif()
set(KDCONF_MIPS64_LIBC_ROOT /usr/${KDCONF_MIPS64_TRIPLET})
# The toolchain file is read again for every try_compile project.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KDCONF_MIPS64_SYSROOT)

# Libraries, headers and CMake packages come from the target's roots only
# (never the build machine's x86-64 GoogleTest or libxml2); programs run at
# build time come from the build machine.
set(CMAKE_FIND_ROOT_PATH ${KDCONF_MIPS64_SYSROOT} ${KDCONF_MIPS64_LIBC_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config answers for the target sysroot only.
set(ENV{PKG_CONFIG_LIBDIR} "${KDCONF_MIPS64_SYSROOT}/usr/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${KDCONF_MIPS64_SYSROOT}")
set(ENV{PKG_CONFIG_PATH} "")

# How ctest, gtest_discover_tests and add_test run target programs.  `-L`
# gives the emulated dynamic loader the target's C library, LD_LIBRARY_PATH
# (set for the emulated program only) the sysroot's libxml2.
find_program(KDCONF_QEMU_MIPS64 qemu-mips64)
if(KDCONF_QEMU_MIPS64)
  set(CMAKE_CROSSCOMPILING_EMULATOR
    ${KDCONF_QEMU_MIPS64} -L ${KDCONF_MIPS64_LIBC_ROOT}
    -E KDCONF_UNDER_EMULATION=1
    -E LD_LIBRARY_PATH=${KDCONF_MIPS64_SYSROOT}/usr/lib)
endif()
