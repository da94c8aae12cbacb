# 64-bit IBM Z (Debian s390x): a big-endian target.
#   cmake -S . -B ../build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/s390x.cmake
# Needs g++-s390x-linux-gnu and qemu-user, and the s390x packages of jsoncpp and
# GoogleTest unpacked into QUORVEL_CROSS_DEB_ROOT (default /opt/quorvel-cross/s390x):
# the archive's s390x libc can lag behind the build machine's, which rules out
# installing them through multiarch. scripts/cross.sh s390x does all of this.
set(QUORVEL_CROSS_TRIPLET s390x-linux-gnu)
set(QUORVEL_CROSS_PROCESSOR s390x)
set(QUORVEL_CROSS_QEMU qemu-s390x)
if(NOT QUORVEL_CROSS_DEB_ROOT)
  set(QUORVEL_CROSS_DEB_ROOT /opt/quorvel-cross/s390x)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
