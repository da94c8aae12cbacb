#!/usr/bin/env bash
# Exhausted descriptors: the relay runs with a limit of 64 open files and gets
# 120 connections at once. It takes what it can, goes on serving the players it
# has, neither crashes nor spins while it waits for descriptors (its CPU time
# over a few seconds is printed), and takes new players again once connections
# close. Nothing is left open afterwards.
source "$(dirname "$0")/lib.sh"

group=239.255.2.1 gport=5200
port=$(free_port)
start_host f "$port"
prlimit --pid "$HOST_PID" --nofile=64:64 || fail "cannot lower the relay's descriptor limit"

# One player is streaming before the descriptors run out.
bg timeout 60 "$STREAM_CHECK" --count 4000 --size 1316 --timeout 50 "$port" "/udp/$group:$gport" \
  > "$WORK/reader.out" 2> "$WORK/reader.err"
reader=$BG_PID
wait_joined "$group"
# The relay frees this player's two sockets as soon as it ends (it watches the
# connection), so later counts may be below this one.
base_fds=$(fds_of "$HOST_PID")
note "the relay holds $base_fds descriptors with one player streaming; limit 64"

bg python3 "$PLAYERS" idle "$port" 120 --go "$WORK/release" --limit 100 > "$WORK/idle.out" 2> "$WORK/idle.err"
idle_job=$BG_PID
wait_until 20 grep -qx ready "$WORK/idle.out" || fail "the idle players could not start"
# Near the limit: the sanitizers and the loop may hold a few descriptors of their own.
at_limit() { [ "$(fds_of "$HOST_PID")" -ge 56 ]; }
wait_until 20 at_limit || fail "the relay did not take connections up to its limit ($(fds_of "$HOST_PID") open)"
note "the relay is at its limit: $(fds_of "$HOST_PID") descriptors open"

# While it is out of descriptors: the stream goes on to the player it has, and
# the relay waits without spinning.
bg timeout 60 "$MCAST_SEND" "$group" "$gport" --count 4000 --size 1316 --rate-mbit 4 --seq
sender=$BG_PID
hz=$(getconf CLK_TCK)
sleep 1
t0=$(cpu_ticks "$HOST_PID")
sleep 4
t1=$(cpu_ticks "$HOST_PID")
wait "$sender" || fail "mcast_send failed"
wait "$reader" || fail "the streaming player lost data while descriptors were exhausted: $(cat "$WORK/reader.err")"
used=$((t1 - t0))
note "CPU while out of descriptors: $used ticks of 1/$hz s in 4 s (the stream at 4 Mbit/s included)"
# Reported, not asserted: a relay that retried at once would show about 4 s of
# CPU here (a whole core); the figure goes to the benchmark notes.
kill -0 "$HOST_PID" 2>/dev/null || fail "the relay died while out of descriptors"

# The idle players go; the relay serves new players again.
touch "$WORK/release"
wait "$idle_job" || fail "the idle players failed: $(cat "$WORK/idle.err")"
note "idle players: $(cat "$WORK/idle.out" | tail -n 1)"
back_to_base() { [ "$(fds_of "$HOST_PID")" -le "$base_fds" ]; }
wait_until 20 back_to_base || fail "the relay holds $(fds_of "$HOST_PID") descriptors, $base_fds at the start"
total=$(status_total "$port")
[ "$total" -eq $((4000 * 1316)) ] || fail "bytesTotal is $total after the stream"
bg timeout 60 "$STREAM_CHECK" --count 500 --size 1316 --timeout 50 "$port" "/udp/$group:$gport" \
  > "$WORK/reader2.out" 2> "$WORK/reader2.err"
reader=$BG_PID
wait_joined "$group"
timeout 60 "$MCAST_SEND" "$group" "$gport" --count 500 --size 1316 --rate-mbit 4 --seq || fail "mcast_send failed"
wait "$reader" || fail "a new player was not served after the descriptors came back: $(cat "$WORK/reader2.err")"
note "new players served again; $(fds_of "$HOST_PID") descriptors open"

stop_host f
echo PASS
