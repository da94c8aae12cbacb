#!/usr/bin/env bash
# scripts/run.sh refuses a port it would not serve on, with its usage line and
# exit status 2, before it installs or builds anything.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
fail=0
for port in 0 00000 65536 99999 100000 4294967376 99999999999999999999999 -1 +80 8080x abc ' 80' '80 '; do
  status=0
  QUORVEL_BUILD_ROOT="$scratch/build" bash "$root/scripts/run.sh" "$port" > "$scratch/out" 2> "$scratch/err" < /dev/null || status=$?
  if [ "$status" -ne 2 ] || ! grep -q '^usage: bash scripts/run.sh \[PORT\]' "$scratch/err" \
     || [ -s "$scratch/out" ] || [ -e "$scratch/build" ]; then
    echo "FAIL: port '$port': status $status, stderr: $(head -c 200 "$scratch/err")"
    fail=1
  fi
done
status=0
bash "$root/scripts/run.sh" 80 81 > /dev/null 2>&1 < /dev/null || status=$?
[ "$status" -eq 2 ] || { echo "FAIL: two ports: status $status"; fail=1; }
[ "$fail" -eq 0 ] && echo "run.sh refuses every bad port"
exit "$fail"
