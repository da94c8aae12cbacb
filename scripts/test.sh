#!/usr/bin/env bash
# Installs what is missing, builds Quorvel and runs every test.
#   bash scripts/test.sh
# Each stage is a function; main lists them in order. Builds go under build/
# (or under $QUORVEL_BUILD_ROOT).
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS="$(nproc)"
BUILD_ROOT="${QUORVEL_BUILD_ROOT:-build}"

stage() { echo; echo "=== $* ==="; }

# Packages for building and testing.
deps() {
  stage "dependencies"
  bash scripts/deps.sh test
}

# The main build: warnings as errors, tests included.
build() {
  stage "build ($BUILD_ROOT/main)"
  cmake -S . -B "$BUILD_ROOT/main" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_TESTS=ON
  cmake --build "$BUILD_ROOT/main" -j"$JOBS"
}

# Unit, platform and end-to-end tests of the main build. The end-to-end tests
# make private network namespaces of their own (tests/netns.sh).
unit_and_e2e() {
  stage "tests ($BUILD_ROOT/main)"
  ctest --test-dir "$BUILD_ROOT/main" --output-on-failure -j"$JOBS"
}

main() {
  deps
  build
  unit_and_e2e
  stage "all tests passed"
}

main "$@"
