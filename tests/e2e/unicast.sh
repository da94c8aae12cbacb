#!/usr/bin/env bash
# Only datagrams sent to the group reach its players. While a group's numbered
# datagrams stream to two players, unicast datagrams go to the same UDP port on
# every local address (127.0.0.1 and a second loopback address): both players
# get the group's datagrams exact, without one foreign byte, and so does the
# player of a second group on the same port. A stream that names a local
# unicast address (it cannot be joined) gets its head and no data, with the
# unicast datagrams going to that very address and port.
source "$(dirname "$0")/lib.sh"

count=3000 size=1316 foreign=600 gport=5000
port=$(free_port)

# Every address of the namespace is on lo; a second one makes "every local
# address" more than 127.0.0.1.
ip addr add 127.0.0.2/8 dev lo
mapfile -t addresses < <(ip -4 -o addr show dev lo | awk '{ split($4, a, "/"); print a[1] }')
for a in "${addresses[@]}"; do
  case $a in 127.*) ;; *) fail "unexpected address $a on lo" ;; esac
done
[ "${#addresses[@]}" -ge 2 ] || fail "expected two loopback addresses, found: ${addresses[*]}"
note "unicast to port $gport on: ${addresses[*]}"

start_host u "$port"

check() { # check NAME PATH SEQ_BASE
  bg timeout 60 "$STREAM_CHECK" --count "$count" --size "$size" --seq-base "$3" --timeout 50 "$port" "$2"
  eval "$1=\$BG_PID"
}
check p1 "/udp/239.1.1.1:$gport" 0
check p2 "/udp/239.1.1.1:$gport" 0
check p3 "/udp/239.1.1.2:$gport" 1000000
# A player of 127.0.0.1 itself: its receiver binds that address and port, then
# fails to join; curl keeps what it is sent until it is stopped.
bg curl -sS -N -D "$WORK/local.head" -o "$WORK/local.body" "http://127.0.0.1:$port/udp/127.0.0.1:$gport"
local_player=$BG_PID
wait_joined 239.1.1.1 2
wait_joined 239.1.1.2
# Four receivers (three joined, one past its bind) hold the port.
bound() { [ "$(awk -v p=":$(printf '%04X' "$gport")" 'substr($2, length($2) - 4) == p' /proc/net/udp | wc -l)" -ge 4 ]; }
wait_until 10 bound || fail "not four receivers bound to port $gport within 10 s"

# Foreign datagrams look like the group's (same size, numbered) but carry
# numbers of their own, so stream_check names them if any arrive. They start
# first and go on for about as long as the group's stream.
strangers=()
for a in "${addresses[@]}"; do
  bg timeout 60 "$MCAST_SEND" "$a" "$gport" --count "$foreign" --size "$size" --rate-mbit 2 --seq --seq-base 5000000
  strangers+=("$BG_PID")
done
senders=()
for g in 239.1.1.1:0 239.1.1.2:1000000; do
  bg timeout 60 "$MCAST_SEND" "${g%%:*}" "$gport" --count "$count" --size "$size" --rate-mbit 10 --seq --seq-base "${g##*:}"
  senders+=("$BG_PID")
done
for pid in "${senders[@]}" "${strangers[@]}"; do wait "$pid" || fail "mcast_send failed"; done
wait "$p1" || fail "first player of 239.1.1.1:$gport did not get exactly its group's stream"
wait "$p2" || fail "second player of 239.1.1.1:$gport did not get exactly its group's stream"
wait "$p3" || fail "player of 239.1.1.2:$gport did not get exactly its group's stream"
note "$((${#addresses[@]} * foreign)) unicast datagrams reached no player of the groups"

kill -0 "$local_player" 2>/dev/null || fail "the stream of 127.0.0.1:$gport was closed"
kill -TERM "$local_player" 2>/dev/null || true
wait "$local_player" || true
head -n 1 "$WORK/local.head" | grep -q '^HTTP/1.1 200 OK' || fail "the stream of 127.0.0.1:$gport got no 200 head"
[ ! -s "$WORK/local.body" ] || fail "the stream of 127.0.0.1:$gport got $(stat -c %s "$WORK/local.body") bytes"
note "the stream of 127.0.0.1:$gport got its head and no data"
echo PASS
