#!/usr/bin/env bash
# Builds the benchmark tools on their own: bench/build.sh [BUILD_DIR]
# (default: ${QUORVEL_BUILD:-<repo>/build}/bench-only).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="${1:-${QUORVEL_BUILD:-$here/../build}/bench-only}"
cmake -S "$here" -B "$out" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$out" -j8
