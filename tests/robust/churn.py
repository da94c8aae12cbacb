"""Players that come and go fast on a dense group while others watch it.

A sender streams numbered datagrams at 160 Mbit/s for about 3 s; six players
watch the whole stream while a new player joins every 10 ms and leaves 5 to
200 ms later (about 300 of them). Every datagram a watching player gets must
come after the one before it: joins and leaves of other players may never
reorder or repeat a group's datagrams. Gaps are only reported: a loaded
machine may drop datagrams at this rate, in its kernel or in a receive buffer
of the relay's that overflows while the relay lags, the last ones too. So a
watcher reads until the stream has gone quiet after the sender's end, and
must have got something from the stream's last tenth.

Runs inside tests/netns.sh; expects QUORVEL and MCAST_SEND in the environment.
"""
import json
import os
import random
import socket
import subprocess
import threading
import time

import relaytest as rt
from relaytest import fail, free_port, note

QUORVEL = os.environ["QUORVEL"]
MCAST_SEND = os.environ["MCAST_SEND"]
HEAD = b"HTTP/1.1 200 OK\r\n\r\n"
SIZE = 1316
COUNT = 34000
GROUP, GPORT = "239.255.6.1", 5600
WAIT = 30
QUIET = 2.0  # without a byte after the sender's end: the stream is over


class Watcher(threading.Thread):
    """Reads one whole stream and checks the order of its datagrams."""

    def __init__(self, port, sent):
        super().__init__(daemon=True)
        self.sent = sent  # set once the sender has sent its last datagram
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.sock.sendall(b"GET /udp/%s:%d HTTP/1.1\r\n\r\n" % (GROUP.encode(), GPORT))
        self.seqs = 0
        self.gaps = 0
        self.faults = []
        self.last = None

    def run(self):
        data = b""
        head_seen = False
        quiet_since = None
        self.sock.settimeout(QUIET / 4)
        try:
            while self.last != COUNT - 1:
                try:
                    chunk = self.sock.recv(1 << 20)
                    quiet_since = None
                except socket.timeout:
                    now = time.monotonic()
                    if not self.sent.is_set():
                        continue
                    if quiet_since is None:
                        quiet_since = now
                    if now - quiet_since >= QUIET:
                        break
                    continue
                if not chunk:
                    break
                data += chunk
                if not head_seen:
                    if len(data) < len(HEAD):
                        continue
                    if data[:len(HEAD)] != HEAD:
                        self.faults.append("head %r" % data[:40])
                        return
                    data = data[len(HEAD):]
                    head_seen = True
                whole = len(data) // SIZE * SIZE
                for off in range(0, whole, SIZE):
                    seq = int.from_bytes(data[off:off + 8], "big")
                    if self.last is not None and seq <= self.last:
                        self.faults.append("%d after %d" % (seq, self.last))
                    elif self.last is not None and seq != self.last + 1:
                        self.gaps += seq - self.last - 1
                    self.last = seq
                    self.seqs += 1
                data = data[whole:]
        except OSError as e:
            self.faults.append(str(e))


def main():
    port = free_port()
    err = open(os.path.join(rt.work, "host.err"), "wb")
    load = json.dumps({"action": "getLoad", "id": 1, "params": {"port": port, "preBufferingTime": 0}})
    host = subprocess.Popen([QUORVEL, load], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err)
    rt.procs.append(host)
    for _ in range(2):
        if not host.stdout.readline():
            fail("the relay posted no listen report")

    sent = threading.Event()
    watchers = [Watcher(port, sent) for _ in range(6)]
    for w in watchers:
        w.start()
    time.sleep(0.3)  # the watchers' groups joined before the first datagram
    sender = subprocess.Popen([MCAST_SEND, GROUP, str(GPORT), "--count", str(COUNT), "--size", str(SIZE),
                               "--rate-mbit", "160", "--seq"], stdout=subprocess.DEVNULL)
    rt.procs.append(sender)

    rng = random.Random(7)
    live = []
    joined = 0
    end = time.monotonic() + 3.0
    next_join = time.monotonic()
    while time.monotonic() < end:
        now = time.monotonic()
        if now >= next_join:
            s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
            s.sendall(b"GET /udp/%s:%d%s HTTP/1.1\r\n\r\n"
                      % (GROUP.encode(), GPORT, b"?prebuffering=20" if joined % 2 else b""))
            live.append((now + rng.uniform(0.005, 0.2), s))
            joined += 1
            next_join += 0.01
        for item in [i for i in live if i[0] <= now]:
            item[1].close()
            live.remove(item)
        time.sleep(0.001)
    for _, s in live:
        s.close()
    if sender.wait(timeout=WAIT) != 0:
        fail("the sender failed")
    sent.set()
    for w in watchers:
        w.join(WAIT)
    note("%d players came and went while %d watched" % (joined, len(watchers)))
    for i, w in enumerate(watchers):
        note("watcher %d: %d datagrams, last %s, %d missing" % (i, w.seqs, w.last, w.gaps))
        if w.faults:
            fail("watcher %d: out of order or repeated: %s" % (i, ", ".join(w.faults[:5])))
        if w.last is None or w.last < COUNT * 9 // 10:
            fail("watcher %d got nothing of the stream's last tenth" % i)
        w.sock.close()
    rt.stop_cleanly(host, err)
    print("PASS", flush=True)


if __name__ == "__main__":
    rt.run(main, "quorvel-churn.")
