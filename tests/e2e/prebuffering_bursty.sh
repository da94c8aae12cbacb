#!/usr/bin/env bash
# Pre-buffering follows the stream's real rate with a bursty sender: ffmpeg
# sends each picture's datagrams back to back, then waits for the next one. At a
# low (~0.5 Mbit/s) and a high (~4 Mbit/s) rate, with ?prebuffering=100 and
# 1000, the first payload reaches the player after about the pre-buffering time
# of the stream plus one smallest batch, not after a whole 1024000-byte buffer,
# and ffmpeg decodes the pre-buffered stream cleanly.
#
# The check counts bytes, not time: an observer joined to the group counts what
# the group carried from the relay's join to the player's first payload byte.
# Every picture is intra coded (-g 1), so a player decodes from its first bytes.
source "$(dirname "$0")/lib.sh"

first_payload="$(dirname "$0")/first_payload.py"
gport=5012
port=$(free_port)
start_host b "$port"

# rate name, group, ffmpeg video options
rates=(
  "low 239.255.0.12 -s 176x144 -b:v 400k -minrate 400k -maxrate 400k -bufsize 400k"
  "high 239.255.0.13 -s 640x480 -b:v 3800k -minrate 3800k -maxrate 3800k -bufsize 3800k"
)
left() { ! joined "$group"; }
for entry in "${rates[@]}"; do
  read -r name group video <<< "$entry"
  # shellcheck disable=SC2086 # video holds several options
  bg ffmpeg -nostdin -v error -re -f lavfi -i testsrc=size=640x480:rate=25 -f lavfi -i sine=frequency=440 \
    -t 120 -c:v mpeg2video -g 1 $video -c:a mp2 -b:a 64k \
    -f mpegts "udp://$group:$gport?pkt_size=1316&ttl=1&localaddr=127.0.0.1" \
    > "$WORK/sender-$name.out" 2> "$WORK/sender-$name.err"
  sender=$BG_PID
  for ms in 100 1000; do
    path="/udp/$group:$gport?prebuffering=$ms"
    # Each measurement starts with the group left by every earlier player.
    wait_until 15 left || fail "an earlier player of $group is still joined"
    read -r bytes seconds rate < <(timeout 30 python3 "$first_payload" "$port" "$path" "$group" "$gport" 20) \
      || fail "$name rate, prebuffering=$ms: no payload"
    # What the batch should hold: MS of the stream, at least the smallest batch;
    # the relay hands a batch over once it is within one receive (10240) of it.
    # Allowed: half as much again plus two smallest batches. A buffer filled to
    # its end (1013760 bytes) before the first hand-over stays well above that.
    limit=$(awk -v r="$rate" -v ms="$ms" 'BEGIN { b = r * ms / 1000; if (b < 20480) b = 20480; printf "%d", 1.5 * b + 40960 }')
    note "$name rate $(awk -v r="$rate" 'BEGIN { printf "%.2f", r * 8 / 1e6 }') Mbit/s, prebuffering=$ms:" \
      "first payload after $seconds s and $bytes stream bytes (at most $limit allowed)"
    [ "$bytes" -le "$limit" ] || fail "$name rate, prebuffering=$ms: $bytes stream bytes before the first payload"
    wait_until 15 left || fail "the measuring player of $group is still joined"
    ffmpeg_decodes "http://127.0.0.1:$port$path"
    kill -0 "$sender" 2>/dev/null || fail "the ffmpeg sender of the $name rate stopped"
    note "ffmpeg decodes $path"
  done
  kill -TERM "$sender" 2>/dev/null || true
  wait "$sender" 2>/dev/null || true
done
echo PASS
