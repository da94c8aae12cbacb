#!/usr/bin/env bash
# Builds Quorvel (Release) and runs it, serving HTTP on port 8080 or on $1.
#   bash scripts/run.sh [PORT]
# The build goes to build/release (or under $QUORVEL_BUILD_ROOT).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: bash scripts/run.sh [PORT]   (PORT: a TCP port from 1 to 65535, default 8080)" >&2; exit 2; }
[ $# -le 1 ] || usage
port="${1:-8080}"
# Checked before anything is installed or built: the module would take a port
# past 65535 by its low 16 bits and serve somewhere else than asked.
case "$port" in
  ''|*[!0-9]*) usage ;;
esac
port="${port#"${port%%[!0]*}"}"   # leading zeros off
[ ${#port} -ge 1 ] && [ ${#port} -le 5 ] && [ "$port" -le 65535 ] || usage

build="${QUORVEL_BUILD_ROOT:-build}/release"
bash scripts/deps.sh build >&2
# Build output goes to stderr: standard output carries only the module's replies.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF > /dev/null
cmake --build "$build" --target quorvel -j"$(nproc)" >&2

echo "Serving on port $port: http://HOST:$port/udp/GROUP:PORT and http://HOST:$port/status (Ctrl-C stops)" >&2
exec "$build/quorvel" "{\"action\":\"getLoad\",\"id\":1,\"params\":{\"port\":$port,\"preBufferingTime\":0}}"
