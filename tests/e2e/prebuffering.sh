#!/usr/bin/env bash
# A stream asked for with ?prebuffering=500 arrives complete and in order. The
# relay hands over what it holds only when a batch is full, so the sender goes
# on past the checked datagrams until the last of them has been handed over.
source "$(dirname "$0")/lib.sh"

count=8000 extra=3000 size=1316
port=$(free_port)
start_host p "$port"

bg timeout 90 "$STREAM_CHECK" --count "$count" --size "$size" --timeout 80 --linger-ms 0 \
  "$port" '/udp/239.255.0.6:5008?prebuffering=500'
reader=$BG_PID
wait_joined 239.255.0.6
bg timeout 90 "$MCAST_SEND" 239.255.0.6 5008 --count $((count + extra)) --size "$size" --rate-mbit 30 --seq
sender=$BG_PID
wait "$reader" || fail "the pre-buffered stream did not arrive complete and in order"
wait "$sender" || fail "mcast_send failed"
echo PASS
