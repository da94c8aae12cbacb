#!/usr/bin/env bash
# Real players: ffmpeg sends an MPEG transport stream (MPEG-2 video and MP2
# audio) to a group; ffprobe finds both streams through the relay and ffmpeg
# decodes three seconds of it without an error or a warning (a lost, doubled or
# damaged datagram shows as a corrupt packet). The request targets vary, so the
# request heads vary in length. Every picture is intra coded (-g 1) and starts
# with a sequence header, so a player that joins at any moment decodes cleanly
# from its first picture on.
source "$(dirname "$0")/lib.sh"

group=239.255.0.2 gport=5002
port=$(free_port)
# Ten targets one byte apart in length give request heads of ten consecutive
# lengths, one of them a multiple of the relay's 10-byte reads; ffprobe reads
# through all ten, ffmpeg decodes through a few of different shapes.
paths=()
pad=
for _ in 0 1 2 3 4 5 6 7 8 9; do
  paths+=("/udp/$group:$gport?pad=$pad")
  pad+=a
done
decode_paths=(
  "/udp/$group:$gport"
  "/udp/$group:$gport?prebuffering=0"
  "/udp//$group:$gport/"
  "/UDP/$group:$gport/?prebuffering=200&padding=bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
)

start_host v "$port"
bg ffmpeg -nostdin -v error -re -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440 \
  -t 120 -c:v mpeg2video -g 1 -c:a mp2 -f mpegts "udp://$group:$gport?pkt_size=1316&ttl=1&localaddr=127.0.0.1" \
  > "$WORK/sender.out" 2> "$WORK/sender.err"
sender=$BG_PID

for path in "${paths[@]}"; do
  url="http://127.0.0.1:$port$path"
  timeout 30 ffprobe -v error -analyzeduration 1500000 -show_entries stream=codec_name \
    -of default=nw=1:nk=1 "$url" > "$WORK/probe.out" 2> "$WORK/probe.err" || fail "ffprobe $url failed"
  grep -qx 'mpeg2video' "$WORK/probe.out" && grep -qx 'mp2' "$WORK/probe.out" \
    || fail "ffprobe $url: streams are $(tr '\n' ' ' < "$WORK/probe.out")"
  [ ! -s "$WORK/probe.err" ] || fail "ffprobe $url reported errors"
  kill -0 "$sender" 2>/dev/null || fail "the ffmpeg sender stopped"
  note "ffprobe ok for $path"
done
for path in "${decode_paths[@]}"; do
  ffmpeg_decodes "http://127.0.0.1:$port$path"
  kill -0 "$sender" 2>/dev/null || fail "the ffmpeg sender stopped"
  note "ffmpeg ok for $path"
done
echo PASS
