#!/usr/bin/env python3
"""Small HTTP helpers for the end-to-end tests.

  http_probe.py request PORT [--method M] [--target T] [--raw TEXT] [--timeout S] [--out FILE]
      Sends one request to 127.0.0.1:PORT and collects the reply until the
      server closes the connection. Without --raw the request is
      "M T HTTP/1.1" with a Host and a User-Agent line; the user agent is
      padded so the head's length is no multiple of 10 (the server ends reading
      a head at its first read of fewer than 10 bytes). --raw sends TEXT as it
      stands, after Python escape processing (\\r, \\n, \\x00 ...).
      The reply goes to FILE (default: standard output). Exit status: 0 when the
      server closed the connection, 3 when it was still open after S seconds
      (default 5), 1 on a connection error.

  http_probe.py capture PORT -- CMD [ARGS...]
      Listens on 127.0.0.1:PORT, runs CMD (a client pointed at that port),
      reads the request head it sends and prints the head's length in bytes.
"""

import socket
import subprocess
import sys
import time


def build_request(method, target, port):
    agent = "http_probe"
    while True:
        head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUser-Agent: %s\r\n\r\n" % (method, target, port, agent)
        if len(head) % 10:
            return head.encode("latin-1")
        agent += "+"


def request(args):
    port = int(args[0])
    method, target, raw, timeout, out = "GET", "/status", None, 5.0, None
    i = 1
    while i < len(args):
        key, value = args[i], args[i + 1]
        if key == "--method":
            method = value
        elif key == "--target":
            target = value
        elif key == "--raw":
            raw = value.encode("latin-1").decode("unicode_escape").encode("latin-1")
        elif key == "--timeout":
            timeout = float(value)
        elif key == "--out":
            out = value
        else:
            sys.exit("http_probe: unknown option " + key)
        i += 2
    data = raw if raw is not None else build_request(method, target, port)
    reply = b""
    closed = False
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(data)
            deadline = time.monotonic() + timeout
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                s.settimeout(left)
                try:
                    chunk = s.recv(65536)
                except socket.timeout:
                    break
                except ConnectionResetError:
                    closed = True
                    break
                if not chunk:
                    closed = True
                    break
                reply += chunk
    except OSError as e:
        print("http_probe: %s" % e, file=sys.stderr)
        return 1
    if out:
        with open(out, "wb") as f:
            f.write(reply)
    else:
        sys.stdout.buffer.write(reply)
    return 0 if closed else 3


def capture(args):
    port = int(args[0])
    if len(args) < 3 or args[1] != "--":
        sys.exit("usage: http_probe.py capture PORT -- CMD [ARGS...]")
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(1)
    srv.settimeout(20)
    client = subprocess.Popen(args[2:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        conn, _ = srv.accept()
        conn.settimeout(10)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk:
                break
            head += chunk
        conn.close()
    finally:
        srv.close()
        try:
            client.wait(timeout=10)
        except subprocess.TimeoutExpired:
            client.kill()
            client.wait()
    end = head.find(b"\r\n\r\n")
    if end < 0:
        sys.exit("http_probe: no complete request head from %s" % args[2])
    print(end + 4)
    return 0


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("request", "capture"):
        sys.exit(__doc__)
    return request(sys.argv[2:]) if sys.argv[1] == "request" else capture(sys.argv[2:])


if __name__ == "__main__":
    sys.exit(main())
