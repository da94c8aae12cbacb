#!/usr/bin/env bash
# The host program: options, exit statuses, the replies on standard output byte
# for byte, a port already in use, stdin lines that are no messages, signals.
source "$(dirname "$0")/lib.sh"

# Options.
"$QUORVEL" --help > "$WORK/help.txt" || fail "--help did not exit 0"
for word in getLoad preBufferingTime /status '/udp/' prebuffering; do
  grep -qF -- "$word" "$WORK/help.txt" || fail "--help does not mention $word"
done
set +e
"$QUORVEL" --bogus > "$WORK/bogus.stdout" 2> "$WORK/bogus.stderr"
rc=$?
set -e
[ "$rc" -eq 2 ] || fail "--bogus exited with $rc, not 2"
grep -qF -- '--bogus' "$WORK/bogus.stderr" || fail "--bogus: the error does not name the option"
[ ! -s "$WORK/bogus.stdout" ] || fail "--bogus wrote to standard output"
note "--help and --bogus ok"

# A getLoad on the command line: the loaded reply, then the listen report.
port=$(free_port)
start_host a "$port"
{ loaded_reply 1 "$port"; listen_ok; } > "$WORK/a.expected"
cmp "$WORK/a.expected" "$WORK/a.out" || fail "output of a getLoad differs from the expected bytes"
note "getLoad reply and listen report ok"

# The same port again, from a second host: the bind fails (-102) and the host
# goes on running with standard input closed.
bg "$QUORVEL" "$(get_load 7 "$port" 250)" < /dev/null > "$WORK/b.out" 2> "$WORK/b.err"
b=$BG_PID
wait_until 10 lines_in "$WORK/b.out" 2 || fail "second host: no listen report"
{ loaded_reply 7 "$port"; listen_error -102; } > "$WORK/b.expected"
cmp "$WORK/b.expected" "$WORK/b.out" || fail "a port in use did not give the -102 report"
sleep 0.2
kill -0 "$b" 2>/dev/null || fail "the host ended when its standard input ended"
kill -INT "$b"
rc=0; wait "$b" || rc=$?
[ "$rc" -eq 0 ] || fail "SIGINT: exit status $rc, not 0"
note "port in use (-102) and SIGINT ok"

# Lines on stdin that are no control messages change nothing: a megabyte of
# text, binary bytes, an empty line, a JSON array, a getLoad with another case.
{
  head -c 1048576 /dev/zero | tr '\0' 'x'; printf '\n'
  printf '\x00\x01\xfe\xff{"action":"getLoad"}\x00\n'
  printf '\n'
  printf '[1,2]\n'
  printf '{"action":"getload","id":5,"params":{"port":1}}\n'
} >&"$HOST_IN"
http "$port" "$WORK/s1.reply" --target /status || fail "no status reply after the junk lines"
# A real getLoad after them is served, in order, on a new port.
port2=$(free_port)
get_load 2 "$port2" >&"$HOST_IN"; echo >&"$HOST_IN"
wait_until 10 lines_in "$WORK/a.out" 4 || fail "no reply to the getLoad that followed the junk lines"
{ loaded_reply 1 "$port"; listen_ok; loaded_reply 2 "$port2"; listen_ok; } > "$WORK/a.expected"
cmp "$WORK/a.expected" "$WORK/a.out" || fail "stdin lines: unexpected output"
http "$port2" "$WORK/s2.reply" --target /status || fail "no status reply on the new port"
head -c 15 "$WORK/s2.reply" | grep -qF 'HTTP/1.1 200 OK' || fail "status on the new port is not 200"
note "stdin lines ok"

# SIGTERM: exit status 0.
exec {HOST_IN}>&-
kill -TERM "$HOST_PID"
rc=0; wait "$HOST_PID" || rc=$?
[ "$rc" -eq 0 ] || fail "SIGTERM: exit status $rc, not 0"
note "SIGTERM ok"
echo "PASS"
