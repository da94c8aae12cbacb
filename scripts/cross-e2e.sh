#!/usr/bin/env bash
# cross-e2e.sh QUORVEL [EMULATOR ARGS...]
#
# End-to-end check of one quorvel binary, meant for cross builds: the binary
# runs under the given emulator (e.g. qemu-arm -L /usr/arm-linux-gnueabihf),
# everything else is native. In a private network namespace of its own (only
# loopback, with the multicast range routed over it) it:
#   1. starts quorvel with a getLoad for port 8080 and waits for "Listening...";
#   2. opens a player connection for /udp/239.255.42.1:5004 and checks the bare
#      200 head;
#   3. sends marker datagrams until they reach the player (the group is joined),
#      then a paced run of datagrams of known bytes (zero bytes, CR LF and all
#      other byte values included), and checks that the player receives exactly
#      those bytes, in order;
#   4. asks /status and checks that bytesTotal counts every byte relayed.
# Bounded in time: every wait has a limit and the whole run stops by itself.
set -euo pipefail

if [[ ${1:-} != --inside ]]; then
  [[ $# -ge 1 ]] || { echo "usage: cross-e2e.sh QUORVEL [EMULATOR ARGS...]" >&2; exit 2; }
  [[ -x $1 ]] || { echo "cross-e2e.sh: $1 is not an executable" >&2; exit 2; }
  self=$(readlink -f "${BASH_SOURCE[0]}")
  bin=$(readlink -f "$1"); shift
  # Only loopback exists in the new network namespace: nothing joined or sent
  # here can leave the machine. The new PID namespace ends every process of the
  # check with it, also when the time limit strikes.
  exec timeout -k 5 300 unshare -rn --pid --fork --kill-child bash "$self" --inside "$bin" "$@"
fi
shift
bin=$1; shift
emulator=("$@")

ip link set lo up
ip route add 224.0.0.0/4 dev lo

work=$(mktemp -d)
quorvel_pid=
cleanup() {
  if [[ -n $quorvel_pid ]]; then
    kill "$quorvel_pid" 2>/dev/null || true
    wait "$quorvel_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

port=8080
"${emulator[@]}" "$bin" \
  "{\"action\":\"getLoad\",\"id\":1,\"params\":{\"port\":$port,\"preBufferingTime\":0}}" \
  </dev/null >"$work/messages" 2>"$work/stderr" &
quorvel_pid=$!

for _ in $(seq 300); do
  grep -q '"Listening..."' "$work/messages" && break
  if ! kill -0 "$quorvel_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if ! grep -q '"Listening..."' "$work/messages"; then
  echo "cross-e2e: quorvel did not start listening; its messages and errors:" >&2
  cat "$work/messages" "$work/stderr" >&2
  exit 1
fi

python3 - "$port" <<'EOF'
import json, socket, sys, time

port = int(sys.argv[1])
group, gport = "239.255.42.1", 5004
DGRAM = 1316           # seven 188-byte transport stream packets
COUNT = 400
MARK = b"\xa5" * 188   # marker datagram, never part of the checked run

def fail(msg):
    print("cross-e2e: FAIL: " + msg, file=sys.stderr)
    sys.exit(1)

def request(target):
    # The module reads requests 10 bytes at a time and stops at the first short
    # read, so the request must not be a whole number of 10-byte reads long.
    req = "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % target
    if len(req) % 10 == 0:
        req = req.replace("Host: ", "Host:  ")
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(req.encode())
    return s

def recv_exact(s, n, deadline):
    buf = bytearray()
    while len(buf) < n:
        s.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = s.recv(n - len(buf))
        except socket.timeout:
            break
        if not chunk:
            break
        buf += chunk
    return bytes(buf)

tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))

player = request("/udp/%s:%d" % (group, gport))
head = b"HTTP/1.1 200 OK\r\n\r\n"
got = recv_exact(player, len(head), time.monotonic() + 20)
if got != head:
    fail("stream head %r" % got)

# Markers until the first one arrives: the group is joined from then on.
deadline = time.monotonic() + 60
marks = 0
first = b""
while not first:
    if time.monotonic() > deadline:
        fail("no datagram reached the player within 60 s")
    tx.sendto(MARK, (group, gport))
    marks += 1
    player.settimeout(0.05)
    try:
        first = player.recv(65536)
    except socket.timeout:
        continue
    if not first:
        fail("player connection closed before any datagram")
# Let the markers still under way arrive, then take them all.
rest = bytearray(first)
while True:
    player.settimeout(1.0)
    try:
        chunk = player.recv(65536)
    except socket.timeout:
        break
    if not chunk:
        fail("player connection closed after the markers")
    rest += chunk
if len(rest) % len(MARK) or rest.strip(b"\xa5"):
    fail("marker bytes altered: %d bytes" % len(rest))
relayed = len(rest)

# The checked run: every byte value, zero bytes and CR LF included, varying per
# datagram so that a lost, repeated or reordered datagram shows.
payload = bytearray()
for i in range(COUNT):
    d = bytes(((i * 131 + j * 7) ^ (j >> 3)) & 0xFF for j in range(DGRAM))
    d = i.to_bytes(4, "big") + b"\r\n\0" + d[7:]
    payload += d
for i in range(COUNT):
    tx.sendto(payload[i * DGRAM:(i + 1) * DGRAM], (group, gport))
    time.sleep(0.002)
got = recv_exact(player, len(payload), time.monotonic() + 60)
if got != bytes(payload):
    n = next((k for k in range(min(len(got), len(payload))) if got[k] != payload[k]), min(len(got), len(payload)))
    fail("stream bytes differ: received %d of %d, first difference at byte %d (datagram %d)"
         % (len(got), len(payload), n, n // DGRAM))
relayed += len(got)

# Nothing beyond the run.
player.settimeout(0.5)
try:
    extra = player.recv(65536)
except socket.timeout:
    extra = b""
if extra:
    fail("%d unexpected bytes after the run" % len(extra))

status = request("/status")
body = bytearray()
status.settimeout(20)
while True:
    chunk = status.recv(65536)
    if not chunk:
        break
    body += chunk
head, _, doc = bytes(body).partition(b"\r\n\r\n")
if not head.startswith(b"HTTP/1.1 200 OK\r\n"):
    fail("status head %r" % head)
total = json.loads(doc)["bytesTotal"]
if total != relayed:
    fail("bytesTotal %d, relayed %d" % (total, relayed))
player.close()
print("cross-e2e: stream of %d datagrams (%d bytes) relayed intact after %d markers; bytesTotal %d"
      % (COUNT, len(payload), marks, total))
EOF
