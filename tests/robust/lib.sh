# Helpers of the robustness tests, on top of the end-to-end helpers; sourced by
# tests/robust/*.sh, which run inside tests/netns.sh like the end-to-end tests.
source "$(dirname "${BASH_SOURCE[0]}")/../e2e/lib.sh"

ROBUST_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PLAYERS="$ROBUST_DIR/players.py"
# Set by CTest for a build with AddressSanitizer (and QUORVEL_EMULATED by the
# cross runs under an emulator): memory figures are then not the program's own
# and are reported without being held to a bound.
SANITIZED="${QUORVEL_SANITIZED:-0}"
[ "${QUORVEL_EMULATED:-0}" = 1 ] && SANITIZED=1

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
# User plus system CPU time of a process, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
sockets_of() { find "/proc/$1/fd" -lname 'socket:*' 2>/dev/null | wc -l; }
fds_of() { find "/proc/$1/fd" -mindepth 1 2>/dev/null | wc -l; }

# igmp_users GROUP: how many sockets have joined GROUP (0 when none).
igmp_users() {
  local hex users
  hex=$(igmp_hex "$1")
  users=$(awk -v g="$hex" '$1 == g { print $2; exit }' /proc/net/igmp)
  echo "${users:-0}"
}
users_are() { [ "$(igmp_users "$1")" -eq "$2" ]; }

# sample_rss PID FILE: appends the RSS of PID (kB) to FILE every 50 ms while it lives.
sample_rss() {
  local pid=$1 file=$2
  bg bash -c 'while kill -0 '"$pid"' 2>/dev/null; do awk "/^VmRSS:/ { print \$2 }" /proc/'"$pid"'/status >> '"$file"' 2>/dev/null; sleep 0.05; done'
  SAMPLER_PID=$BG_PID
}
max_of() { sort -n "$1" | tail -n 1; }

# stop_host NAME: SIGTERM to the host started by start_host; it must exit 0 and
# its standard error must hold no sanitizer report.
stop_host() {
  local name=$1 rc=0
  exec {HOST_IN}>&-
  kill -TERM "$HOST_PID"
  wait "$HOST_PID" || rc=$?
  [ "$rc" -eq 0 ] || fail "$name: the host exited with $rc on SIGTERM"
  if grep -qE 'Sanitizer|runtime error:' "$WORK/$name.err"; then
    fail "$name: sanitizer report on standard error"
  fi
}
