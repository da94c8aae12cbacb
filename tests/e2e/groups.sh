#!/usr/bin/env bash
# Two groups on one UDP port: each player gets only its own group's datagrams.
# Two players on one group: both get every datagram.
source "$(dirname "$0")/lib.sh"

count=5000 size=1316
port=$(free_port)
start_host g "$port"

check() { # check NAME PATH SEQ_BASE
  bg timeout 60 "$STREAM_CHECK" --count "$count" --size "$size" --seq-base "$3" --timeout 50 "$port" "$2"
  eval "$1=\$BG_PID"
}
send() { # send GROUP PORT SEQ_BASE
  bg timeout 60 "$MCAST_SEND" "$1" "$2" --count "$count" --size "$size" --rate-mbit 40 --seq --seq-base "$3"
  senders+=("$BG_PID")
}

# Two groups, one port.
check r1 /udp/239.255.0.3:5004 0
check r2 /udp/239.255.0.4:5004 1000000
wait_joined 239.255.0.3
wait_joined 239.255.0.4
senders=()
send 239.255.0.3 5004 0
send 239.255.0.4 5004 1000000
for pid in "${senders[@]}"; do wait "$pid" || fail "mcast_send failed"; done
wait "$r1" || fail "player of 239.255.0.3:5004 did not get exactly its group's stream"
wait "$r2" || fail "player of 239.255.0.4:5004 did not get exactly its group's stream"
note "two groups on one port ok"

# Two players, one group.
check r3 /udp/239.255.0.5:5006 0
check r4 /udp/239.255.0.5:5006/ 0
wait_joined 239.255.0.5 2
senders=()
send 239.255.0.5 5006 0
wait "${senders[0]}" || fail "mcast_send failed"
wait "$r3" || fail "first player of 239.255.0.5:5006 did not get the whole stream"
wait "$r4" || fail "second player of 239.255.0.5:5006 did not get the whole stream"
note "two players on one group ok"
echo PASS
