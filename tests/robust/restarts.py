#!/usr/bin/env python3
"""Restarts under load: 100 "getLoad" messages on the relay's standard input
while 20 players stream from 4 groups. After each restart every connection of
the previous listener has been closed by the relay, 20 new players are served
(each gets the stream head and stream bytes), and the byte total of the status
document never goes back. The relay's descriptors do not pile up over the
restarts, and at the end it stops on SIGTERM, while the streams play, with exit
status 0 and no sanitizer report. Prints the descriptor and RSS figures.

Runs inside tests/netns.sh; expects QUORVEL and MCAST_SEND in the environment.
"""
import json
import os
import queue
import select
import socket
import subprocess
import threading
import time

import relaytest as rt
from relaytest import count_fds, fail, free_port, note, rss_kb

QUORVEL = os.environ["QUORVEL"]
MCAST_SEND = os.environ["MCAST_SEND"]
RESTARTS = 100
GROUPS = [("239.255.3.%d" % i, 5300 + i) for i in range(1, 5)]
PER_GROUP = 5
HEAD = b"HTTP/1.1 200 OK\r\n\r\n"
WAIT = 10  # seconds any single step may take



def get_load(msg_id, port):
    return json.dumps({"action": "getLoad", "id": msg_id, "params": {"port": port, "preBufferingTime": 0}},
                      separators=(",", ":"))


class Host:
    def __init__(self, port):
        self.err = open(os.path.join(rt.work, "host.err"), "wb")
        self.proc = subprocess.Popen([QUORVEL, get_load(1, port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.err)
        rt.procs.append(self.proc)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.decode(errors="replace"))

    def send(self, text):
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()

    def expect(self, want):
        try:
            line = self.lines.get(timeout=WAIT)
        except queue.Empty:
            fail("the relay posted nothing within %d s; expected %s" % (WAIT, want))
        if line != want:
            fail("the relay posted %r, expected %r" % (line, want))


def loaded(msg_id, port):
    return '{"data":{"port":%d,"type":"loaded"},"id":%d,"success":true}\n' % (port, msg_id)


LISTENING = '{"data":{"message":"Listening...","result":0,"type":"listen"},"id":-1,"success":true}\n'


def connect_players(port):
    players = []
    for group, gport in GROUPS:
        for _ in range(PER_GROUP):
            s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
            s.sendall(("GET /udp/%s:%d HTTP/1.1\r\nHost: relay\r\n\r\n" % (group, gport)).encode())
            s.setblocking(False)
            players.append(s)
    return players


def wait_streaming(players):
    """Every player gets the stream head and then stream bytes."""
    got = {s.fileno(): b"" for s in players}
    waiting = {s.fileno(): s for s in players}
    deadline = time.monotonic() + WAIT
    while waiting:
        left = deadline - time.monotonic()
        if left <= 0:
            fail("%d of %d players got no stream within %d s" % (len(waiting), len(players), WAIT))
        ready, _, _ = select.select(list(waiting.values()), [], [], left)
        for s in ready:
            chunk = s.recv(65536)
            if not chunk:
                fail("a player's connection closed before its stream: %r" % got[s.fileno()][:40])
            got[s.fileno()] += chunk
            data = got[s.fileno()]
            if len(data) >= len(HEAD):
                if not data.startswith(HEAD):
                    fail("a player got %r instead of the stream head" % data[:40])
                if len(data) > len(HEAD):
                    del waiting[s.fileno()]


def wait_closed(players):
    """The relay closes every connection of the old listener (after the bytes
    it had already sent)."""
    open_ = {s.fileno(): s for s in players}
    deadline = time.monotonic() + WAIT
    while open_:
        left = deadline - time.monotonic()
        if left <= 0:
            fail("%d of %d old connections still open %d s after the restart" % (len(open_), len(players), WAIT))
        ready, _, _ = select.select(list(open_.values()), [], [], left)
        for s in ready:
            try:
                chunk = s.recv(1 << 20)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                del open_[s.fileno()]
    for s in players:
        s.close()


def main():
    port = free_port()
    host = Host(port)
    host.expect(loaded(1, port))
    host.expect(LISTENING)
    pid = host.proc.pid

    for group, gport in GROUPS:
        # 2 Mbit/s per group, for longer than the test can last.
        rt.procs.append(subprocess.Popen([MCAST_SEND, group, str(gport), "--count", "40000", "--size", "1316",
                                       "--rate-mbit", "2"], stdout=subprocess.DEVNULL))

    players = connect_players(port)
    wait_streaming(players)
    last_total = rt.status_total(port, WAIT)
    fds = {}
    rss = {}
    for i in range(1, RESTARTS + 1):
        msg_id = i + 1
        host.send(get_load(msg_id, port))
        host.expect(loaded(msg_id, port))
        host.expect(LISTENING)
        wait_closed(players)
        total = rt.status_total(port, WAIT)
        if total < last_total:
            fail("restart %d: bytesTotal went back from %d to %d" % (i, last_total, total))
        last_total = total
        players = connect_players(port)
        wait_streaming(players)
        if i in (1, 10, 50, 100):
            fds[i] = count_fds(pid)
            rss[i] = rss_kb(pid)
        if host.proc.poll() is not None:
            fail("the relay ended at restart %d with status %s" % (i, host.proc.returncode))
    note("%d restarts with %d players streaming: old connections closed and new players served every time"
         % (RESTARTS, len(players)))
    note("bytesTotal %d at the end, never going back" % last_total)
    note("descriptors after restart 1, 10, 50, 100: %s" % ", ".join(str(fds[k]) for k in sorted(fds)))
    note("RSS (kB) after restart 1, 10, 50, 100: %s" % ", ".join(str(rss[k]) for k in sorted(rss)))
    # With the same 20 players connected, the same descriptors are open.
    if fds[100] != fds[10]:
        fail("descriptors pile up over the restarts: %d after restart 10, %d after restart 100" % (fds[10], fds[100]))

    # SIGTERM while the 20 streams play.
    rt.stop_cleanly(host.proc, host.err, " while streams played")
    for s in players:
        s.close()
    note("SIGTERM while %d streams played: exit status 0" % len(players))
    print("PASS", flush=True)


if __name__ == "__main__":
    rt.run(main, "quorvel-restarts.")
