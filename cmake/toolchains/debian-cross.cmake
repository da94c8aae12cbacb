# Shared part of the cross toolchain files: Debian's cross compiler for
# QUORVEL_CROSS_TRIPLET and the target's libraries installed through multiarch
# (dpkg --add-architecture), i.e. headers in /usr/include and libraries in
# /usr/lib/<triplet>. Test binaries run under qemu user-mode emulation.
#
# The including file sets QUORVEL_CROSS_TRIPLET, QUORVEL_CROSS_PROCESSOR and
# QUORVEL_CROSS_QEMU before including this one.
#
# Where the target's libraries cannot be installed through multiarch, the
# target's Debian packages (libjsoncpp25, libjsoncpp-dev, libgtest-dev) are
# unpacked into a directory of their own instead, named by
# QUORVEL_CROSS_DEB_ROOT (scripts/cross.sh does this); libc and libstdc++ then
# come from the cross toolchain under /usr/<triplet>.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${QUORVEL_CROSS_PROCESSOR})

set(CMAKE_C_COMPILER ${QUORVEL_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QUORVEL_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QUORVEL_CROSS_TRIPLET})

# Multiarch keeps the target's libraries beside the build machine's, under the
# same prefix, so there is no separate sysroot to re-root searches into. The
# build machine's own multiarch directory is kept out of every search instead,
# so that nothing of the build machine's architecture can be picked up.
execute_process(COMMAND gcc -print-multiarch
                OUTPUT_VARIABLE _quorvel_build_multiarch
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(_quorvel_build_multiarch AND NOT _quorvel_build_multiarch STREQUAL QUORVEL_CROSS_TRIPLET)
  list(APPEND CMAKE_IGNORE_PATH
       /usr/lib/${_quorvel_build_multiarch}
       /lib/${_quorvel_build_multiarch}
       /usr/lib/${_quorvel_build_multiarch}/cmake)
endif()

# pkg-config (jsoncpp) must read the target's .pc files only. FindPkgConfig runs
# the build machine's pkg-config at configure time, under this environment.
set(ENV{PKG_CONFIG_PATH} "")
if(QUORVEL_CROSS_DEB_ROOT)
  set(QUORVEL_CROSS_DEB_ROOT "${QUORVEL_CROSS_DEB_ROOT}" CACHE PATH
      "Target library packages unpacked here instead of installed through multiarch")
  if(NOT EXISTS "${QUORVEL_CROSS_DEB_ROOT}/usr/lib/${QUORVEL_CROSS_TRIPLET}")
    message(FATAL_ERROR "${QUORVEL_CROSS_DEB_ROOT} holds no ${QUORVEL_CROSS_TRIPLET} libraries "
                        "(bash scripts/cross.sh unpacks them there)")
  endif()
  set(ENV{PKG_CONFIG_LIBDIR} "${QUORVEL_CROSS_DEB_ROOT}/usr/lib/${QUORVEL_CROSS_TRIPLET}/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${QUORVEL_CROSS_DEB_ROOT}")
  list(APPEND CMAKE_PREFIX_PATH "${QUORVEL_CROSS_DEB_ROOT}/usr")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${QUORVEL_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
  unset(ENV{PKG_CONFIG_SYSROOT_DIR})
endif()

# Test programs run under qemu user-mode emulation. The target's dynamic loader
# and its libc must come from one and the same package: the multiarch libc6 of
# the target when it is installed (the loader is then /lib/ld-linux-*.so.* of
# the build machine's root, qemu's default), otherwise the cross toolchain's copy
# under /usr/<triplet> (qemu -L). Mixing the two (the toolchain's loader with the
# multiarch libc, which qemu -L /usr/<triplet> does as soon as the multiarch libc
# is installed) breaks as soon as their versions differ, first in thread start.
find_program(QUORVEL_CROSS_QEMU_PROGRAM NAMES ${QUORVEL_CROSS_QEMU} ${QUORVEL_CROSS_QEMU}-static
             NO_CMAKE_FIND_ROOT_PATH)
if(QUORVEL_CROSS_QEMU_PROGRAM)
  if(NOT QUORVEL_CROSS_DEB_ROOT AND EXISTS /usr/lib/${QUORVEL_CROSS_TRIPLET}/libc.so.6)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVEL_CROSS_QEMU_PROGRAM})
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVEL_CROSS_QEMU_PROGRAM} -L /usr/${QUORVEL_CROSS_TRIPLET})
  endif()
  # For scripts that run the built programs themselves (scripts/cross.sh).
  set(QUORVEL_CROSS_EMULATOR "${CMAKE_CROSSCOMPILING_EMULATOR}" CACHE INTERNAL "")
endif()
