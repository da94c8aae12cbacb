# Shared helpers of the end-to-end tests; sourced by tests/e2e/*.sh.
#
# The tests expect the paths of the programs in QUORVEL, MCAST_SEND and
# STREAM_CHECK (CTest sets them) and run inside tests/netns.sh.

set -euo pipefail

E2E_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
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

# free_port: a TCP port from 20000 to 31999 (always five digits) on which
# nothing listens at the moment.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 12000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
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

# http PORT OUTFILE [--method M] [--target T] [--raw TEXT]: one request on a
# fresh connection; the reply goes to OUTFILE. Without --raw the request is
# "M T HTTP/1.1" with a Host and a User-Agent line. --raw TEXT is sent as printf %b
# makes it (no zero bytes). Status: 0 when the relay closed the connection within 5 s, 3 when
# it stayed open, 1 when the connection could not be made.
http() {
  local port=$1 out=$2 method=GET target=/status raw= request fd rc=0
  shift 2
  while [ $# -gt 0 ]; do
    case $1 in
      --method) method=$2 ;;
      --target) target=$2 ;;
      --raw) raw=$2 ;;
      *) fail "http: unknown option $1" ;;
    esac
    shift 2
  done
  if [ -n "$raw" ]; then
    request=$raw
  else
    request="$method $target HTTP/1.1\r\nHost: 127.0.0.1:$port\r\nUser-Agent: e2e\r\n\r\n"
  fi
  # One write: the relay takes a short read as the end of the head, and the
  # printf builtin writes line by line (so the relay could answer and close
  # before the next line, which then meets a reset); cat writes the file at once.
  printf '%b' "$request" > "$out.request"
  exec {fd}<>"/dev/tcp/127.0.0.1/$port" || return 1
  cat "$out.request" >&"$fd"
  # A reset (the relay closing with unread bytes) counts as a close too.
  timeout 5 cat <&"$fd" > "$out" 2>/dev/null || rc=$?
  exec {fd}>&-
  [ "$rc" -eq 124 ] && return 3
  return 0
}

# status_total PORT: the bytesTotal of the status document.
status_total() {
  http "$1" "$WORK/status.reply" --target /status || fail "status request on port $1 was not closed"
  grep -ao '"bytesTotal":[0-9]*' "$WORK/status.reply" | cut -d: -f2
}

# ffmpeg_decodes URL: ffmpeg decodes 3 s of the stream at URL with no error or
# warning.
ffmpeg_decodes() {
  timeout 30 ffmpeg -nostdin -v warning -analyzeduration 1500000 -i "$1" -t 3 -f null - \
    > "$WORK/decode.out" 2> "$WORK/decode.err" || fail "ffmpeg could not decode $1"
  [ ! -s "$WORK/decode.err" ] || fail "ffmpeg decoding $1 reported errors or warnings"
}
