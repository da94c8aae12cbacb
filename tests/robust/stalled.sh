#!/usr/bin/env bash
# Stalled players: one player reads a stream while 20 others ask for the same
# stream and never read. The reading player gets every datagram, in order; each
# stalled player is dropped by the relay once its write queue reaches the cap
# (4 MiB by default), so the relay's memory grows by at most about a cap per
# stalled player and falls back once they are gone. Prints the RSS figures.
source "$(dirname "$0")/lib.sh"

group=239.255.1.1 gport=5100
# 8 Mbit/s, a television stream's rate: 21 streams of it keep the relay busy
# but within what it can carry, so a loss would be the stalled players' doing.
count=20000 size=1316 rate=8
stalled=20
cap=$((4 * 1024 * 1024))
port=$(free_port)
start_host s "$port"
sample_rss "$HOST_PID" "$WORK/rss.txt"

bg timeout 90 "$STREAM_CHECK" --count "$count" --size "$size" --timeout 80 "$port" "/udp/$group:$gport" \
  > "$WORK/reader.out" 2> "$WORK/reader.err"
reader=$BG_PID
wait_joined "$group"
sleep 0.3
base_rss=$(rss_kb "$HOST_PID")
base_sockets=$(sockets_of "$HOST_PID")

bg python3 "$PLAYERS" stall "$port" "/udp/$group:$gport" "$stalled" --go "$WORK/drain" --limit 100 \
  > "$WORK/stalled.out" 2> "$WORK/stalled.err"
stalled_job=$BG_PID
wait_until 20 grep -qx ready "$WORK/stalled.out" || fail "the stalled players could not connect"
wait_joined "$group" $((stalled + 1))
note "reader and $stalled stalled players joined; RSS $base_rss kB"

bg timeout 80 "$MCAST_SEND" "$group" "$gport" --count "$count" --size "$size" --rate-mbit "$rate" --seq
sender=$BG_PID

# Every stalled player is dropped while the stream goes on: its receiver leaves
# the group and its connection is closed, so only the reader's remain.
only_reader_left() {
  kill -0 "$reader" 2>/dev/null || fail "the reading player ended early: $(cat "$WORK/reader.err")"
  users_are "$group" 1
}
wait_until 60 only_reader_left || fail "stalled players still joined: $(igmp_users "$group") members"
kill -0 "$sender" 2>/dev/null || fail "the sender ended before every stalled player was dropped"
dropped_rss=$(rss_kb "$HOST_PID")
[ "$(sockets_of "$HOST_PID")" -eq "$base_sockets" ] \
  || fail "the relay holds $(sockets_of "$HOST_PID") sockets, $base_sockets before the stalled players came"
note "every stalled player dropped while the stream went on"

wait "$sender" || fail "mcast_send failed"
wait "$reader" || fail "the reading player lost data while others stalled"
note "the reading player got all $count datagrams in order"

# Each dropped player now reads what reached it and must find its connection
# closed by the relay (an orderly end or a reset).
touch "$WORK/drain"
wait "$stalled_job" || fail "the stalled players did not finish: $(cat "$WORK/stalled.err")"
total=$(status_total "$port")
read -r taken ended < <(python3 - "$WORK/stalled.out" <<'EOF'
import json, sys
r = json.loads(open(sys.argv[1]).read().splitlines()[-1])
print(sum(r["taken"]), sum(1 for e in r["ended"] if e))
EOF
)
[ "$ended" -eq "$stalled" ] || fail "only $ended of $stalled stalled connections were closed by the relay"
# Bytes handed to a stalled player's writes = bytes its connection's kernel
# socket took (the 19-byte head aside) + its queue when it was dropped (more than
# the cap less one datagram) + the few datagrams refused after that.
relayed_to_stalled=$((total - count * size))
queued_at_drop=$((relayed_to_stalled - (taken - stalled * 19)))
[ "$queued_at_drop" -ge $((stalled * (cap - size))) ] \
  || fail "stalled players were dropped before their queues reached the cap ($queued_at_drop bytes queued in all)"

peak_rss=$(max_of "$WORK/rss.txt")
growth_kb=$((peak_rss - base_rss))
note "RSS: $base_rss kB with one reader, peak $peak_rss kB (+$growth_kb kB) with $stalled stalled players," \
     "$dropped_rss kB once they were dropped"
note "per stalled player: $((relayed_to_stalled / stalled)) bytes handed to its writes," \
     "$((taken / stalled)) taken by its socket, $((queued_at_drop / stalled)) queued in the relay when it was dropped (cap $cap)"
if [ "$SANITIZED" != 1 ]; then
  # A cap per stalled player, plus the vector growth of the queue and the receivers' buffers.
  limit_kb=$((stalled * (2 * cap + 1024000) / 1024 + 32768))
  [ "$growth_kb" -le "$limit_kb" ] || fail "RSS grew by $growth_kb kB, more than $limit_kb kB"
fi

stop_host s
echo PASS
