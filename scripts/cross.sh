#!/usr/bin/env bash
# Cross build of Quorvel from the same sources and CMake project, with Debian's
# cross compilers and the target's Debian libraries, tested under qemu
# user-mode emulation (no binfmt registration needed).
#
#   bash scripts/cross.sh armhf            # 32-bit ARM, hard-float
#   bash scripts/cross.sh s390x            # 64-bit big-endian
#
# Steps: install what is missing (apt), configure, build, run the unit tests
# through ctest (the toolchain file makes qemu the test launcher), then the
# end-to-end and robustness tests with the target's quorvel under qemu, each in
# a private network namespace: scripts/cross-e2e.sh, then the project's scripted
# ctest tests through scripts/cross-scripted.py.
#
# Options:
#   --build-dir DIR   build directory (default: ../build-ARCH beside the repository,
#                     or $QUORVEL_CROSS_BUILD_DIR)
#   --jobs N          parallel build and test jobs (default: nproc)
#   --no-install      do not touch packages; fail if something is missing
#   --no-tests        configure and build only
#   --no-e2e          skip the end-to-end tests
# Environment:
#   QUORVEL_CROSS_SKIP   scripted ctest tests left out under emulation
#                        (default: none)
set -euo pipefail

usage() { sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

[[ $# -ge 1 ]] || usage
arch=$1; shift
# Target libraries come either through multiarch (installed as ARCH packages
# beside the build machine's) or, where the archive cannot keep the target's
# libc at the build machine's version (s390x: the security suite does not carry
# it, and multiarch packages must match versions exactly), from the target's
# Debian packages unpacked into a private root that the toolchain file reads.
case "$arch" in
  armhf) triplet=arm-linux-gnueabihf; qemu=qemu-arm;   libs=multiarch ;;
  s390x) triplet=s390x-linux-gnu;     qemu=qemu-s390x; libs=debroot ;;
  -h|--help) usage ;;
  *) echo "cross.sh: unknown target '$arch' (armhf, s390x)" >&2; exit 2 ;;
esac

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${QUORVEL_CROSS_BUILD_DIR:-$(dirname "$repo")/build-$arch}
jobs=$(nproc)
do_install=1 do_tests=1 do_e2e=1
cmake_extra=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build-dir) build_dir=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --no-install) do_install=0; shift ;;
    --no-tests) do_tests=0; do_e2e=0; shift ;;
    --no-e2e) do_e2e=0; shift ;;
    -h|--help) usage ;;
    *) echo "cross.sh: unknown option '$1'" >&2; exit 2 ;;
  esac
done
# Absolute from here on: the tests run from other directories.
mkdir -p "$build_dir"
build_dir=$(cd "$build_dir" && pwd)

t_all=$SECONDS
step_start=0
step() { step_start=$SECONDS; echo "== cross $arch: $*"; }
step_done() { echo "== cross $arch: done in $((SECONDS - step_start)) s"; }

# --- packages -------------------------------------------------------------
packages=(cmake pkgconf libasio-dev qemu-user g++ "g++-$triplet")
target_debs=("libjsoncpp25:$arch" "libjsoncpp-dev:$arch" "libgtest-dev:$arch")
deb_root=${QUORVEL_CROSS_DEB_ROOT:-/opt/quorvel-cross/$arch}
if [[ $libs == multiarch ]]; then packages+=("${target_debs[@]}"); fi
if [[ $do_e2e == 1 ]]; then packages+=(iproute2 util-linux curl python3); fi
# What the project's end-to-end tests need on the build machine (ffmpeg for the
# player tests, among others) comes from its own list.
if [[ $do_e2e == 1 && $do_install == 1 && -f $repo/scripts/deps.sh ]]; then
  bash "$repo/scripts/deps.sh" test
fi

as_root() { if [[ $(id -u) == 0 ]]; then "$@"; else sudo "$@"; fi; }
installed() { [[ $(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null) == ii* ]]; }

missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
if [[ ${#missing[@]} -gt 0 ]]; then
  if [[ $do_install == 0 ]]; then
    echo "cross.sh: missing packages: ${missing[*]}" >&2; exit 1
  fi
  step "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt_opts=(-y -q --no-install-recommends -o DPkg::Lock::Timeout=600)
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    as_root dpkg --add-architecture "$arch"
    as_root apt-get update -q -o DPkg::Lock::Timeout=600
  fi
  # Multiarch packages of one name must have one version on every architecture:
  # ask for the target's runtime at the build machine's version where the
  # archive has it, so that apt does not upgrade the build machine's libc.
  pins=()
  if [[ $libs == multiarch ]]; then
    for lib in libc6 libgcc-s1 libstdc++6; do
      installed "$lib:$arch" && continue
      v=$(dpkg-query -W -f='${Version}' "$lib:$(dpkg --print-architecture)" 2>/dev/null) || continue
      if apt-cache show "$lib:$arch=$v" 2>/dev/null | grep -q "^Architecture: $arch"; then
        pins+=("$lib:$arch=$v")
      fi
    done
  fi
  if ! as_root apt-get install "${apt_opts[@]}" "${missing[@]}" "${pins[@]}"; then
    # Stale package lists, or the pinned versions are gone: refresh once and
    # let apt choose the versions.
    as_root apt-get update -q -o DPkg::Lock::Timeout=600
    as_root apt-get install "${apt_opts[@]}" "${missing[@]}"
  fi
  step_done
fi

if [[ $libs == debroot ]]; then
  # Unpack (not install) the target's library packages; redo it when the
  # archive's versions change.
  want=$(apt-cache policy "${target_debs[@]}" | awk '/^[^ ]/{p=$1} /Candidate:/{print p, $2}')
  if [[ ! -f $deb_root/.debs || $(cat "$deb_root/.debs") != "$want" ]]; then
    [[ $do_install == 1 ]] || { echo "cross.sh: $deb_root is missing or stale" >&2; exit 1; }
    step "unpacking ${target_debs[*]} into $deb_root"
    if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
      as_root dpkg --add-architecture "$arch"
      as_root apt-get update -q -o DPkg::Lock::Timeout=600
      want=$(apt-cache policy "${target_debs[@]}" | awk '/^[^ ]/{p=$1} /Candidate:/{print p, $2}')
    fi
    tmp=$(mktemp -d)
    chmod 777 "$tmp"  # apt fetches as its own unprivileged user
    if ! (cd "$tmp" && apt-get download -q "${target_debs[@]}"); then
      as_root apt-get update -q -o DPkg::Lock::Timeout=600
      want=$(apt-cache policy "${target_debs[@]}" | awk '/^[^ ]/{p=$1} /Candidate:/{print p, $2}')
      (cd "$tmp" && apt-get download -q "${target_debs[@]}")
    fi
    as_root rm -rf "$deb_root"
    as_root mkdir -p "$deb_root"
    for deb in "$tmp"/*.deb; do as_root dpkg-deb -x "$deb" "$deb_root"; done
    rm -rf "$tmp"
    echo "$want" | as_root tee "$deb_root/.debs" >/dev/null
    step_done
  fi
  cmake_extra=(-DQUORVEL_CROSS_DEB_ROOT="$deb_root")
fi

# --- configure and build --------------------------------------------------
step "configure ($build_dir)"
cmake -S "$repo" -B "$build_dir" \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchains/$arch.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cmake_extra[@]}"
step_done

step "build (-j$jobs)"
cmake --build "$build_dir" -j"$jobs"
step_done

# The emulator command the toolchain file chose (it depends on where the
# target's libc comes from), and a wrapper that runs the target's quorvel
# through it, for the scripts that take the program's path.
emulator_list=$(sed -n 's/^QUORVEL_CROSS_EMULATOR:INTERNAL=//p' "$build_dir/CMakeCache.txt")
[[ -n $emulator_list ]] || { echo "cross.sh: no $qemu found by the toolchain file" >&2; exit 1; }
IFS=';' read -r -a emulator <<< "$emulator_list"
mkdir -p "$build_dir/emulated"
{
  printf '#!/bin/sh\nexec'
  printf ' %q' "${emulator[@]}" "$build_dir/quorvel"
  printf ' "$@"\n'
} > "$build_dir/emulated/quorvel"
chmod +x "$build_dir/emulated/quorvel"

# Tests that ctest runs as scripts and that get quorvel and the test tools as
# paths in their environment (end-to-end and robustness tests): ctest cannot
# put the emulator in front of those, scripts/cross-scripted.py can.
scripted_regex=$(python3 "$repo/scripts/cross-scripted.py" list "$build_dir" | paste -sd'|')

if [[ $do_tests == 1 ]]; then
  # Emulated programs run several times slower; ctest's limit only keeps a hung
  # test from blocking the run.
  # qemu-user does not pass IP_MULTICAST_ALL on to the kernel (setsockopt fails
  # with ENOPROTOOPT), so under emulation a socket also receives the groups that
  # other sockets on its port joined, and a socket that left a group still gets
  # it while another socket on its port is a member: the tests of exactly that
  # are left out here.
  step "unit tests under ${emulator[*]}"
  GTEST_FILTER=-NetnsTest.SocketsOnOnePortReceiveOnlyTheGroupsTheyJoined:FanoutTest.ManyGroupsAndPortsStayApart:FanoutTest.EachSocketGetsWhatArrivesBetweenItsJoinAndItsLeaveInOrderOnce:FanoutTest.AHundredSocketsGetADenseStreamThatPausesAndResumesWhole \
    ctest --test-dir "$build_dir" --output-on-failure -j"$jobs" --timeout 900 \
      ${scripted_regex:+-E "^($scripted_regex)\$"}
  step_done
fi

if [[ $do_e2e == 1 ]]; then
  step "end-to-end under ${emulator[*]}"
  bash "$repo/scripts/cross-e2e.sh" "$build_dir/emulated/quorvel"
  # Two groups on one port (e2e_groups, e2e_unicast) stay apart here too: each
  # receiver is bound to its group's address, which filters without
  # IP_MULTICAST_ALL.
  skip_args=()
  for name in ${QUORVEL_CROSS_SKIP-}; do skip_args+=(--skip "$name"); done
  python3 "$repo/scripts/cross-scripted.py" run "$build_dir" "$repo" "${skip_args[@]}" -- "${emulator[@]}"
  step_done
fi

echo "== cross $arch: all steps passed in $((SECONDS - t_all)) s"
