#!/usr/bin/env bash
# Builds Quorvel (Release) and runs it, serving HTTP on port 8080 or on $1.
#   bash scripts/run.sh [PORT]
# The build goes to build/release (or under $QUORVEL_BUILD_ROOT).
set -euo pipefail
cd "$(dirname "$0")/.."

port="${1:-8080}"
case "$port" in
  ''|*[!0-9]*) echo "usage: bash scripts/run.sh [PORT]" >&2; exit 2 ;;
esac

build="${QUORVEL_BUILD_ROOT:-build}/release"
bash scripts/deps.sh build >&2
# Build output goes to stderr: standard output carries only the module's replies.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF > /dev/null
cmake --build "$build" --target quorvel -j"$(nproc)" >&2

echo "Serving on port $port: http://HOST:$port/udp/GROUP:PORT and http://HOST:$port/status (Ctrl-C stops)" >&2
exec "$build/quorvel" "{\"action\":\"getLoad\",\"id\":1,\"params\":{\"port\":$port,\"preBufferingTime\":0}}"
