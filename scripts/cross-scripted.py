#!/usr/bin/env python3
"""Runs a cross build's scripted ctest tests with the target's programs under emulation.

Some tests registered in ctest are scripts that get the programs they start
(quorvel, the test sender and reader) as paths in their environment; ctest
cannot put the emulator in front of those. This runner takes the tests from
`ctest --show-only=json-v1`, picks the ones whose environment names a program
of the build directory, and runs each with its environment rewritten:

  quorvel               -> BUILD/emulated/quorvel (a wrapper: emulator + program)
  a test tool with a source tests/tools/NAME.cpp
                        -> the tool built for the build machine (qemu-user does
                           not pass every multicast socket option through)
  any other program     -> a wrapper that runs it under the emulator

  cross-scripted.py list BUILD                  the picked tests, one per line
  cross-scripted.py run BUILD SRC [--skip NAME]... -- EMULATOR...
"""
import json
import os
import shlex
import signal
import subprocess
import sys
import time


def load_tests(build):
    out = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)["tests"]


def props(test):
    return {p["name"]: p["value"] for p in test.get("properties", [])}


def build_programs(test, build):
    """Environment entries of the test that name an executable in the build directory."""
    found = {}
    root = os.path.realpath(build) + os.sep
    for entry in props(test).get("ENVIRONMENT", []):
        key, _, value = entry.partition("=")
        path = os.path.realpath(value) if value else ""
        if path.startswith(root) and os.path.isfile(path) and os.access(path, os.X_OK):
            found[key] = path
    return found


def scripted(tests, build):
    return [t for t in tests if "command" in t and build_programs(t, build)]


def wrapper(build, emulator, program):
    os.makedirs(os.path.join(build, "emulated"), exist_ok=True)
    path = os.path.join(build, "emulated", os.path.basename(program))
    with open(path, "w") as f:
        f.write("#!/bin/sh\nexec %s \"$@\"\n" % " ".join(shlex.quote(a) for a in emulator + [program]))
    os.chmod(path, 0o755)
    return path


def native_tool(build, src, name, cache):
    if name in cache:
        return cache[name]
    source = os.path.join(src, "tests", "tools", name + ".cpp")
    if not os.path.isfile(source):
        cache[name] = None
        return None
    out_dir = os.path.join(build, "native-tools")
    os.makedirs(out_dir, exist_ok=True)
    out = os.path.join(out_dir, name)
    subprocess.run(["c++", "-std=c++17", "-O2", "-Wall", "-Wextra", "-Wpedantic", "-Wshadow", "-Werror",
                    source, "-o", out], check=True)
    cache[name] = out
    return out


def run(build, src, skip, emulator):
    tests = scripted(load_tests(build), build)
    tools = {}
    failed = []
    for test in tests:
        name = test["name"]
        if name in skip:
            print("%s: left out under emulation" % name, flush=True)
            continue
        p = props(test)
        env = dict(os.environ)
        for entry in p.get("ENVIRONMENT", []):
            key, _, value = entry.partition("=")
            env[key] = value
        # The emulator's own memory counts in the relay's RSS: tests that hold
        # memory to a bound report it instead.
        env["QUORVEL_EMULATED"] = "1"
        for key, program in build_programs(test, build).items():
            base = os.path.basename(program)
            tool = None if base == "quorvel" else native_tool(build, src, base, tools)
            env[key] = tool or wrapper(build, emulator, program)
        # Emulated programs are slower; the limit only stops a hung test.
        limit = max(120.0, 3 * float(p.get("TIMEOUT", 120)))
        log = os.path.join(build, "Testing", "cross-%s.log" % name)
        os.makedirs(os.path.dirname(log), exist_ok=True)
        start = time.monotonic()
        with open(log, "w") as out:
            proc = subprocess.Popen(test["command"], cwd=p.get("WORKING_DIRECTORY", build), env=env,
                                    stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
            try:
                rc = proc.wait(timeout=limit)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)  # the test's own process group only
                proc.wait()
                rc = "timed out after %d s" % limit
        took = time.monotonic() - start
        if rc == 0:
            print("%s: ok (%.0f s)" % (name, took), flush=True)
        else:
            print("%s: FAILED (%s, %.0f s); last lines of %s:" % (name, rc, took, log), flush=True)
            with open(log, errors="replace") as f:
                sys.stdout.write("".join(f.readlines()[-25:]))
            failed.append(name)
    if failed:
        print("scripted tests failed under emulation: %s" % " ".join(failed), file=sys.stderr)
        return 1
    return 0


def main(argv):
    if len(argv) >= 2 and argv[0] == "list":
        for t in scripted(load_tests(argv[1]), argv[1]):
            print(t["name"])
        return 0
    if len(argv) >= 4 and argv[0] == "run" and "--" in argv:
        sep = argv.index("--")
        build, src = argv[1], argv[2]
        opts, emulator = argv[3:sep], argv[sep + 1:]
        skip = {opts[i + 1] for i in range(len(opts) - 1) if opts[i] == "--skip"}
        if not emulator:
            print("cross-scripted.py: no emulator given", file=sys.stderr)
            return 2
        return run(build, src, skip, emulator)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
