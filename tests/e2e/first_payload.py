#!/usr/bin/env python3
"""first_payload.py PORT PATH GROUP GPORT [TIMEOUT]: how much of a stream passes
before a player's first payload byte.

It joins GROUP:GPORT itself, as an observer, and asks the relay on 127.0.0.1:PORT
for PATH. From the moment the relay has joined too (the group has two members in
/proc/net/igmp) it counts the bytes the group carries, until the first byte after
the response head arrives. It prints "STREAM_BYTES SECONDS RATE": the bytes the
group carried meanwhile, the time since the relay joined, and the group's rate in
bytes per second over the whole wait. Exit status 1 when no payload came within
TIMEOUT seconds (default 20).
"""
import select
import socket
import struct
import sys
import time


def igmp_users(group):
    packed = socket.inet_aton(group)
    want = "%08X" % struct.unpack("=I", packed)[0]
    with open("/proc/net/igmp") as f:
        for line in f:
            fields = line.split()
            if fields and fields[0] == want:
                return int(fields[1])
    return 0


def main(argv):
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    port, path, group, gport = int(argv[0]), argv[1], argv[2], int(argv[3])
    limit = float(argv[4]) if len(argv) > 4 else 20.0

    observer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    observer.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    observer.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    observer.bind((group, gport))
    observer.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                        socket.inet_aton(group) + socket.inet_aton("0.0.0.0"))
    observer.setblocking(False)
    base_users = igmp_users(group)

    player = socket.create_connection(("127.0.0.1", port))
    player.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (path, port)).encode())
    head = b""
    counted = 0
    joined_at = None
    deadline = time.monotonic() + limit

    def drain():
        nonlocal counted
        while True:
            try:
                data = observer.recv(65536)
            except BlockingIOError:
                return
            if joined_at is not None:
                counted += len(data)

    while time.monotonic() < deadline:
        if joined_at is None and igmp_users(group) > base_users:
            joined_at = time.monotonic()
        ready, _, _ = select.select([observer, player], [], [], 0.02)
        if observer in ready:
            drain()
        if player in ready:
            data = player.recv(65536)
            if not data:
                print("first_payload: the relay closed the connection", file=sys.stderr)
                return 1
            head += data
            if b"\r\n\r\n" in head and len(head) > head.index(b"\r\n\r\n") + 4:
                now = time.monotonic()
                drain()
                if joined_at is None:
                    joined_at = now
                took = now - joined_at
                print("%d %.3f %.0f" % (counted, took, counted / took if took > 0 else 0))
                return 0
    print("first_payload: no payload within %g s (%d stream bytes)" % (limit, counted), file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
