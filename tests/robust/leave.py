#!/usr/bin/env python3
"""Players that leave streams that carry no data.

1500 players ask, all at once, for silent groups and for hopeless addresses (a
name that cannot be resolved, 0.0.0.0, 255.255.255.255, a unicast address,
port 0, a port past 65535); each reads its head and then they all leave. The
relay notices every one of them although no write to them ever fails: its
descriptors come back to what they were before the players came, no socket of
it is left in a group, and its resident memory comes back to within a few MB of
what it was before the first wave, after every wave (held to the bound only in a
build without sanitizers). The
time it took is printed; the test waits for it with a generous bound.

Then, on the same relay:
- 20 runs of "curl -m 1" on a silent group leave nothing open;
- with a limit of 1024 descriptors, 2000 players one after another ask for a
  unicast address (the join fails) and close at once: the relay serves each,
  and then serves a status request;
- a player that talks while it plays (a pipelined request and binary bytes
  after its request, more while the stream plays) gets its stream exact, beside
  a quiet player, and the status document counts exactly the stream's bytes;
- a player that closes while its stream pauses ends its receiver at once (its
  group is left although no datagram follows);
- a player that half-closes after its request (which HTTP players do not do)
  is taken as gone: it gets the head, then the close.
Players that stall are dropped at the write queue's cap: tests/robust/stalled.sh.

Runs inside tests/netns.sh; expects QUORVEL, MCAST_SEND and STREAM_CHECK in the
environment (QUORVEL_SANITIZED=1 in a build with sanitizers). Prints the
descriptor and memory figures and the time the relay took to notice.
"""
import json
import os
import resource
import select
import socket
import subprocess
import sys
import threading
import time

import relaytest as rt
from relaytest import count_fds, fail, free_port, note, rss_kb

QUORVEL = os.environ["QUORVEL"]
MCAST_SEND = os.environ["MCAST_SEND"]
STREAM_CHECK = os.environ["STREAM_CHECK"]
# Memory is held to bounds only in a plain native build: sanitizers and an
# emulator (QUORVEL_EMULATED=1) add memory of their own to the relay's RSS.
SANITIZED = (os.environ.get("QUORVEL_SANITIZED", "0") == "1"
             or os.environ.get("QUORVEL_EMULATED", "0") == "1")

HEAD = b"HTTP/1.1 200 OK\r\n\r\n"
PLAYERS = 1500
# What a wave may leave behind for good: the loop's descriptor states (kept
# for reuse, about 170 bytes each, in runs of their own rather than one to a
# page of the heap) and the odd page the allocator keeps.
LEFT_BEHIND_KB = 4 * 1024
WAIT = 20           # seconds any single step may take (generous; the times printed are far lower)
SIZE = 1316

SILENT_GROUPS = ["239.255.5.%d" % i for i in range(1, 6)]
# Every group a receiver may join, the silent ones and those of odd ports.
ALL_GROUPS = SILENT_GROUPS + ["239.255.5.6", "239.255.5.7", "239.255.5.8"]
# (target, whether the relay closes the connection after the head by itself)
TARGETS = [("/udp/%s:5500" % g, False) for g in SILENT_GROUPS] + [
    ("/udp/239.255.5.1:5501", False),          # a second port of a silent group
    ("/udp/no-such-group.invalid:5500", True),  # unresolvable: no DNS in here
    ("/udp/0.0.0.0:5500", False),
    ("/udp/255.255.255.255:5500", False),
    ("/udp/127.0.0.1:9", False),                # unicast: joining fails
    ("/udp/localhost:7002", False),             # resolves, to a unicast address
    ("/udp/239.255.5.6:0", False),              # port 0
    ("/udp/239.255.5.7:70000", False),          # past 65535: cut to 16 bits
    ("/udp/239.255.5.8:99999?prebuffering=500", False),
]



def igmp_users(group):
    """Sockets that have joined group (as /proc/net/igmp counts them)."""
    want = "%08X" % int.from_bytes(socket.inet_aton(group), sys.byteorder)
    with open("/proc/net/igmp") as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 2 and fields[0] == want:
                return int(fields[1])
    return 0


def poll_until(cond, limit):
    """Polls cond every 10 ms until it holds or limit seconds have passed; the
    seconds it took, or None."""
    start = time.monotonic()
    while True:
        if cond():
            return time.monotonic() - start
        if time.monotonic() - start > limit:
            return None
        time.sleep(0.01)


class Host:
    def __init__(self, port):
        self.err = open(os.path.join(rt.work, "host.err"), "wb")
        load = json.dumps({"action": "getLoad", "id": 1, "params": {"port": port, "preBufferingTime": 0}},
                          separators=(",", ":"))
        self.proc = subprocess.Popen([QUORVEL, load], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.err)
        rt.procs.append(self.proc)
        self.lines = []
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cv:
                self.lines.append(line.decode(errors="replace"))
                self.cv.notify_all()

    def wait_listening(self):
        with self.cv:
            if not self.cv.wait_for(lambda: len(self.lines) >= 2, timeout=WAIT):
                fail("no listen report within %d s" % WAIT)
        if '"result":0,' not in self.lines[1]:
            fail("the listener did not start: %r" % self.lines)


def read_head(s):
    """Reads the stream head, and nothing more, from a new player's connection."""
    got = b""
    while len(got) < len(HEAD):
        try:
            chunk = s.recv(len(HEAD) - len(got))
        except socket.timeout:
            fail("a player got no head within %d s (%r so far)" % (WAIT, got))
        if not chunk:
            fail("a player's connection closed after %r, not the stream head" % got)
        got += chunk
    if got != HEAD:
        fail("a player got %r instead of the stream head" % got)


def check_ends(players, limit):
    """The relay has closed, by itself, the connections whose streams cannot
    start (their names do not resolve), and only those."""
    closing = {s.fileno(): s for s, closes in players if closes}
    poller = select.poll()
    for fd in closing:
        poller.register(fd, select.POLLIN)
    deadline = time.monotonic() + limit
    while closing:
        left = deadline - time.monotonic()
        if left <= 0:
            fail("%d players whose names do not resolve still open after %d s" % (len(closing), limit))
        for fd, _ in poller.poll(int(left * 1000) + 1):
            try:
                chunk = closing[fd].recv(4096)
            except ConnectionResetError:
                chunk = b""
            if chunk:
                fail("a player got %r after its head" % chunk[:60])
            poller.unregister(fd)
            del closing[fd]
    for s, closes in players:
        if closes:
            continue
        s.setblocking(False)
        try:
            chunk = s.recv(4096)
        except BlockingIOError:
            continue
        fail("a player whose stream has no reason to end got %r" % chunk[:60])


def leave_silent_streams(port, pid, base_fds, wave):
    """One wave of PLAYERS players that read their heads and leave together.
    Returns the relay's RSS while they were connected."""
    players = []
    t0 = time.monotonic()
    for i in range(PLAYERS):
        target, closes = TARGETS[i % len(TARGETS)]
        s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        s.sendall(("GET %s HTTP/1.1\r\nHost: relay\r\nUser-Agent: leave\r\n\r\n" % target).encode())
        # One player at a time: the relay's listen backlog is 20, and a burst of
        # connections faster than it accepts would wait for SYN retransmissions.
        read_head(s)
        players.append((s, closes))
    check_ends(players, WAIT)
    # Every silent group is joined once per player that asked for it.
    per_group = PLAYERS // len(TARGETS)
    for g in SILENT_GROUPS:
        if poll_until(lambda: igmp_users(g) >= per_group, WAIT) is None:
            fail("%s: %d members, at least %d players asked for it" % (g, igmp_users(g), per_group))
    held_fds = count_fds(pid)
    held_rss = rss_kb(pid)
    note("wave %d: %d players connected and given their heads in %.1f s; the relay holds %d descriptors, "
         "RSS %d kB" % (wave, PLAYERS, time.monotonic() - t0, held_fds, held_rss))
    if held_fds < base_fds + PLAYERS:
        fail("the relay holds only %d descriptors with %d players connected" % (held_fds, PLAYERS))

    # They all leave. No datagram ever comes: only their leaving can be noticed.
    for s, _ in players:
        s.close()

    def all_gone():
        return count_fds(pid) <= base_fds and all(igmp_users(g) == 0 for g in ALL_GROUPS)

    took = poll_until(all_gone, WAIT)
    if took is None:
        fail("%.0f s after %d players left the relay holds %d descriptors (%d before); group members: %s"
             % (WAIT, PLAYERS, count_fds(pid), base_fds, [igmp_users(g) for g in ALL_GROUPS]))
    note("wave %d: %d players left: descriptors back to %d and every group left within %.2f s"
         % (wave, PLAYERS, count_fds(pid), took))
    return held_rss


def rss_settles(pid, bound, what):
    """RSS back to bound (kB) within the notice limit, in a build without
    sanitizers; with them (their allocator keeps what is freed) only reported."""
    if SANITIZED:
        note("%s: RSS %d kB (not held to a bound in this build)" % (what, rss_kb(pid)))
        return
    took = poll_until(lambda: rss_kb(pid) <= bound, WAIT)
    now = rss_kb(pid)
    if took is not None:
        note("%s: RSS %d kB, within %d kB, after %.2f s" % (what, now, bound, took))
    else:
        fail("%s: RSS is %d kB, more than %d kB" % (what, now, bound))


def talkative_player(port, pid, base_fds):
    """A talkative and a quiet player on two groups: both streams exact."""
    count = 3000
    streams = [("239.255.6.1", 5600, ["--chatter", "700"]), ("239.255.6.2", 5601, [])]
    checks = []
    for i, (group, gport, extra) in enumerate(streams):
        out = open(os.path.join(rt.work, "check%d.out" % i), "wb")
        checks.append(subprocess.Popen([STREAM_CHECK, "--count", str(count), "--size", str(SIZE), "--timeout", "60"]
                                       + extra + [str(port), "/udp/%s:%d" % (group, gport)],
                                       stdout=out, stderr=subprocess.STDOUT))
        rt.procs.append(checks[-1])
    for group, _, _ in streams:
        if poll_until(lambda: igmp_users(group) >= 1, WAIT) is None:
            fail("the relay did not join %s" % group)
    senders = [subprocess.Popen([MCAST_SEND, group, str(gport), "--count", str(count), "--size", str(SIZE),
                                 "--rate-mbit", "8", "--seq"], stdout=subprocess.DEVNULL) for group, gport, _ in streams]
    rt.procs.extend(senders)
    for p in senders:
        if p.wait(timeout=60) != 0:
            fail("mcast_send failed")
    for i, p in enumerate(checks):
        if p.wait(timeout=70) != 0:
            fail("stream_check %s: the stream was not exact" % ("with chatter" if i == 0 else "quiet"))
    total = rt.status_total(port, WAIT)
    if total != 2 * count * SIZE:
        fail("bytesTotal is %d, %d bytes were relayed" % (total, 2 * count * SIZE))
    note("a player that talked while it played and a quiet one: both streams exact, bytesTotal %d" % total)
    if poll_until(lambda: count_fds(pid) <= base_fds, WAIT) is None:
        fail("after the two players the relay holds %d descriptors (%d before)" % (count_fds(pid), base_fds))


def close_while_paused(port, pid, base_fds):
    """A player reads what was sent, then closes while no datagram follows."""
    group, gport, count = "239.255.6.3", 5602, 200
    s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    s.sendall(("GET /udp/%s:%d HTTP/1.1\r\nHost: relay\r\n\r\n" % (group, gport)).encode())
    if poll_until(lambda: igmp_users(group) >= 1, WAIT) is None:
        fail("the relay did not join %s" % group)
    if subprocess.run([MCAST_SEND, group, str(gport), "--count", str(count), "--size", str(SIZE),
                       "--rate-mbit", "8", "--seq"], stdout=subprocess.DEVNULL, timeout=60).returncode != 0:
        fail("mcast_send failed")
    want = len(HEAD) + count * SIZE
    got = 0
    deadline = time.monotonic() + WAIT
    while got < want:
        if time.monotonic() > deadline:
            fail("the pausing player got %d of %d bytes" % (got, want))
        chunk = s.recv(1 << 20)
        if not chunk:
            fail("the relay closed a stream that paused")
        got += len(chunk)
    s.close()
    took = poll_until(lambda: igmp_users(group) == 0 and count_fds(pid) <= base_fds,
                      WAIT)
    if took is None:
        fail("a player closed while its stream paused: %d members of %s, %d descriptors (%d before)"
             % (igmp_users(group), group, count_fds(pid), base_fds))
    note("a player that closed while its stream paused: receiver gone, group left within %.2f s" % took)


def half_close(port, pid, base_fds):
    group = "239.255.6.4"
    s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    s.sendall(("GET /udp/%s:5603 HTTP/1.1\r\nHost: relay\r\n\r\n" % group).encode())
    s.shutdown(socket.SHUT_WR)
    data = b""
    while True:
        try:
            chunk = s.recv(4096)
        except socket.timeout:
            fail("a half-closed player's connection stayed open %d s (got %r)" % (WAIT, data))
        if not chunk:
            break
        data += chunk
    s.close()
    if data != HEAD:
        fail("a half-closed player got %r, not the stream head" % data[:60])
    if poll_until(lambda: igmp_users(group) == 0 and count_fds(pid) <= base_fds, WAIT) is None:
        fail("a half-closed player's stream was not ended")
    note("a player that half-closed after its request got the head, then the close")


def curl_players(port, pid, base_fds):
    """Real players that give up: curl -m 1 on a silent group."""
    group = "239.255.6.5"
    runs = [subprocess.Popen(["curl", "-sS", "-m", "1", "-o", os.devnull, "http://127.0.0.1:%d/udp/%s:5604" % (port, group)],
                             stderr=subprocess.DEVNULL) for _ in range(20)]
    rt.procs.extend(runs)
    for p in runs:
        if p.wait(timeout=WAIT) != 28:  # curl's exit status for a time-out
            fail("curl -m 1 on a silent group exited with %d" % p.returncode)
    took = poll_until(lambda: igmp_users(group) == 0 and count_fds(pid) <= base_fds, WAIT)
    if took is None:
        fail("after 20 runs of curl -m 1 the relay holds %d descriptors (%d before), %d members of %s"
             % (count_fds(pid), base_fds, igmp_users(group), group))
    note("20 runs of curl -m 1 on a silent group: nothing left open %.2f s after the last" % took)


def zapping_players(port, pid, base_fds):
    """Under a limit of 1024 descriptors, more players than it could ever hold
    at once come one after another for a stream whose set-up fails, and close
    right after the head."""
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (1024, 1024))
    t0 = time.monotonic()
    for _ in range(2000):
        s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        s.sendall(b"GET /udp/127.0.0.1:9 HTTP/1.1\r\nHost: relay\r\n\r\n")
        read_head(s)
        s.close()
    rt.status_total(port, WAIT)
    took = poll_until(lambda: count_fds(pid) <= base_fds, WAIT)
    if took is None:
        fail("after 2000 players closed the relay holds %d descriptors (%d before)" % (count_fds(pid), base_fds))
    note("limit 1024: 2000 players one after another on a failed set-up served in %.1f s, status answered,"
         " descriptors back to %d" % (time.monotonic() - t0, count_fds(pid)))


def main():
    port = free_port()
    host = Host(port)
    host.wait_listening()
    pid = host.proc.pid
    rt.status_total(port, WAIT)
    time.sleep(0.3)
    base_fds = count_fds(pid)
    base_rss = rss_kb(pid)
    note("the relay holds %d descriptors, RSS %d kB" % (base_fds, base_rss))

    # Once the players have left, the relay hands their memory back: what
    # stays is what its event loop keeps for the most descriptors it has had
    # open, a high-water mark and not a cost per player.
    for wave in (1, 2, 3):
        leave_silent_streams(port, pid, base_fds, wave)
        rss_settles(pid, base_rss + LEFT_BEHIND_KB, "wave %d gone" % wave)
    talkative_player(port, pid, base_fds)
    close_while_paused(port, pid, base_fds)
    half_close(port, pid, base_fds)
    curl_players(port, pid, base_fds)
    zapping_players(port, pid, base_fds)
    if rt.status_total(port, WAIT) != 2 * 3000 * SIZE + 200 * SIZE:
        fail("bytesTotal is not the bytes relayed")

    host.proc.stdin.close()
    rt.stop_cleanly(host.proc, host.err)
    print("PASS", flush=True)


if __name__ == "__main__":
    rt.run(main, "quorvel-leave.")
