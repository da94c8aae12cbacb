#!/usr/bin/env python3
"""Relay benchmark: runs named scenarios against a UDP-multicast-to-HTTP relay.

Every run happens in a private network, user, PID and mount namespace that
this script makes for itself (only loopback, 224.0.0.0/4 routed to it), and is
bounded in time; when the run ends everything in the namespace is killed.

Usage:
  bench/run.sh list
  bench/run.sh SCENARIO|all [--relay module|floor|floor-shared|both|custom] [options]

See bench/README.md for the scenarios, options and figures.
"""

import argparse
import json
import os
import shlex
import signal
import socket
import subprocess
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
NS_MARK = "QUORVEL_BENCH_NETNS"

MBIT = 1e6

# name: (description, options). rate is payload bits per second per stream;
# 0 means as fast as the sender goes.
SCENARIOS = {
    "1x100m": ("1 player, 1 group at 100 Mbit/s", dict(players=1, rate=100 * MBIT)),
    "10x100m": ("10 players, 1 group at 100 Mbit/s", dict(players=10, rate=100 * MBIT)),
    "100x100m": ("100 players, 1 group at 100 Mbit/s", dict(players=100, rate=100 * MBIT)),
    "10x10m": ("10 players, 1 group at 10 Mbit/s", dict(players=10, rate=10 * MBIT)),
    "100x1m": ("100 players, 1 group at 1 Mbit/s", dict(players=100, rate=1 * MBIT)),
    "20groups": ("20 players on 20 groups at 100 Mbit/s each", dict(players=20, groups=20, rate=100 * MBIT)),
    "max-rate": ("1 player, 1 group as fast as the sender goes", dict(players=1, rate=0)),
    "prebuf1000": ("10 players, 1 group at 100 Mbit/s, ?prebuffering=1000",
                   dict(players=10, rate=100 * MBIT, query="?prebuffering=1000")),
    "stalled20": ("1 reading player + 20 that stop reading, 1 group at 100 Mbit/s",
                  dict(players=1, stalled=20, rate=100 * MBIT)),
    "50groups": ("200 players on 50 groups (4 each) at 8 Mbit/s each",
                 dict(players=200, groups=50, rate=8 * MBIT)),
}

RELAYS = {
    "module": ("{quorvel} '{\"action\":\"getLoad\",\"id\":1,\"params\":{\"port\":{port},\"preBufferingTime\":0}}'"),
    "floor": "{tools}/bench_floor --port {port}",
    "floor-shared": "{tools}/bench_floor --port {port} --shared",
    "floor-nodelay": "{tools}/bench_floor --port {port} --nodelay",
}
DEFAULT_URL = "http://127.0.0.1:{port}/udp/{group}:{gport}{query}"


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- namespace

def enter_namespace(argv, limit_s):
    """Re-runs this script inside fresh namespaces, bounded by `timeout`."""
    inner = "ip link set lo up && ip route add 224.0.0.0/4 dev lo && exec \"$@\""
    cmd = ["timeout", "-k", "5", str(int(limit_s)),
           "unshare", "-rn", "-p", "-f", "--mount-proc",
           "sh", "-c", inner, "sh", sys.executable, os.path.abspath(__file__)] + argv
    env = dict(os.environ)
    env[NS_MARK] = "1"
    r = subprocess.run(cmd, env=env)
    if r.returncode == 124:
        log("bench: stopped by the overall time limit")
    return r.returncode


def check_namespace():
    with open("/proc/net/dev") as f:
        links = sorted(line.split(":")[0].strip() for line in f.readlines()[2:])
    if links != ["lo"]:
        sys.exit("bench: refusing to run: network interfaces other than lo are visible: %s" % links)


# ---------------------------------------------------------------- /proc

CLK_TCK = os.sysconf("SC_CLK_TCK")


def proc_tree(root):
    """root and all its descendants that are alive now."""
    children = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                st = f.read()
        except OSError:
            continue
        ppid = int(st[st.rfind(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(d))
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def cpu_seconds(pids):
    total = 0.0
    for p in pids:
        try:
            with open("/proc/%d/stat" % p) as f:
                st = f.read()
        except OSError:
            continue
        fields = st[st.rfind(")") + 2:].split()
        total += (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime
    return total


def status_kb(pids, key):
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/status" % p) as f:
                for line in f:
                    if line.startswith(key + ":"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def pss_kb(pids):
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/smaps_rollup" % p) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


# ---------------------------------------------------------------- helpers

def machine_cpu():
    """(busy, total) jiffies of the whole machine, from /proc/stat."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    idle = v[3] + (v[4] if len(v) > 4 else 0)
    return sum(v[:8]) - idle, sum(v[:8])


def loadavg():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def wait_port(port, proc, timeout_s):
    end = time.monotonic() + timeout_s
    while time.monotonic() < end:
        if proc.poll() is not None:
            return False
        s = socket.socket()
        s.settimeout(0.2)
        try:
            s.connect(("127.0.0.1", port))
            return True
        except OSError:
            time.sleep(0.02)
        finally:
            s.close()
    return False


def stop(proc, grace_s=2.0):
    if proc is None or proc.poll() is not None:
        return
    try:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=grace_s)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def sleep_until_ns(t):
    d = (t - time.monotonic_ns()) / 1e9
    if d > 0:
        time.sleep(d)


def fill(template, values):
    out = template
    for k, v in values.items():
        out = out.replace("{" + k + "}", str(v))
    return out


def quantile(values, q):
    if not values:
        return None
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))]


def find_quorvel(build):
    for d in [build, os.path.join(build, "host"), os.path.join(build, "bin")]:
        p = os.path.join(d, "quorvel")
        if os.path.isfile(p) and os.access(p, os.X_OK):
            return p
    return None


def find_tools(args):
    candidates = []
    if args.tools:
        candidates.append(args.tools)
    candidates += [os.path.join(args.build, "bench"), os.path.join(args.build, "bench-only")]
    for d in candidates:
        if all(os.path.isfile(os.path.join(d, t)) for t in ("bench_sender", "bench_players", "bench_floor")):
            return d
    return None


# ---------------------------------------------------------------- one run

def run_once(name, scn, relay_name, relay_cmd, url_tpl, args, tools, outdir, port):
    players = args.players if args.players is not None else scn.get("players", 1)
    stalled = args.stalled if args.stalled is not None else scn.get("stalled", 0)
    ngroups = args.groups if args.groups is not None else scn.get("groups", 1)
    rate = args.rate if args.rate is not None else scn.get("rate", 100 * MBIT)
    query = args.query if args.query is not None else scn.get("query", "")
    size = args.size
    quick = args.quick
    duration = args.duration if args.duration else (1.5 if quick else 10.0)
    warmup = 0.3 if quick else 0.5
    settle = 0.25 if quick else 0.5
    grace = args.grace if args.grace is not None else (0.5 if quick else 1.0)
    gap_us = args.connect_gap_us
    threads = args.threads or min(4, max(1, players))

    groups = [("239.10.0.%d" % (i + 1), 5000 + i) for i in range(ngroups)]
    values = {"port": port, "query": query}
    cmd = fill(relay_cmd, values)
    tag = "%s.%s" % (name, relay_name)
    relay_log = open(os.path.join(outdir, tag + ".relay.log"), "w")
    log("bench: %s with %s: %d player(s)%s, %d group(s), %s, %.1f s"
        % (name, relay_name, players, " + %d stalled" % stalled if stalled else "", ngroups,
           "max rate" if rate <= 0 else "%g Mbit/s per stream" % (rate / MBIT), duration))

    result = {"scenario": name, "relay": relay_name, "relay_cmd": cmd, "players": players,
              "stalled": stalled, "groups": ngroups, "rate_bps": rate, "size": size, "query": query,
              "duration_s": duration, "nproc": os.cpu_count(), "quick": quick}

    relay = subprocess.Popen(["sh", "-c", "exec " + cmd], stdout=relay_log, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL)
    sender = players_proc = None
    try:
        if not wait_port(port, relay, 10.0):
            result["error"] = "relay did not listen on port %d (exit %s), see %s" % (
                port, relay.poll(), relay_log.name)
            return result
        time.sleep(0.1)

        now = time.monotonic_ns()
        t0 = now + int(0.3e9)
        t1 = t0 + int(warmup * 1e9)
        t2 = t1 + int(duration * 1e9)
        tm = min(t1 + int(settle * 1e9) + (players + stalled) * gap_us * 1000, t1 + (t2 - t1) // 2)
        t3 = t2 + int(grace * 1e9)

        snd_json = os.path.join(outdir, tag + ".sender.json")
        pl_json = os.path.join(outdir, tag + ".players.json")
        for p in (snd_json, pl_json):
            if os.path.exists(p):
                os.unlink(p)
        snd_cmd = [os.path.join(tools, "bench_sender"), "--size", str(size), "--rate", repr(float(rate)),
                   "--start-ns", str(t0), "--stop-ns", str(t2), "--tick-us", str(args.tick_us),
                   "--json", snd_json]
        for i, (g, gp) in enumerate(groups):
            snd_cmd += ["--stream", "%d,%s:%d" % (i, g, gp)]
        pl_cmd = [os.path.join(tools, "bench_players"), "--size", str(size), "--start-ns", str(t1),
                  "--end-ns", str(t3), "--measure-from-ns", str(tm), "--measure-to-ns", str(t2),
                  "--connect-gap-us", str(gap_us), "--threads", str(threads), "--json", pl_json]
        for i in range(players + stalled):
            gi = i % ngroups
            g, gp = groups[gi]
            url = fill(url_tpl, dict(values, group=g, gport=gp))
            pl_cmd += ["--stalled" if i >= players else "--player", "%d@%s" % (gi, url)]
        result["url_example"] = fill(url_tpl, dict(values, group=groups[0][0], gport=groups[0][1]))

        sender = subprocess.Popen(snd_cmd, stdin=subprocess.DEVNULL)
        players_proc = subprocess.Popen(pl_cmd, stdin=subprocess.DEVNULL)

        # Sample the relay's memory every 250 ms; CPU at the window's edges.
        peak_pss = peak_rss = 0
        cpu0 = cpu1 = None
        mem_at_t2 = {}
        aborted = None
        next_sample = time.monotonic_ns()
        while True:
            now = time.monotonic_ns()
            if cpu0 is None and now >= tm:
                cpu0 = cpu_seconds(proc_tree(relay.pid))
                machine0 = machine_cpu()
            if cpu1 is None and now >= t2:
                tree = proc_tree(relay.pid)
                cpu1 = cpu_seconds(tree)
                machine1 = machine_cpu()
                result["loadavg_1min"] = loadavg()
                mem_at_t2 = {"vmhwm_kb": status_kb(tree, "VmHWM"), "pss_kb": pss_kb(tree),
                             "rss_kb": status_kb(tree, "VmRSS")}
            if now >= next_sample:
                tree = proc_tree(relay.pid)
                pss = pss_kb(tree)
                rss = status_kb(tree, "VmRSS")
                peak_pss = max(peak_pss, pss)
                peak_rss = max(peak_rss, rss)
                if rss > args.max_rss_mb * 1024 and not aborted:
                    aborted = "relay resident memory passed %d MB: run cut short" % args.max_rss_mb
                    log("bench: " + aborted)
                    relay.kill()
                next_sample = now + int(0.25e9)
            if now >= t3 and players_proc.poll() is not None and sender.poll() is not None:
                break
            if now >= t3 + int(15e9):
                result["error"] = "sender or players did not finish"
                break
            if relay.poll() is not None and not aborted and "relay_exit" not in result:
                result["relay_exit"] = relay.returncode
            wake = min(x for x in (next_sample, tm if cpu0 is None else None, t2 if cpu1 is None else None, t3)
                       if x is not None)
            sleep_until_ns(max(wake, time.monotonic_ns() + int(5e6)) if now >= t3 else wake)

        # VmHWM only grows: read at the end it covers the whole run.
        if relay.poll() is None:
            mem_at_t2["vmhwm_kb"] = status_kb(proc_tree(relay.pid), "VmHWM")
        if aborted:
            result["aborted"] = aborted
        with open(snd_json) as f:
            snd = json.load(f)
        with open(pl_json) as f:
            pl = json.load(f)
    except (OSError, ValueError) as e:
        result.setdefault("error", "run failed: %s" % e)
        return result
    finally:
        for p in (players_proc, sender):
            stop(p)
        stop(relay)
        relay_log.close()

    readers = [p for p in pl["players"] if not p["stalled"]]
    window_s = (t2 - tm) / 1e9
    delivered = sum(p["window_bytes"] for p in readers)
    received = sum(p["rx_window_bytes"] for p in readers)
    sent = {s["id"]: s["sent"] for s in snd["streams"]}
    tail = sum(sent[p["stream"]] - 1 - p["last_seq"] for p in readers if p["last_seq"] is not None)
    ttfb = [p["first_byte_ms"] for p in readers if p["first_byte_ms"] is not None]
    offered_Bps = snd["rate_achieved_per_stream_bps"] / 8.0 * len(readers)
    cpu = (cpu1 - cpu0) if (cpu0 is not None and cpu1 is not None) else None
    if cpu is not None:
        # Everything busy on the machine during the window, this run included:
        # far above relay + sender + players means others were competing.
        result["machine_busy_cores"] = round(
            (machine1[0] - machine0[0]) / max(1, machine1[1] - machine0[1]) * os.cpu_count(), 2)
    result.update({
        "window_s": round(window_s, 3),
        "delivered_bytes": delivered,
        "delivered_MBps": round(delivered / window_s / 1e6, 3),
        "delivered_Mbitps": round(delivered * 8 / window_s / 1e6, 2),
        "received_in_window_MBps": round(received / window_s / 1e6, 3),
        "offered_MBps": round(offered_Bps / 1e6, 3),
        "delivered_ratio": round(delivered / window_s / offered_Bps, 4) if offered_Bps else None,
        "datagrams_received": sum(p["datagrams"] for p in readers),
        "lost": sum(p["lost"] for p in readers),
        "tail_undelivered": tail,
        "dups": sum(p["dups"] for p in readers),
        "misaligned": sum(p["misaligned"] for p in readers),
        "foreign": sum(p["foreign"] for p in readers),
        "players_without_data": sum(1 for p in readers if not p["datagrams"]),
        "players_closed_early": sum(1 for p in readers if p["closed_early"]),
        "stalled_closed_early": sum(1 for p in pl["players"] if p["stalled"] and p["closed_early"]),
        "player_errors": sorted(set(p["error"] for p in pl["players"] if p["error"])),
        "latency_ms": pl["latency_ms"],
        "first_byte_ms": {"median": quantile(ttfb, 0.5), "max": max(ttfb) if ttfb else None,
                          "count": len(ttfb)},
        "relay_cpu_s": round(cpu, 3) if cpu is not None else None,
        "relay_cpu_cores": round(cpu / window_s, 3) if cpu is not None else None,
        "relay_cpu_s_per_GB": round(cpu / (delivered / 1e9), 3) if cpu is not None and delivered else None,
        "relay_vmhwm_MB": round(mem_at_t2.get("vmhwm_kb", 0) / 1024, 1),
        "relay_pss_MB": round(mem_at_t2.get("pss_kb", 0) / 1024, 1),
        "relay_pss_peak_MB": round(peak_pss / 1024, 1),
        "relay_rss_peak_MB": round(peak_rss / 1024, 1),
        "sender": {k: snd[k] for k in ("rate_achieved_per_stream_bps", "datagrams", "late_ticks", "max_lag_us",
                                       "send_retries", "cpu_s")},
        "players_cpu_s": pl["cpu_s"],
    })
    with open(os.path.join(outdir, tag + ".json"), "w") as f:
        json.dump(result, f, indent=1)
    return result


# ---------------------------------------------------------------- report

def fmt(v, pattern="%.2f"):
    return "-" if v is None else pattern % v


def print_result(r):
    head = "== %s / %s" % (r["scenario"], r["relay"])
    if "error" in r:
        print("%s: ERROR %s" % (head, r["error"]), flush=True)
        return
    lat = r["latency_ms"]
    s = r["sender"]
    print(head, flush=True)
    print("   delivered   %s MB/s (%s Mbit/s) = %s of offered %s MB/s, over %s s"
          % (fmt(r["delivered_MBps"]), fmt(r["delivered_Mbitps"], "%.1f"),
             fmt(100 * r["delivered_ratio"] if r["delivered_ratio"] is not None else None, "%.1f%%"),
             fmt(r["offered_MBps"]), r["window_s"]))
    print("   datagrams   %d received, %d lost, %d undelivered at end, %d dup/reordered, %d misaligned, "
          "%d foreign" % (r["datagrams_received"], r["lost"], r["tail_undelivered"], r["dups"],
                          r["misaligned"], r["foreign"]))
    print("   relay CPU   %s s (%s cores), %s s per GB delivered"
          % (fmt(r["relay_cpu_s"], "%.3f"), fmt(r["relay_cpu_cores"]), fmt(r["relay_cpu_s_per_GB"], "%.3f")))
    print("   relay mem   VmHWM %s MB, Pss %s MB (peak %s MB)"
          % (fmt(r["relay_vmhwm_MB"], "%.1f"), fmt(r["relay_pss_MB"], "%.1f"), fmt(r["relay_pss_peak_MB"], "%.1f")))
    print("   latency     median %s ms, p99 %s ms, max %s ms (%d samples)"
          % (fmt(lat["median"], "%.3f"), fmt(lat["p99"], "%.3f"), fmt(lat["max"], "%.3f"), lat["count"]))
    fb = r["first_byte_ms"]
    print("   first byte  median %s ms, max %s ms after connect (%d of %d players)"
          % (fmt(fb["median"], "%.1f"), fmt(fb["max"], "%.1f"), fb["count"], r["players"]))
    notes = []
    if r["players_without_data"]:
        notes.append("%d player(s) got no data" % r["players_without_data"])
    if r["players_closed_early"]:
        notes.append("%d reading player(s) closed early" % r["players_closed_early"])
    if r["stalled"]:
        notes.append("%d of %d stalled player(s) closed by the relay" % (r["stalled_closed_early"], r["stalled"]))
    if r["player_errors"]:
        notes.append("errors: " + "; ".join(r["player_errors"]))
    if r.get("aborted"):
        notes.append(r["aborted"])
    if r.get("relay_exit") is not None:
        notes.append("relay exited during the run with %s (see %s.%s.relay.log)"
                     % (r["relay_exit"], r["scenario"], r["relay"]))
    if r["relay"].startswith("floor") and r["query"]:
        notes.append("the floor relay ignores %s" % r["query"])
    notes.append("sender %.1f Mbit/s per stream, max tick lag %d us, sender CPU %.2f s, players CPU %.2f s"
                 % (s["rate_achieved_per_stream_bps"] / MBIT, s["max_lag_us"], s["cpu_s"], r["players_cpu_s"]))
    if r.get("machine_busy_cores") is not None:
        notes.append("machine busy %.2f of %d cores during the window, load average %.2f"
                     % (r["machine_busy_cores"], r["nproc"], r.get("loadavg_1min", 0)))
    for n in notes:
        print("   note        " + n)
    sys.stdout.flush()


def print_table(results):
    cols = ["scenario", "relay", "Mbit/s", "deliv%", "lost", "tail", "misal", "cpu s/GB", "cores",
            "HWM MB", "Pss MB", "lat med", "lat p99", "lat max", "1st byte", "busy"]
    rows = []
    for r in results:
        if "error" in r:
            rows.append([r["scenario"], r["relay"], "ERROR"] + [""] * (len(cols) - 3))
            continue
        rows.append([r["scenario"], r["relay"], fmt(r["delivered_Mbitps"], "%.1f"),
                     fmt(100 * r["delivered_ratio"] if r["delivered_ratio"] is not None else None, "%.1f"),
                     str(r["lost"]), str(r["tail_undelivered"]), str(r["misaligned"]),
                     fmt(r["relay_cpu_s_per_GB"], "%.3f"), fmt(r["relay_cpu_cores"]),
                     fmt(r["relay_vmhwm_MB"], "%.1f"), fmt(r["relay_pss_peak_MB"], "%.1f"),
                     fmt(r["latency_ms"]["median"], "%.3f"), fmt(r["latency_ms"]["p99"], "%.3f"),
                     fmt(r["latency_ms"]["max"], "%.1f"), fmt(r["first_byte_ms"]["median"], "%.1f"),
                     fmt(r.get("machine_busy_cores"), "%.1f")])
    widths = [max(len(c), *(len(row[i]) for row in rows)) for i, c in enumerate(cols)]
    line = lambda cells: "  ".join(c.rjust(w) if i > 1 else c.ljust(w) for i, (c, w) in enumerate(zip(cells, widths)))
    print()
    print("nproc %d; latency and first byte in ms; Pss is the peak sampled every 250 ms; busy = cores in use "
          "on the whole machine during the window" % os.cpu_count())
    print(line(cols))
    for row in rows:
        print(line(row))
    sys.stdout.flush()


def print_medians(results, relays):
    """Per scenario and relay, the median of each round's figures; and for
    each relay after the first, the median of its per-round ratio to the
    first relay (the pair of one round ran back to back)."""
    keys = [("cpu s/GB", lambda r: r["relay_cpu_s_per_GB"]), ("lat p99", lambda r: r["latency_ms"]["p99"]),
            ("1st byte", lambda r: r["first_byte_ms"]["median"]), ("HWM MB", lambda r: r["relay_vmhwm_MB"]),
            ("lost", lambda r: r["lost"])]
    ok = [r for r in results if "error" not in r]
    print()
    print("medians over rounds; x = median of the per-round ratio to %s" % relays[0])
    print("%-12s %-14s %6s  %10s %8s  %10s %8s  %10s %8s  %8s  %8s" % (
        "scenario", "relay", "rounds", "cpu s/GB", "x", "lat p99", "x", "1st byte", "x", "HWM MB", "lost"))
    for scen in dict.fromkeys(r["scenario"] for r in ok):
        base = {r["round"]: r for r in ok if r["scenario"] == scen and r["relay"] == relays[0]}
        for relay in relays:
            runs = [r for r in ok if r["scenario"] == scen and r["relay"] == relay]
            if not runs:
                continue
            cells = []
            for name, get in keys:
                vals = [get(r) for r in runs if get(r) is not None]
                med = statistics.median(vals) if vals else None
                cells.append(med)
                if name in ("HWM MB", "lost"):
                    continue
                ratios = [get(r) / get(base[r["round"]]) for r in runs
                          if r["round"] in base and get(r) is not None and get(base[r["round"]])]
                cells.append(statistics.median(ratios) if ratios and relay != relays[0] else None)
            print("%-12s %-14s %6d  %10s %8s  %10s %8s  %10s %8s  %8s  %8s" % (
                scen, relay, len(runs), fmt(cells[0], "%.3f"), fmt(cells[1], "%.2f"), fmt(cells[2], "%.3f"),
                fmt(cells[3], "%.2f"), fmt(cells[4], "%.2f"), fmt(cells[5], "%.2f"), fmt(cells[6], "%.1f"),
                fmt(cells[7], "%d")))
    sys.stdout.flush()


# ---------------------------------------------------------------- main

def parse_args(argv):
    ap = argparse.ArgumentParser(prog="bench/run.sh", description="Relay benchmark scenarios.")
    ap.add_argument("scenario", help="a scenario name, 'all', or 'list'")
    ap.add_argument("--relay", default="both",
                    help="module, floor, floor-shared, floor-nodelay, both (module and floor), all-relays, or custom "
                         "(with --relay-cmd); a comma list also works")
    ap.add_argument("--relay-cmd", help="command that starts the relay; {port} and {quorvel} are filled in")
    ap.add_argument("--url", default=DEFAULT_URL,
                    help="URL template; {port} {group} {gport} {query} are filled in (default %(default)s)")
    ap.add_argument("--build", default=os.environ.get("QUORVEL_BUILD", os.path.join(REPO, "build")),
                    help="build directory holding quorvel (default $QUORVEL_BUILD or <repo>/build)")
    ap.add_argument("--tools", help="directory with bench_sender, bench_players, bench_floor")
    ap.add_argument("--out", help="directory for JSON results and relay logs (default <build>/bench-results)")
    ap.add_argument("--duration", type=float, help="seconds of streaming per run (default 10, quick 1.5)")
    ap.add_argument("--quick", action="store_true", help="short smoke-test runs")
    ap.add_argument("--players", type=int, help="override: reading players")
    ap.add_argument("--stalled", type=int, help="override: players that stop reading")
    ap.add_argument("--groups", type=int, help="override: groups (players are spread over them)")
    ap.add_argument("--rate", type=float, help="override: payload bits/s per stream, 0 = as fast as possible")
    ap.add_argument("--query", help="override: URL argument text, e.g. '?prebuffering=1000'")
    ap.add_argument("--size", type=int, default=1316, help="datagram size in bytes (default 1316)")
    ap.add_argument("--port", type=int, default=8800, help="relay TCP port inside the namespace (the first run's; each run adds 1)")
    ap.add_argument("--threads", type=int, help="player threads (default min(4, players))")
    ap.add_argument("--tick-us", type=int, default=200, help="sender pacing tick in microseconds (default 200)")
    ap.add_argument("--connect-gap-us", type=int, default=1000,
                    help="time between two players' connects (default 1000)")
    ap.add_argument("--grace", type=float,
                    help="seconds the players keep reading after the sender stops (default 1, quick 0.5)")
    ap.add_argument("--repeat", type=int, default=1,
                    help="runs of each scenario and relay, the relays' order turned by one each round; "
                         "medians and paired ratios to the first relay are printed at the end (default 1)")
    ap.add_argument("--max-rss-mb", type=int, default=8192,
                    help="kill the relay and cut the run short past this resident size (default 8192)")
    return ap.parse_args(argv)


def main():
    argv = sys.argv[1:]
    args = parse_args(argv)
    if args.scenario == "list":
        for k, (d, _) in SCENARIOS.items():
            print("%-12s %s" % (k, d))
        return 0
    names = list(SCENARIOS) if args.scenario == "all" else args.scenario.split(",")
    for n in names:
        if n not in SCENARIOS:
            sys.exit("bench: unknown scenario %s (try: list)" % n)
    relays = {"both": ["module", "floor"], "all-relays": ["module", "floor", "floor-shared", "floor-nodelay"]}.get(
        args.relay, args.relay.split(","))
    if args.relay_cmd and args.relay in ("both", "all-relays"):
        relays = ["custom"]
    for r in relays:
        if r not in RELAYS and r != "custom":
            sys.exit("bench: unknown relay %s" % r)
        if r == "custom" and not args.relay_cmd:
            sys.exit("bench: --relay custom needs --relay-cmd")

    if os.environ.get(NS_MARK) != "1":
        if not find_tools(args):
            out = os.path.join(args.build, "bench-only")
            log("bench: building the tools in %s" % out)
            r = subprocess.run(["bash", os.path.join(HERE, "build.sh"), out])
            if r.returncode:
                return r.returncode
            args.tools = out
            argv = argv + ["--tools", out]
        duration = args.duration if args.duration else (1.5 if args.quick else 10.0)
        limit = 30 + max(1, args.repeat) * len(names) * len(relays) * (duration + 30)
        return enter_namespace(argv, limit)

    check_namespace()
    tools = find_tools(args)
    if not tools:
        sys.exit("bench: tools not found; run bench/build.sh")
    outdir = args.out or os.path.join(args.build, "bench-results")
    os.makedirs(outdir, exist_ok=True)

    relay_cmds = {}
    for r in relays:
        if r == "custom" or (args.relay_cmd and len(relays) == 1):
            relay_cmds[r] = args.relay_cmd
            continue
        cmd = RELAYS[r]
        if "{quorvel}" in cmd:
            q = find_quorvel(args.build)
            if not q:
                log("bench: no quorvel in %s: skipping the module (build it, or give --build)" % args.build)
                continue
            cmd = cmd.replace("{quorvel}", shlex.quote(q))
        relay_cmds[r] = cmd.replace("{tools}", shlex.quote(tools))
    if args.relay_cmd:
        for r in relay_cmds:
            relay_cmds[r] = relay_cmds[r].replace("{quorvel}", shlex.quote(find_quorvel(args.build) or "quorvel"))

    if not relay_cmds:
        sys.exit("bench: no relay to run")
    results = []
    order = list(relay_cmds.items())
    for n in names:
        for k in range(max(1, args.repeat)):
            # Each round starts with the next relay: a relay run first or
            # second in a call is not always the same one.
            for r, cmd in order[k % len(order):] + order[:k % len(order)]:
                # A port of its own per run: nothing of the previous run's
                # connections can stand in the way of the next relay's listener.
                port = args.port + len(results)
                res = run_once(n, SCENARIOS[n][1], r, cmd, args.url, args, tools, outdir, port)
                res["round"] = k
                print_result(res)
                results.append(res)
    if len(results) > 1:
        print_table(results)
    if args.repeat > 1:
        print_medians(results, [r for r, _ in order])
    with open(os.path.join(outdir, "last-run.json"), "w") as f:
        json.dump(results, f, indent=1)
    print("results: %s" % outdir)
    return 1 if any("error" in r for r in results) else 0


if __name__ == "__main__":
    sys.exit(main())
