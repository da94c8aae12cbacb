#!/usr/bin/env bash
# Installs the Debian packages Quorvel needs, if any are missing.
#   bash scripts/deps.sh build   what building the module and the host needs
#   bash scripts/deps.sh test    that, plus what the tests need (default)
set -euo pipefail

build_packages=(cmake make g++ pkg-config libjsoncpp-dev libasio-dev liburing-dev)
test_packages=(libgtest-dev googletest iproute2 util-linux coreutils curl ffmpeg python3 clang libclang-rt-14-dev)

case "${1:-test}" in
  build) wanted=("${build_packages[@]}") ;;
  test) wanted=("${build_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: bash scripts/deps.sh [build|test]" >&2; exit 2 ;;
esac

# A package counts when it is installed for this machine's architecture or for
# all; copies for other architectures (armhf, for cross builds) do not count.
native=$(dpkg --print-architecture)
installed() {
  local status
  status=$(dpkg-query -W -f='${Status} ${Architecture}\n' "$1" 2>/dev/null || true)
  grep -qxE "install ok installed ($native|all)" <<< "$status"
}

missing=()
for pkg in "${wanted[@]}"; do
  installed "$pkg" || missing+=("$pkg")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "deps.sh: these packages are missing: ${missing[*]}" >&2
  echo "deps.sh: install them as root:  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "deps.sh: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
