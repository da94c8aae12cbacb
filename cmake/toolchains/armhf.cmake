# 32-bit ARM, hard-float ABI (Debian armhf).
#   cmake -S . -B ../build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake
# Needs g++-arm-linux-gnueabihf, libjsoncpp-dev:armhf, libgtest-dev:armhf and
# qemu-user (scripts/cross.sh armhf installs them).
set(QUORVEL_CROSS_TRIPLET arm-linux-gnueabihf)
set(QUORVEL_CROSS_PROCESSOR arm)
set(QUORVEL_CROSS_QEMU qemu-arm)
# GCC notes on ARM that std::vector iterators etc. are passed differently than
# by GCC before 7.1; everything here is built by one compiler, so the note
# (-Wpsabi) says nothing about this program.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
