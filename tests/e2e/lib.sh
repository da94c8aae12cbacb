# Shared helpers of the end-to-end tests; sourced by tests/e2e/*.sh.
#
# The tests expect the paths of the programs in QUORVEL, MCAST_SEND and
# STREAM_CHECK (CTest sets them) and run inside tests/netns.sh.

set -euo pipefail

E2E_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
HTTP_PROBE="$E2E_DIR/../tools/http_probe.py"
: "${QUORVEL:?set QUORVEL to the quorvel program}"
: "${MCAST_SEND:?set MCAST_SEND to the mcast_send program}"
: "${STREAM_CHECK:?set STREAM_CHECK to the stream_check program}"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/quorvel-e2e.XXXXXX")"
E2E_PIDS=()

e2e_cleanup() {
  local pid
  for pid in "${E2E_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${E2E_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap e2e_cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  local f
  for f in "$WORK"/*.out "$WORK"/*.err; do
    [ -s "$f" ] || continue
    echo "--- $(basename "$f") (last lines)" >&2
    tail -c 2000 "$f" | cat -v | tail -n 20 >&2
  done
  exit 1
}

note() { echo "# $*"; }

# bg CMD...: runs CMD in the background; killed at exit. The pid is in $BG_PID.
bg() {
  "$@" &
  BG_PID=$!
  E2E_PIDS+=("$BG_PID")
}

# free_port: a TCP port nobody listens on at the moment.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("0.0.0.0",0)); print(s.getsockname()[1])'
}

# wait_until SECONDS CMD...: retries CMD every 50 ms until it succeeds; 1 on time-out.
wait_until() {
  local limit=$(( $1 * 20 )) i=0
  shift
  until "$@"; do
    i=$((i + 1))
    [ "$i" -lt "$limit" ] || return 1
    sleep 0.05
  done
}

get_load() { # get_load ID PORT [PREBUFFERING]
  printf '{"action":"getLoad","id":%s,"params":{"port":%s,"preBufferingTime":%s}}' "$1" "$2" "${3:-0}"
}
loaded_reply() { printf '{"data":{"port":%s,"type":"loaded"},"id":%s,"success":true}\n' "$2" "$1"; }
listen_ok() { printf '{"data":{"message":"Listening...","result":0,"type":"listen"},"id":-1,"success":true}\n'; }
listen_error() { printf '{"data":{"message":"Error","result":%s,"type":"listen"},"id":-1,"success":true}\n' "$1"; }

lines_in() { [ -f "$1" ] && [ "$(wc -l < "$1")" -ge "$2" ]; }

# start_host NAME PORT: starts quorvel with a getLoad for PORT and waits for the
# listen report. Its standard input is the fifo $WORK/NAME.in, held open on the
# file descriptor whose number is in HOST_IN (write lines to it with >&"$HOST_IN");
# its output goes to $WORK/NAME.out and $WORK/NAME.err. The pid is in HOST_PID.
start_host() {
  local name=$1 port=$2
  mkfifo "$WORK/$name.in"
  # Redirected inside the background job: opening the fifo waits for a writer.
  "$QUORVEL" "$(get_load 1 "$port")" < "$WORK/$name.in" > "$WORK/$name.out" 2> "$WORK/$name.err" &
  HOST_PID=$!
  E2E_PIDS+=("$HOST_PID")
  exec {HOST_IN}> "$WORK/$name.in"
  wait_until 10 lines_in "$WORK/$name.out" 2 || fail "$name: no listen report within 10 s"
  grep -qF '"type":"listen"' "$WORK/$name.out" || fail "$name: no listen report"
  grep -qF '"result":0,' "$WORK/$name.out" || fail "$name: the listener did not start: $(cat "$WORK/$name.out")"
}

# igmp_hex GROUP: the group as /proc/net/igmp prints it (host byte order, hex).
igmp_hex() {
  local a b c d
  IFS=. read -r a b c d <<< "$1"
  if [ "$(printf '\001\000' | od -An -tu2 | tr -d ' ')" = 1 ]; then
    printf '%02X%02X%02X%02X' "$d" "$c" "$b" "$a"
  else
    printf '%02X%02X%02X%02X' "$a" "$b" "$c" "$d"
  fi
}

# joined GROUP [USERS]: true once at least USERS sockets (default 1) joined GROUP.
joined() {
  local hex users
  hex=$(igmp_hex "$1")
  users=$(awk -v g="$hex" '$1 == g { print $2; exit }' /proc/net/igmp)
  [ -n "$users" ] && [ "$users" -ge "${2:-1}" ]
}

wait_joined() { # wait_joined GROUP [USERS]
  wait_until 10 joined "$@" || fail "the relay did not join $1 (${2:-1} member(s)) within 10 s"
}

# http PORT OUTFILE [http_probe.py request options]: one request; the exit
# status is http_probe's (0 closed by the server, 3 still open).
http() {
  local port=$1 out=$2
  shift 2
  python3 "$HTTP_PROBE" request "$port" --out "$out" "$@"
}

# status_total PORT: the bytesTotal of the status document.
status_total() {
  http "$1" "$WORK/status.reply" --target /status || fail "status request on port $1 was not closed"
  python3 - "$WORK/status.reply" <<'EOF'
import json, sys
data = open(sys.argv[1], "rb").read()
head, _, body = data.partition(b"\r\n\r\n")
print(json.loads(body)["bytesTotal"])
EOF
}

# agent_for PORT CMD...: a user agent for the client CMD (whose arguments use
# the word AGENT where the user agent goes) that makes its request head a length
# that is no multiple of 10, measured on PORT before anything listens there.
agent_for() {
  local port=$1 agent=quorvel-e2e len
  shift
  len=$(python3 "$HTTP_PROBE" capture "$port" -- "${@/#AGENT/$agent}") || fail "could not measure the head of $1"
  if [ $((len % 10)) -eq 0 ]; then agent+="+"; len=$((len + 1)); fi
  note "head of $* is $len bytes" >&2
  printf '%s' "$agent"
}
