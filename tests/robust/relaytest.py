"""Helpers shared by the Python robustness tests of the relay: a scratch
directory and the processes a test starts (both cleaned up by run()), failing
with the tails of the scratch files, and what they read of the relay."""
import json
import os
import signal
import socket
import subprocess
import tempfile

procs = []
work = None


def run(main, prefix):
    """Runs main() with a fresh scratch directory; stops every process in
    procs and removes the directory afterwards, however main() ended."""
    global work
    work = tempfile.mkdtemp(prefix=prefix)
    try:
        main()
    finally:
        for p in procs:
            if p.poll() is None:
                p.terminate()
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        for name in os.listdir(work):
            os.unlink(os.path.join(work, name))
        os.rmdir(work)


def note(text):
    print("# " + text, flush=True)


def fail(text):
    """Fails the test, showing the last bytes of every scratch file (the
    relay's standard error among them)."""
    print("FAIL: " + text, flush=True)
    for name in sorted(os.listdir(work)):
        with open(os.path.join(work, name), "rb") as f:
            tail = f.read()[-2000:]
        if tail:
            print("--- %s (last bytes)\n%s" % (name, tail.decode(errors="replace")), flush=True)
    raise SystemExit(1)


def free_port():
    s = socket.socket()
    s.bind(("0.0.0.0", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def count_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def status_total(port, wait):
    """bytesTotal of the relay's status document."""
    s = socket.create_connection(("127.0.0.1", port), timeout=wait)
    s.sendall(b"GET /status HTTP/1.1\r\nHost: relay\r\n\r\n")
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200 OK"):
        fail("status request answered %r" % data[:60])
    return json.loads(body)["bytesTotal"]


def stop_cleanly(proc, err_file, what=""):
    """SIGTERM ends the relay with status 0 within 30 s, with no sanitizer
    report on its standard error (err_file, open for writing)."""
    proc.send_signal(signal.SIGTERM)
    try:
        rc = proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        fail("the relay did not stop within 30 s of SIGTERM")
    if rc != 0:
        fail("the relay exited with %d on SIGTERM%s" % (rc, what))
    err_file.flush()
    with open(err_file.name, "rb") as f:
        err = f.read()
    if b"Sanitizer" in err or b"runtime error:" in err:
        fail("sanitizer report on the relay's standard error")
