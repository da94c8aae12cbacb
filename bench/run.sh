#!/usr/bin/env bash
# Runs relay benchmark scenarios; see bench/README.md.
#   bench/run.sh list
#   bench/run.sh SCENARIO|all [--relay module|floor|floor-shared|both] [--quick] [--duration S] [--build DIR]
set -euo pipefail
exec python3 "$(cd "$(dirname "$0")" && pwd)/bench.py" "$@"
