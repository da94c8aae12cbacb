#!/usr/bin/env bash
# HTTP replies over a plain socket: the status document, 404 heads, other methods.
source "$(dirname "$0")/lib.sh"

port=$(free_port)
start_host h "$port"

status_head=$'HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: application/json\r\nContent-Length: 109\r\nConnection: Closed\r\n\r\n'
status_body='{"bytesTotal":0,"errors":-1,"name":"Zentavo Local UDP proxy","starts":-1,"success":"true","version":"1.000"}'
not_found=$'HTTP/1.1 404 OK\r\nAccess-Control-Allow-Origin: *\r\n\r\n'
printf '%s%s\n' "$status_head" "$status_body" > "$WORK/status.expected"
printf '%s' "$not_found" > "$WORK/404.expected"
[ "$(wc -c < "$WORK/status.expected")" -eq 233 ] && [ "$(wc -c < "$WORK/404.expected")" -eq 51 ] \
  || fail "the expected replies themselves are not 233 and 51 bytes"

# expect METHOD TARGET EXPECTED_FILE: the reply is exactly those bytes (an empty
# file: no byte at all), and the server closes the connection.
expect() {
  local rc=0
  http "$port" "$WORK/reply" --method "$1" --target "$2" || rc=$?
  [ "$rc" -eq 0 ] || fail "$1 $2: the connection was not closed (status $rc)"
  cmp -s "$3" "$WORK/reply" || fail "$1 $2: reply is $(wc -c < "$WORK/reply") bytes: $(head -c 200 "$WORK/reply" | cat -v)"
  note "$1 $2 -> $(wc -c < "$WORK/reply") bytes, closed"
}

: > "$WORK/none"
expect GET /status "$WORK/status.expected"
expect get //Status/x "$WORK/status.expected"
expect GET /status/?x=1 "$WORK/status.expected"
expect GET /nope "$WORK/404.expected"
expect GET /status?x=1 "$WORK/404.expected"
expect GET /udp/ "$WORK/404.expected"
expect GET /udp?prebuffering=500 "$WORK/404.expected"
expect POST /status "$WORK/none"
expect HEAD /nope "$WORK/none"
expect POST /udp/239.255.0.1:5000 "$WORK/none"

# A request line without a target is closed without a reply.
rc=0
http "$port" "$WORK/reply" --raw 'GET\r\n\r\n' || rc=$?
[ "$rc" -eq 0 ] && [ ! -s "$WORK/reply" ] || fail "a request line without a target was not closed silently"

# The listener is still there and nothing was relayed.
[ "$(status_total "$port")" = 0 ] || fail "bytesTotal is not 0"
echo PASS
