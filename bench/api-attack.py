#!/usr/bin/env python3
"""Helpers of bench/api-attack.sh (python3 standard library only).

  slow     holds `idle` connections that send nothing and `trickle` connections that send one
           byte of a head without end per second; a connection the server closes is opened
           again. Writes the ready file once all are open and runs until the done file exists;
           prints how many connections the server closed meanwhile.
  attack   one attack without a login against the API, with the service's memory around it:
           VmRSS before, the peak (VmHWM, reset through /proc/<pid>/clear_refs first) after.
           Prints one JSON line: status of the answer, bytes sent, whether the server closed
           early, resident and peak kB.
  latency  p50 / p99 / max of the answered probes of a file of curl results (one per line:
           http_code and time_total in seconds; a code other than 200 is a failed probe) as one
           JSON line
  report   the table of the run from the JSON lines of the script
"""
import argparse
import json
import os
import select
import socket
import sys
import time
import zlib

KIB = 1024
MIB = 1024 * KIB


# ---- slow ------------------------------------------------------------------------------------

SLOW_HEAD = b"GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "


def open_connection(port):
    s = socket.socket()
    s.setblocking(False)
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    except OSError:
        pass
    return s


def closed_by_server(s):
    try:
        readable, _, _ = select.select([s], [], [], 0)
        if not readable:
            return False
        return s.recv(65536) == b""
    except (BlockingIOError, InterruptedError):
        return False
    except OSError:
        return True


def cmd_slow(args):
    idle = [open_connection(args.port) for _ in range(args.idle)]
    trickle = [[open_connection(args.port), 0] for _ in range(args.trickle)]
    reopened = 0
    with open(args.ready_file, "w") as f:
        f.write("ready\n")
    while not os.path.exists(args.done_file):
        began = time.monotonic()
        for i, s in enumerate(idle):
            if closed_by_server(s):
                s.close()
                idle[i] = open_connection(args.port)
                reopened += 1
        for entry in trickle:
            s, sent = entry
            byte = SLOW_HEAD[sent:sent + 1] or b"a"
            try:
                if closed_by_server(s) or s.send(byte) != 1:
                    raise OSError("closed")
                entry[1] = sent + 1
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                s.close()
                entry[0] = open_connection(args.port)
                entry[1] = 0
                reopened += 1
        time.sleep(max(0.0, 1.0 - (time.monotonic() - began)))
    for s in idle + [entry[0] for entry in trickle]:
        s.close()
    print(json.dumps({"closedByServer": reopened}))


# ---- attack ----------------------------------------------------------------------------------

LOGIN_HEAD = (b"POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              b"Content-Type: application/json\r\n")
VERSION_HEAD = b"GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n"


def gzip_of_zeros(size):
    compressor = zlib.compressobj(9, zlib.DEFLATED, 16 + 15)
    block = bytes(MIB)
    parts = [compressor.compress(block) for _ in range(size // MIB)]
    parts.append(compressor.flush())
    return b"".join(parts)


def pieces_of(kind):
    """The head and body of an attack, as a generator of byte strings."""
    if kind == "chunked":  # 256 MiB in chunks of 64 KiB
        yield LOGIN_HEAD + b"Transfer-Encoding: chunked\r\n\r\n"
        chunk = b"10000\r\n" + b"a" * (64 * KIB) + b"\r\n"
        for _ in range(256 * MIB // (64 * KIB)):
            yield chunk
        yield b"0\r\n\r\n"
    elif kind == "gzip":  # inflates to 64 MiB
        body = gzip_of_zeros(64 * MIB)
        yield LOGIN_HEAD + b"Content-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % len(body)
        yield body
    elif kind == "json":  # a JSON array of 15 MiB
        piece = b"0," * (MIB // 2)
        yield LOGIN_HEAD + b"Content-Length: %d\r\n\r\n[" % (1 + 15 * len(piece) + 2)
        for _ in range(15):
            yield piece
        yield b"0]"
    elif kind == "headers":  # a million header lines
        yield VERSION_HEAD
        block = b"X-Filler: a\r\n" * 10000
        for _ in range(100):
            yield block
        yield b"\r\n"
    else:
        sys.exit("attack: unknown kind %s" % kind)


def status_kb(pid, name):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return -1


def send_until_answered(port, pieces, deadline):
    """Sends the pieces until the server answers with a whole head or closes the connection."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setblocking(False)
    answer, sent, closed, complete = b"", 0, False, False
    pending = b""
    try:
        while time.monotonic() < deadline:
            if not pending:
                pending = next(pieces, b"")
                if not pending:
                    complete = True
                    break
            readable, writable, _ = select.select([s], [s], [], 0.5)
            if readable:
                data = s.recv(65536)
                if not data:
                    closed = True
                    break
                answer += data
                if b"\r\n\r\n" in answer:
                    break
            if writable:
                n = s.send(pending)
                sent += n
                pending = pending[n:]
        while complete and b"\r\n\r\n" not in answer and time.monotonic() < deadline:
            readable, _, _ = select.select([s], [], [], 0.5)
            if readable:
                data = s.recv(65536)
                if not data:
                    break
                answer += data
    except (BrokenPipeError, ConnectionResetError):
        closed = True
    finally:
        s.close()
    return answer, sent, closed, complete


def cmd_attack(args):
    rss = status_kb(args.pid, "VmRSS")
    with open("/proc/%d/clear_refs" % args.pid, "w") as f:
        f.write("5")  # the peak from here on is the attack's
    began = time.monotonic()
    answer, sent, closed, complete = send_until_answered(args.port, pieces_of(args.kind),
                                                         began + args.timeout)
    seconds = time.monotonic() - began
    time.sleep(0.5)  # what the server still does with the request
    peak = status_kb(args.pid, "VmHWM")
    line = answer.split(b"\r\n", 1)[0].decode("latin-1")
    status = int(line.split()[1]) if line.startswith("HTTP/") and len(line.split()) > 1 else None
    print(json.dumps({"kind": args.kind, "status": status, "bytesSent": sent,
                      "sentEverything": complete, "closedEarly": closed and status is None,
                      "seconds": round(seconds, 3), "idleRssKb": rss, "peakRssKb": peak}))


# ---- latency ---------------------------------------------------------------------------------

def percentile(sorted_values, fraction):
    if not sorted_values:
        return None
    index = min(len(sorted_values) - 1, max(0, int(round(fraction * len(sorted_values))) - 1))
    return sorted_values[index]


def cmd_latency(args):
    times, failed = [], 0
    with open(args.input) as f:
        for text in f:
            fields = text.split()
            if not fields:
                continue
            if fields[0] != "200" or len(fields) < 2:
                failed += 1
                continue
            times.append(float(fields[1]))
    times.sort()
    ms = lambda v: None if v is None else round(v * 1000.0, 2)
    print(json.dumps({"phase": args.phase, "requests": len(times) + failed, "failed": failed,
                      "p50Ms": ms(percentile(times, 0.50)), "p99Ms": ms(percentile(times, 0.99)),
                      "maxMs": ms(times[-1] if times else None)}))


# ---- report ----------------------------------------------------------------------------------

def cmd_report(args):
    rows = [json.loads(line) for line in open(args.results) if line.strip()]
    print("probe latency, GET /api/version (curl time_total):")
    print("  %-34s %8s %8s %9s %9s %9s" % ("phase", "requests", "failed", "p50 ms", "p99 ms",
                                          "max ms"))
    for row in rows:
        if "phase" in row:
            show = lambda v: "-" if v is None else "%.2f" % v
            print("  %-34s %8d %8d %9s %9s %9s" % (row["phase"], row["requests"], row["failed"],
                                                 show(row["p50Ms"]), show(row["p99Ms"]),
                                                 show(row["maxMs"])))
    for row in rows:
        if "closedByServer" in row:
            print("  slow connections closed by the server and opened again: %d"
                  % row["closedByServer"])
        if "messages" in row:
            m = row["messages"]
            rate = lambda count, seconds: count * 60.0 / seconds if seconds > 0 else 0.0
            print("  data messages a minute at the broker: %.1f idle (%d in %.0f s), %.1f under "
                  "the slow connections (%d in %.0f s)"
                  % (rate(m["idle"], m["idleSeconds"]), m["idle"], m["idleSeconds"],
                     rate(m["slow"], m["slowSeconds"]), m["slow"], m["slowSeconds"]))
    print("memory, attacks without a login (peak VmHWM against VmRSS idle before):")
    print("  %-9s %7s %12s %6s %10s %10s %9s %8s" % ("attack", "status", "sent", "all", "idle kB",
                                                     "peak kB", "+MB", "s"))
    for row in rows:
        if "kind" in row:
            print("  %-9s %7s %12d %6s %10d %10d %9.1f %8.2f" % (
                row["kind"], row["status"] if row["status"] is not None else
                ("closed" if row["closedEarly"] else "-"), row["bytesSent"],
                "yes" if row["sentEverything"] else "no", row["idleRssKb"], row["peakRssKb"],
                (row["peakRssKb"] - row["idleRssKb"]) / 1024.0, row["seconds"]))
    print(json.dumps({"results": rows}))


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("slow")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--idle", type=int, default=200)
    p.add_argument("--trickle", type=int, default=20)
    p.add_argument("--ready-file", required=True)
    p.add_argument("--done-file", required=True)
    p.set_defaults(run=cmd_slow)
    p = sub.add_parser("attack")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--pid", type=int, required=True)
    p.add_argument("--kind", choices=["chunked", "gzip", "json", "headers"], required=True)
    p.add_argument("--timeout", type=float, default=120.0)
    p.set_defaults(run=cmd_attack)
    p = sub.add_parser("latency")
    p.add_argument("--input", required=True)
    p.add_argument("--phase", required=True)
    p.set_defaults(run=cmd_latency)
    p = sub.add_parser("report")
    p.add_argument("--results", required=True)
    p.set_defaults(run=cmd_report)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
