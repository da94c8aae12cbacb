#!/usr/bin/env bash
# Hostile input from outside, beyond what tests/e2e/host.sh sends on standard
# input (a megabyte of text, binary bytes, empty lines): a megabyte of nested
# brackets, which a recursive JSON reader would overflow its stack on, nesting
# past the reader's limit behind a comment that holds a quote, and a
# megabyte-long getLoad that must act, then a getLoad between a comment and
# trailing text full of quotes and brackets; then players that send a mebibyte of
# binary bytes, or half a request head and nothing more; the memory a large
# message took while it was read is handed back. The relay ignores what
# it must, answers what it must, and keeps serving.
source "$(dirname "$0")/lib.sh"

port=$(free_port)
start_host i "$port"

# Standard input.
port2=$(free_port)
{
  head -c 1048576 /dev/zero | tr '\0' '['; printf '\n'
  printf '{"pad":"'; head -c 1048576 /dev/zero | tr '\0' '{'; printf '"}\n'
  printf '/*"*/'; head -c 2000 /dev/zero | tr '\0' '['; printf '\n'
  printf '/*"*/'; head -c 1048576 /dev/zero | tr '\0' '{'; printf '\n'
  printf '{"x":"'; head -c 1048576 /dev/zero | tr '\0' 'a'; printf '","action":"getLoad","id":9,"params":{"port":%s}}\n' "$port2"
} >&"$HOST_IN"
wait_until 20 lines_in "$WORK/i.out" 4 || fail "no reply to the megabyte getLoad"
{ loaded_reply 1 "$port"; listen_ok; loaded_reply 9 "$port2"; listen_ok; } > "$WORK/i.expected"
cmp "$WORK/i.expected" "$WORK/i.out" || fail "unexpected replies: $(cat "$WORK/i.out")"
[ "$(status_total "$port2")" = 0 ] || fail "no status on the new port after the megabyte lines"
note "a megabyte of brackets and deep nesting behind a quoted comment ignored, a megabyte getLoad served"

port3=$(free_port)
{
  printf '/*"[{*/%s/*"*/' "$(get_load 10 "$port3")"; head -c 2000 /dev/zero | tr '\0' '['; printf '\n'
} >&"$HOST_IN"
wait_until 20 lines_in "$WORK/i.out" 6 || fail "no reply to the getLoad between comments and brackets"
{ loaded_reply 10 "$port3"; listen_ok; } >> "$WORK/i.expected"
cmp "$WORK/i.expected" "$WORK/i.out" || fail "unexpected replies: $(cat "$WORK/i.out")"
port2=$port3
note "a getLoad behind a comment and before a quote and brackets served"

# A large message costs many times its size while it is read; that memory is
# handed back afterwards.
base_rss=$(rss_kb "$HOST_PID")
{ printf '{"action":"x","x":['; head -c 2500000 /dev/zero | tr '\0' '0' | sed 's/0/0,/g'; printf '0]}\n'; } >&"$HOST_IN"
grown_rss() { [ "$(rss_kb "$HOST_PID")" -ge $((base_rss + 65536)) ]; }
back_rss() { [ "$(rss_kb "$HOST_PID")" -le $((base_rss + 16384)) ]; }
wait_until 30 grown_rss || fail "the large message was not read (RSS $(rss_kb "$HOST_PID") kB)"
if wait_until 30 back_rss; then
  note "a 5 MB message read: RSS back to $(rss_kb "$HOST_PID") kB (from $base_rss kB)"
elif [ "$SANITIZED" = 1 ]; then
  note "a 5 MB message read: RSS $(rss_kb "$HOST_PID") kB (from $base_rss kB; not held to a bound in this build)"
else
  fail "a 5 MB message read: RSS stays at $(rss_kb "$HOST_PID") kB (from $base_rss kB)"
fi
[ "$(status_total "$port2")" = 0 ] || fail "no status after the large message"

# Players that send garbage: each connection is closed without a reply byte,
# and players that stop in the middle of their head hold nothing up.
python3 - "$port2" <<'EOF' || fail "garbage players"
import os, socket, sys, time
port = int(sys.argv[1])
half = []
for _ in range(5):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"GET /udp/239.255.4.1:5400 HT")
    half.append(s)
for i in range(5):
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    # Binary bytes; reading ends at a short read (at the latest the last one),
    # and the relay may close while the rest is still coming (a reset).
    got = b""
    try:
        s.sendall(os.urandom(1048576 + 3))
        s.shutdown(socket.SHUT_WR)
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except (BrokenPipeError, ConnectionResetError):
        pass
    if got:
        sys.exit("garbage player %d got a reply: %r" % (i, got[:60]))
    s.close()
print("# 5 players sent a MiB of binary bytes each: closed without a reply")
for s in half:
    s.close()
EOF
[ "$(status_total "$port2")" = 0 ] || fail "no status after the garbage players"
kill -0 "$HOST_PID" || fail "the relay died"
stop_host i
echo PASS
