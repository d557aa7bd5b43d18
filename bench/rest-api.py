#!/usr/bin/env python3
"""Helpers of bench/rest-api.sh (python3 standard library only).

  poll    asks the ring buffer status (GET /api/status/buffer) every interval until the done
          file exists, and reads the replay's file position beside it; one line per answer: wall
          time, "Used size" (or -), answer time in ms, the line the replay is at (or -)
  report  the figures of the run from the marks of the script, the counter of
          bench/store-forward.py, the poll and the wrk output
"""
import argparse
import json
import os
import sys
import time
import urllib.request

from benchlib import ReplayPosition

RATE_TOLERANCE = 0.02
DELAY_TOLERANCE = 1.0
GOAL_REQUESTS = 2000.0


# ---- poll --------------------------------------------------------------------------------------

def used_size(node):
    """The "Used size" members anywhere in the buffer document (one per source)."""
    found = []
    if isinstance(node, dict):
        for key, value in node.items():
            if key == "Used size":
                found.append(int(value))
            else:
                found.extend(used_size(value))
    elif isinstance(node, list):
        for value in node:
            found.extend(used_size(value))
    return found


def cmd_poll(args):
    replay = ReplayPosition(args.pid, args.replay_path, args.header_bytes, args.line_bytes)
    with open(args.output, "w") as out:
        while not os.path.exists(args.done_file):
            began = time.time()
            line = replay.line()
            text = "-"
            try:
                with urllib.request.urlopen(args.url, timeout=5) as answer:
                    sizes = used_size(json.loads(answer.read()))
                text = str(sum(sizes)) if sizes else "-"
            except Exception as error:  # the service may be busy or stopping: one gap
                print("poll: %s" % error, file=sys.stderr)
            took = time.time() - began
            out.write("%.6f %s %.3f %s\n" % (began, text, took * 1000,
                                             "-" if line is None else line))
            out.flush()
            time.sleep(max(0.0, args.interval - took))


# ---- report ------------------------------------------------------------------------------------

def read_marks(path):
    marks = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if parts:
                marks[parts[0]] = [None if p == "-" else int(p) for p in parts[1:]]
    return marks


def read_wrk(path):
    text = open(path).read()
    result = None
    for line in text.splitlines():
        if line.startswith("RESULT "):
            result = json.loads(line[len("RESULT "):])
    return result, text


def cmd_report(args):
    marks = read_marks(args.marks)
    received = json.load(open(args.summary))
    recording = json.load(open(args.recording))
    rows = []
    with open(args.rows) as f:
        for line in f:
            a, n, mx, d, p = line.split()
            rows.append((float(a), int(n), int(mx), int(d), int(p)))
    polls = []
    positions = []  # (wall time, line the replay is at)
    with open(args.buffer) as f:
        for line in f:
            t, size, took, at = line.split()
            polls.append((float(t), None if size == "-" else int(size), float(took)))
            if at != "-":
                positions.append((float(t), int(at)))
    wrk, wrk_text = read_wrk(args.wrk)
    channels = recording["channels"]

    # Missing lines: the counter keeps the first ranges; the highest line received tells
    # whether a phase was received to its end.
    missing = received["missingRanges"]

    def missing_between(first, last):  # lines first .. last-1
        count = 0
        for a, b in missing:
            lo, hi = max(a, first), min(b, last - 1)
            if hi >= lo:
                count += hi - lo + 1
        return count

    # Delay of a message: its arrival less the time the replay got to its newest line (from the
    # file positions polled, interpolated), the quickest message of the quiet phase being 0. The
    # replay's own pace does not count in it.
    def read_at(line):
        for (t0, l0), (t1, l1) in zip(positions, positions[1:]):
            if l0 < line <= l1:
                return t0 + (t1 - t0) * (line - l0) / (l1 - l0)
        return None

    def lag(row):
        at = read_at(row[2])
        return None if at is None else row[0] - at

    def rows_in(t0, t1):
        return [r for r in rows if t0 <= r[0] < t1]

    quiet_rows = rows_in(marks["quiet_start"][0] / 1e6, marks["quiet_end"][0] / 1e6)
    base_lag = min((x for x in map(lag, quiet_rows) if x is not None), default=None)

    def phase(first, last):
        t0, c0, l0 = marks[first]
        t1, c1, l1 = marks[last]
        seconds = (t1 - t0) / 1e6
        result = {"seconds": round(seconds, 3),
                  "cpuPercent": round((c1 - c0) / args.clk_tck / seconds * 100, 1)}
        if l0 is not None and l1 is not None:
            replayed = l1 - l0
            result.update({
                "linesReplayed": replayed,
                "linesPerSecond": round(replayed / seconds, 2),
                "samplesMissing": missing_between(l0, l1),
                "receivedToTheEnd": received["maxIndex"] >= l1 - 1,
            })
            result["samplesReceived"] = replayed - result["samplesMissing"]
        lags = ([x - base_lag for x in map(lag, rows_in(t0 / 1e6, t1 / 1e6)) if x is not None]
                if base_lag is not None else [])
        result["messages"] = len(lags)
        lags.sort()
        result["delaySeconds"] = ({"median": round(lags[len(lags) // 2], 3),
                                   "p90": round(lags[len(lags) * 9 // 10], 3),
                                   "max": round(lags[-1], 3)} if lags else None)
        sizes = [s for t, s, _ in polls if t0 / 1e6 <= t < t1 / 1e6 and s is not None]
        took = [ms for t, s, ms in polls if t0 / 1e6 <= t < t1 / 1e6 and s is not None]
        result["ringBuffer"] = ({"polls": len(sizes), "usedMax": max(sizes),
                                 "usedMean": round(sum(sizes) / len(sizes), 2),
                                 "pollMillisMax": round(max(took), 1)} if sizes else None)
        result["pollGaps"] = len([1 for t, s, _ in polls if t0 / 1e6 <= t < t1 / 1e6 and s is None])
        return result

    quiet = phase("quiet_start", "quiet_end")
    load = phase("load_start", "load_end")

    http = None
    if wrk:
        seconds = wrk["durationMicros"] / 1e6
        failed = sum(wrk["errors"].values())
        http = {"requests": wrk["requests"], "seconds": round(seconds, 3),
                "requestsPerSecond": round(wrk["requests"] / seconds, 1),
                "latencyMillis": {k: round(v / 1000.0, 3) for k, v in wrk["latencyMicros"].items()},
                "errors": wrk["errors"], "failed": failed,
                "bytesPerRequest": round(wrk["bytes"] / wrk["requests"], 1) if wrk["requests"] else None}

    def delay_of(p, key):
        return p["delaySeconds"][key] if p.get("delaySeconds") else None

    goals = {
        "atLeast2000RequestsPerSecond": bool(http and http["requestsPerSecond"] >= GOAL_REQUESTS),
        "noFailedRequest": bool(http and http["failed"] == 0),
        "noSampleMissing": (quiet.get("samplesMissing") == 0 and load.get("samplesMissing") == 0
                            and received["missingInRange"] == 0 and bool(load.get("receivedToTheEnd"))),
        "replayRateUnchanged": (quiet.get("linesPerSecond") is not None
                                and load.get("linesPerSecond") is not None
                                and abs(load["linesPerSecond"] - quiet["linesPerSecond"])
                                <= RATE_TOLERANCE * quiet["linesPerSecond"]),
        "notDelayed": (delay_of(quiet, "max") is not None and delay_of(load, "max") is not None
                       and delay_of(load, "max") <= delay_of(quiet, "max") + DELAY_TOLERANCE),
    }

    def f(value, digits=2):
        if value is None:
            return "n/a"
        if isinstance(value, bool):
            return "yes" if value else "NO"
        if isinstance(value, float):
            return "%.*f" % (digits, value)
        return str(value)

    def ring(p, key):
        return f(p["ringBuffer"][key]) if p.get("ringBuffer") else "n/a"

    print()
    print("REST API under load: one FILEIMPORT source, %d channels at %d lines/s, %d s per phase;"
          " wrk -t %d -c %d on GET /api/status/RuntimeTests and GET /api/getSamplesContent by turns"
          % (channels, args.rate, args.seconds, args.threads, args.connections))
    header = ("phase", "seconds", "lines/s", "replayed", "received", "missing", "delay med s",
              "delay max s", "ring used max", "ring used mean", "vantrel CPU %")
    table = [header]
    for name, p in (("1 quiet", quiet), ("2 load", load)):
        table.append((name, f(p["seconds"], 1), f(p.get("linesPerSecond")), f(p.get("linesReplayed")),
                      f(p.get("samplesReceived")), f(p.get("samplesMissing")),
                      f(delay_of(p, "median"), 3), f(delay_of(p, "max"), 3),
                      ring(p, "usedMax"), ring(p, "usedMean"), f(p["cpuPercent"], 1)))
    widths = [max(len(r[i]) for r in table) for i in range(len(header))]
    for i, r in enumerate(table):
        print("  " + "  ".join(c.ljust(widths[j]) for j, c in enumerate(r)).rstrip())
        if i == 0:
            print("  " + "  ".join("-" * w for w in widths))
    print()
    if http:
        lat = http["latencyMillis"]
        print("  HTTP: %d requests in %.1f s = %.0f requests/s; latency ms: mean %.3f, p50 %.3f,"
              " p90 %.3f, p99 %.3f, p99.9 %.3f, max %.3f; %s bytes a response on average;"
              " failed %d %s" % (http["requests"], http["seconds"], http["requestsPerSecond"],
                                 lat["mean"], lat["p50"], lat["p90"], lat["p99"], lat["p999"],
                                 lat["max"], f(http["bytesPerRequest"], 0), http["failed"],
                                 json.dumps(http["errors"])))
    else:
        print("  HTTP: no result from wrk:")
        print(wrk_text)
    print("  received overall: %d distinct samples up to line %d, %d missing below it, %d duplicates,"
          " samples per message %s" % (received["distinct"], received["maxIndex"],
                                       received["missingInRange"], received["duplicates"],
                                       json.dumps(received["packetSizes"])))
    if missing:
        print("  missing lines (first ranges): %s" % missing)
    print("  (lines/s from the file position, up to %d lines ahead of the line read; delay: arrival"
          " less the time the replay got to the newest line of the message, relative to the"
          " quickest message of the quiet phase)"
          % -(-8192 // recording["lineBytes"]))
    gaps = quiet["pollGaps"] + load["pollGaps"]
    if gaps:
        print("  note: %d ring buffer polls got no answer" % gaps)
    try:
        print("  standard output of vantrel: %.1f MiB (a line per status request)"
              % (os.path.getsize(args.stdout_file) / 1048576.0))
    except OSError:
        pass
    print()
    print("Goals:")
    print("  >= %d requests/s:                   %s (%s)" % (
        GOAL_REQUESTS, f(goals["atLeast2000RequestsPerSecond"]),
        f(http["requestsPerSecond"], 0) if http else "n/a"))
    print("  no failed request:                    %s" % f(goals["noFailedRequest"]))
    print("  no sample missing:                    %s" % f(goals["noSampleMissing"]))
    print("  replay rate under load within %d %%:   %s (%s vs %s lines/s)" % (
        RATE_TOLERANCE * 100, f(goals["replayRateUnchanged"]), f(load.get("linesPerSecond")),
        f(quiet.get("linesPerSecond"))))
    print("  delay under load at most +%.0f s:       %s (max %s vs %s s)" % (
        DELAY_TOLERANCE, f(goals["notDelayed"]), f(delay_of(load, "max"), 3),
        f(delay_of(quiet, "max"), 3)))
    after = os.getloadavg()[0]
    print("load average (1 min) %.2f before, %.2f after" % (args.load_before, after))
    print()
    summary = {"seconds": args.seconds, "channels": channels, "rate": args.rate,
               "threads": args.threads, "connections": args.connections, "http": http,
               "quiet": quiet, "load": load,
               "received": {k: received[k] for k in ("distinct", "maxIndex", "missingInRange",
                                                      "duplicates", "packetSizes")},
               "goals": goals, "loadAverage": [args.load_before, after]}
    print(json.dumps(summary, separators=(",", ":")))
    return 0 if all(goals.values()) else 3


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)

    p = sub.add_parser("poll")
    p.add_argument("--url", required=True)
    p.add_argument("--output", required=True)
    p.add_argument("--done-file", required=True)
    p.add_argument("--interval", type=float, default=0.25)
    p.add_argument("--pid", type=int, required=True)
    p.add_argument("--replay-path", required=True)
    p.add_argument("--header-bytes", type=int, required=True)
    p.add_argument("--line-bytes", type=int, required=True)

    p = sub.add_parser("report")
    p.add_argument("--marks", required=True)
    p.add_argument("--summary", required=True)
    p.add_argument("--rows", required=True)
    p.add_argument("--recording", required=True)
    p.add_argument("--buffer", required=True)
    p.add_argument("--wrk", required=True)
    p.add_argument("--seconds", type=int, required=True)
    p.add_argument("--rate", type=int, required=True)
    p.add_argument("--clk-tck", type=int, required=True)
    p.add_argument("--load-before", type=float, required=True)
    p.add_argument("--threads", type=int, required=True)
    p.add_argument("--connections", type=int, required=True)
    p.add_argument("--stdout-file", required=True)

    args = parser.parse_args()
    if args.command == "poll":
        cmd_poll(args)
    else:
        sys.exit(cmd_report(args))


if __name__ == "__main__":
    main()
