#!/usr/bin/env bash
# Installs what is missing, builds Quorvel and runs every test.
#   bash scripts/test.sh
# Each stage is a function; main lists them in order.
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS="$(nproc)"

stage() { echo; echo "=== $* ==="; }

# Packages for building and testing.
deps() {
  stage "dependencies"
  bash scripts/deps.sh test
}

# The main build: warnings as errors, tests included.
build() {
  stage "build (build/main)"
  cmake -S . -B build/main -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_TESTS=ON
  cmake --build build/main -j"$JOBS"
}

# Unit, platform and end-to-end tests of the main build. The end-to-end tests
# make private network namespaces of their own (tests/netns.sh).
unit_and_e2e() {
  stage "tests (build/main)"
  ctest --test-dir build/main --output-on-failure -j"$JOBS"
}

main() {
  deps
  build
  unit_and_e2e
  stage "all tests passed"
}

main "$@"
