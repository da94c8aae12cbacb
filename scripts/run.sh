#!/usr/bin/env bash
# Builds Quorvel (Release) and runs it, serving HTTP on port 8080 or on $1.
#   bash scripts/run.sh [PORT]
set -euo pipefail
cd "$(dirname "$0")/.."

port="${1:-8080}"
case "$port" in
  ''|*[!0-9]*) echo "usage: bash scripts/run.sh [PORT]" >&2; exit 2 ;;
esac

bash scripts/deps.sh build
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF > /dev/null
cmake --build build/release --target quorvel -j"$(nproc)"

echo "Serving on port $port: http://HOST:$port/udp/GROUP:PORT and http://HOST:$port/status (Ctrl-C stops)" >&2
exec build/release/quorvel "{\"action\":\"getLoad\",\"id\":1,\"params\":{\"port\":$port,\"preBufferingTime\":0}}"
