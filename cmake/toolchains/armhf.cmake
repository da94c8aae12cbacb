# 32-bit ARM, hard-float ABI (Debian armhf).
#   cmake -S . -B ../build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake
# Needs g++-arm-linux-gnueabihf, libjsoncpp-dev:armhf, libgtest-dev:armhf and
# qemu-user (scripts/cross.sh armhf installs them).
set(QUORVEL_CROSS_TRIPLET arm-linux-gnueabihf)
set(QUORVEL_CROSS_PROCESSOR arm)
set(QUORVEL_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
