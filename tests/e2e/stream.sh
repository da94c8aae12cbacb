#!/usr/bin/env bash
# One stream at high rate reaches a player complete and in order; so it does
# for curl; the status document then counts exactly the bytes relayed.
source "$(dirname "$0")/lib.sh"

count=20000 size=1316
port=$(free_port)
curl_count=5000
curl_path=/udp/239.255.0.7:5010
start_host s "$port"

# stream_check asks first; the sender starts once the relay has joined.
bg timeout 60 "$STREAM_CHECK" --count "$count" --size "$size" --timeout 50 "$port" /udp/239.255.0.1:5000
reader=$BG_PID
wait_joined 239.255.0.1
timeout 60 "$MCAST_SEND" 239.255.0.1 5000 --count "$count" --size "$size" --rate-mbit 120 --seq \
  || fail "mcast_send failed"
wait "$reader" || fail "stream_check: the stream did not arrive complete and in order"

# curl, on another group, keeps the bytes it was sent.
bytes=$((curl_count * size))
bg timeout 60 curl -sS -N -o "$WORK/curl.body" "http://127.0.0.1:$port$curl_path"
curl_job=$BG_PID
wait_joined 239.255.0.7
timeout 60 "$MCAST_SEND" 239.255.0.7 5010 --count "$curl_count" --size "$size" --rate-mbit 120 --seq \
  || fail "mcast_send failed"
has_bytes() { [ -f "$WORK/curl.body" ] && [ "$(stat -c %s "$WORK/curl.body")" -ge "$bytes" ]; }
wait_until 20 has_bytes || true
kill -TERM "$curl_job" 2>/dev/null || true
wait "$curl_job" || true
"$STREAM_CHECK" --file "$WORK/curl.body" --count "$curl_count" --size "$size" \
  || fail "curl's body is not the stream that was sent"

total=$(status_total "$port")
want=$(( (count + curl_count) * size ))
[ "$total" = "$want" ] || fail "bytesTotal is $total, $want bytes were relayed"
note "bytesTotal $total"
echo PASS
