#!/usr/bin/env python3
"""Players that misbehave, for the robustness tests.

  players.py stall PORT PATH N --go FILE [--limit SEC]
      opens N connections with a small receive buffer, asks each for PATH and
      reads nothing, prints "ready" once every request is sent, then waits for
      FILE to appear, meanwhile watching (with ss) how many bytes the relay's
      kernel took for each connection; then reads every connection to its end
      and prints one JSON line: {"bytes": [...], "ended": [...], "taken":
      [...]} (bytes received per connection, whether the relay had closed it,
      and the most bytes the relay's side had handed to its kernel for it:
      acknowledged plus still in its send queue, the head included).

  players.py idle PORT N --go FILE [--limit SEC]
      starts N connections (without waiting for any to be accepted) and sends
      nothing, prints "ready", keeps them until FILE appears, then closes them
      all and prints how many had been established.

Everything is bounded: --limit (default 120 s) ends a wait that lasts too long.
"""
import argparse
import errno
import json
import os
import re
import select
import socket
import subprocess
import sys
import time


def wait_for(path, limit):
    deadline = time.monotonic() + limit
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            sys.exit("players.py: %s did not appear within %s s" % (path, limit))
        time.sleep(0.05)


def kernel_taken(port):
    """For each connection of the relay's port: bytes acknowledged by the peer
    plus bytes in the relay's send queue, keyed by the peer's port."""
    out = subprocess.run(["ss", "-tnHi", "state", "established", "( sport = :%d )" % port],
                         capture_output=True, text=True).stdout
    taken = {}
    peer = None
    queued = 0
    for line in out.splitlines():
        fields = line.split()
        if not line.startswith(("\t", " ")) and len(fields) >= 4:
            peer = int(fields[3].rsplit(":", 1)[1])
            queued = int(fields[1])
            continue
        m = re.search(r"bytes_acked:(\d+)", line)
        if peer is not None:
            # bytes_acked counts the SYN as well.
            taken[peer] = queued + (int(m.group(1)) - 1 if m else 0)
            peer = None
    return taken


def stall(args):
    conns = []
    for _ in range(args.n):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # A small window, so the relay's queue, not the kernel, holds the backlog.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(10)
        s.connect(("127.0.0.1", args.port))
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % args.path).encode())
        conns.append(s)
    print("ready", flush=True)
    ports = [s.getsockname()[1] for s in conns]
    taken = {p: 0 for p in ports}
    deadline = time.monotonic() + args.limit
    while not os.path.exists(args.go):
        if time.monotonic() > deadline:
            sys.exit("players.py: %s did not appear within %s s" % (args.go, args.limit))
        for p, n in kernel_taken(args.port).items():
            if p in taken and n > taken[p]:
                taken[p] = n
        time.sleep(0.1)

    received = [0] * len(conns)
    ended = [False] * len(conns)
    deadline = time.monotonic() + 30
    pending = {s.fileno(): i for i, s in enumerate(conns)}
    poller = select.poll()
    for fd in pending:
        poller.register(fd, select.POLLIN)
    while pending and time.monotonic() < deadline:
        for fd, _ in poller.poll(200):
            i = pending[fd]
            try:
                data = conns[i].recv(1 << 20)
            except OSError:
                data = b""
            if data:
                received[i] += len(data)
                continue
            ended[i] = True
            poller.unregister(fd)
            del pending[fd]
    for s in conns:
        s.close()
    print(json.dumps({"bytes": received, "ended": ended, "taken": [taken[p] for p in ports]}), flush=True)


def idle(args):
    conns = []
    for _ in range(args.n):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        err = s.connect_ex(("127.0.0.1", args.port))
        if err not in (0, errno.EINPROGRESS):
            sys.exit("players.py: connect failed: %s" % os.strerror(err))
        conns.append(s)
    print("ready", flush=True)
    wait_for(args.go, args.limit)
    established = 0
    for s in conns:
        if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
            try:
                s.getpeername()
                established += 1
            except OSError:
                pass
        s.close()
    print("established %d" % established, flush=True)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    a = sub.add_parser("stall")
    a.add_argument("port", type=int)
    a.add_argument("path")
    a.add_argument("n", type=int)
    a.add_argument("--go", required=True)
    a.add_argument("--limit", type=float, default=120)
    b = sub.add_parser("idle")
    b.add_argument("port", type=int)
    b.add_argument("n", type=int)
    b.add_argument("--go", required=True)
    b.add_argument("--limit", type=float, default=120)
    args = p.parse_args()
    if args.cmd == "stall":
        stall(args)
    else:
        idle(args)


if __name__ == "__main__":
    main()
