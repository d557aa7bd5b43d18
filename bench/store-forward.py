#!/usr/bin/env python3
"""Helpers of bench/store-forward.sh (python3 standard library only).

  recording  writes the recorded file that the FILEIMPORT source replays: fixed-width lines, so
             that a byte position in the file tells the line the replay is at
  settings   writes settings.json from the template: one FILEIMPORT source, the broker's address
  follow     reads what mosquitto_sub writes (-F '%U %l %p': arrival time, payload length,
             payload), counts the distinct sample timestamps as they come and keeps a status line
             up to date for the script; at the end it writes one line per message
  report     the figures of the run from the phase marks of the script and the files of follow
"""
import argparse
import calendar
import json
import os
import re
import sys
import time

from benchlib import recording_cells, recording_header, recording_name

PERIOD_MICROS = 10000  # one line per 10 ms cycle in the recording's time column


# ---- recording -------------------------------------------------------------------------------

def value_text(line, channel):
    # 0.00 .. 999.99, always six characters
    return "%06.2f" % (((line * 31 + channel * 17) % 100000) / 100.0)


def cmd_recording(args):
    start = int(args.start_epoch)
    name = recording_name(start)
    channels = args.channels
    cells = recording_cells
    header = recording_header(channels, time.strftime("%Y-%m-%d", time.gmtime(start)))
    path = os.path.join(args.dir, name)
    line_bytes = None
    with open(path, "w", newline="\n") as f:
        f.write(header)
        for i in range(args.lines):
            # Seconds since the start in the name, two decimals: line i is i * 10 ms.
            line = "%09.2f;" % (i / 100.0) + cells([value_text(i, c) for c in range(channels)])
            if line_bytes is None:
                line_bytes = len(line)
            elif len(line) != line_bytes:
                sys.exit("recording: line %d is %d bytes, not %d" % (i, len(line), line_bytes))
            f.write(line)
    print(json.dumps({"file": name, "headerBytes": len(header.encode()),
                      "lineBytes": line_bytes, "lines": args.lines,
                      "startMicros": start * 1000000, "channels": channels}))


# ---- settings --------------------------------------------------------------------------------

def cmd_settings(args):
    with open(args.template) as f:
        settings = json.load(f)
    mqtt = settings["processing"]["sinks"]["mqttWriter"]
    mqtt["mqttAddress"] = "tcp://127.0.0.1:%d" % args.broker_port
    mqtt["allChannel"] = True
    mqtt["storeDirectory"] = ""  # the default: <devFiles>/store/vantrel/<source>
    if args.store_megabytes is not None:
        mqtt["storeMaxMegabytes"] = args.store_megabytes
    rest = settings["expert"]["restFullService"]
    rest["restServiceIp"] = "127.0.0.1"
    rest["restServicePort"] = args.rest_port
    settings["vantrelSources"] = [{
        "name": args.source,
        "sourceType": "FILEIMPORT",
        "addAxisToChannelName": False,
        "samplingRate": args.rate,
    }]
    with open(args.output, "w") as f:
        json.dump(settings, f, indent=3)
        f.write("\n")


# ---- follow ----------------------------------------------------------------------------------

TIMESTAMP_KEY = b'"timestamp"'


def timestamps_of(payload):
    """The sample timestamps of an all-channel message, without parsing the whole message."""
    at = payload.find(TIMESTAMP_KEY)
    if at < 0:
        return None
    opening = payload.find(b"[", at)
    closing = payload.find(b"]", opening)
    if opening < 0 or closing < 0:
        return None
    text = payload[opening + 1:closing].strip()
    if not text:
        return []
    return [int(float(t)) for t in text.split(b",")]


class Counter:
    def __init__(self, start_micros, capacity):
        self.start = start_micros
        self.seen = bytearray(capacity)
        self.messages = 0
        self.samples = 0
        self.distinct = 0
        self.duplicates = 0
        self.max_index = -1
        self.prefix = 0          # lines 0 .. prefix-1 have all arrived
        self.other = 0           # samples outside the recording's lines (end-of-file marker)
        self.bad_messages = 0
        self.packet_sizes = {}
        self.rows = []           # per message: arrival, samples, max index so far, distinct
        self.probes = []         # arrival times of the script's own messages (bench/ready)

    def add(self, arrival, payload):
        if payload in (b"ready", b"restart"):
            self.probes.append((arrival, payload.decode()))
            return
        stamps = timestamps_of(payload)
        self.messages += 1
        if stamps is None:
            self.bad_messages += 1
            return
        self.packet_sizes[len(stamps)] = self.packet_sizes.get(len(stamps), 0) + 1
        for t in stamps:
            self.samples += 1
            offset = t - self.start
            index = (offset + PERIOD_MICROS // 2) // PERIOD_MICROS
            if offset < 0 or abs(offset - index * PERIOD_MICROS) > 1 or index >= len(self.seen):
                self.other += 1
                continue
            if self.seen[index]:
                self.duplicates += 1
                continue
            self.seen[index] = 1
            self.distinct += 1
            if index > self.max_index:
                self.max_index = index
        while self.prefix < len(self.seen) and self.seen[self.prefix]:
            self.prefix += 1
        self.rows.append((arrival, len(stamps), self.max_index, self.distinct, self.prefix))

    def status(self):
        return "%d %d %d %d %d %d %d %d %d %d" % (
            self.messages, self.samples, self.distinct, self.duplicates, self.max_index,
            self.prefix, self.other, self.bad_messages, len(self.probes), int(time.time() * 1e6))


def write_atomically(path, text):
    temporary = path + ".tmp"
    with open(temporary, "w") as f:
        f.write(text)
    os.replace(temporary, path)


def cmd_follow(args):
    counter = Counter(args.start_micros, args.lines + 1000)
    buffer = b""
    last_status = 0.0
    quiet_since = None
    with open(args.input, "rb") as f:
        while True:
            chunk = f.read(1 << 20)
            if chunk:
                buffer += chunk
                quiet_since = None
                pos = 0
                while True:
                    # "<seconds.nanoseconds> <length> <payload>\n"
                    first = buffer.find(b" ", pos)
                    second = buffer.find(b" ", first + 1) if first >= 0 else -1
                    if second < 0:
                        break
                    try:
                        arrival = float(buffer[pos:first])
                        length = int(buffer[first + 1:second])
                    except ValueError:
                        # Not a message start: skip to the next line.
                        newline = buffer.find(b"\n", pos)
                        if newline < 0:
                            break
                        counter.bad_messages += 1
                        pos = newline + 1
                        continue
                    end = second + 1 + length
                    if end + 1 > len(buffer):
                        break
                    counter.add(arrival, buffer[second + 1:end])
                    pos = end + 1
                buffer = buffer[pos:]
            else:
                if os.path.exists(args.done_file):
                    if quiet_since is None:
                        quiet_since = time.monotonic()
                    elif time.monotonic() - quiet_since > 1.0:
                        break
                time.sleep(0.05)
            now = time.monotonic()
            if now - last_status >= 0.1:
                write_atomically(args.status, counter.status() + "\n")
                last_status = now
    write_atomically(args.status, counter.status() + "\n")
    with open(args.rows, "w") as f:
        for row in counter.rows:
            f.write("%.6f %d %d %d %d\n" % row)
    missing_at = [i for i in range(counter.max_index + 1) if not counter.seen[i]]
    summary = {"messages": counter.messages, "samples": counter.samples,
               "distinct": counter.distinct, "duplicates": counter.duplicates,
               "maxIndex": counter.max_index, "prefix": counter.prefix,
               "otherSamples": counter.other, "badMessages": counter.bad_messages,
               "packetSizes": {str(k): v for k, v in sorted(counter.packet_sizes.items())},
               "missingInRange": len(missing_at), "missingRanges": ranges(missing_at)[:20],
               "probes": counter.probes}
    write_atomically(args.summary, json.dumps(summary) + "\n")


def service_reconnect(path, after_micros):
    """When the service's log says it is connected again, the first time after `after_micros`."""
    pattern = re.compile(r"^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(\d{3})\].*"
                         r"Successfully connected to broker")
    try:
        with open(path, errors="replace") as f:
            for line in f:
                m = pattern.match(line)
                if not m:
                    continue
                seconds = calendar.timegm(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S"))
                micros = seconds * 1000000 + int(m.group(2)) * 1000
                # The log has milliseconds: a line of the same millisecond counts.
                if micros + 1000 >= after_micros:
                    return micros
    except OSError:
        pass
    return None


def ranges(indices):
    out = []
    for i in indices:
        if out and out[-1][1] == i - 1:
            out[-1][1] = i
        else:
            out.append([i, i])
    return out


# ---- report ----------------------------------------------------------------------------------

def cmd_report(args):
    marks = {}
    with open(args.marks) as f:
        for line in f:
            parts = line.split()
            if parts:
                marks[parts[0]] = [float(p) if p not in ("", "-") else None for p in parts[1:]]
    with open(args.summary) as f:
        received = json.loads(f.read())
    with open(args.recording) as f:
        recording = json.loads(f.read())
    rows = []
    with open(args.rows) as f:
        for line in f:
            a, n, mx, d, p = line.split()
            rows.append((float(a), int(n), int(mx), int(d), int(p)))
    clk = args.clk_tck
    channels = recording["channels"]
    seconds = args.seconds

    # A mark: wall micros, cpu ticks, rss KiB, replay line, store bytes, segment files
    def mark(name, field):
        values = marks.get(name)
        if not values:
            return None
        fields = ["micros", "ticks", "rss", "line", "storeBytes", "segments"]
        return values[fields.index(field)] if fields.index(field) < len(values) else None

    def window(first, last, peak_key):
        t0, t1 = mark(first, "micros"), mark(last, "micros")
        c0, c1 = mark(first, "ticks"), mark(last, "ticks")
        l0, l1 = mark(first, "line"), mark(last, "line")
        result = {"seconds": (t1 - t0) / 1e6 if t0 and t1 else None}
        if None not in (c0, c1, l0, l1) and l1 > l0:
            values = (l1 - l0) * channels
            result["cpuSeconds"] = (c1 - c0) / clk
            result["lines"] = int(l1 - l0)
            result["values"] = int(values)
            result["cpuMicrosPerValue"] = (c1 - c0) / clk * 1e6 / values
            result["linesPerSecond"] = (l1 - l0) / result["seconds"] if result["seconds"] else None
        else:
            result["cpuSeconds"] = (c1 - c0) / clk if None not in (c0, c1) else None
            result["cpuMicrosPerValue"] = None
        result["rssKiBAtEnd"] = mark(last, "rss")
        peak = marks.get(peak_key)
        result["rssKiBPeak"] = peak[0] if peak else None
        return result

    up = window("up_start", "up_end", "up_peak")
    outage = window("outage_start", "outage_end", "outage_peak")
    outage["storeBytesAtEnd"] = mark("outage_end", "storeBytes")
    outage["segmentFilesAtEnd"] = mark("outage_end", "segments")
    drain_end_name = "drain_end" if "drain_end" in marks else "drain_timeout"
    drain = window("restart", drain_end_name, "drain_peak")
    after = window(drain_end_name, "stop", "after_peak") if "drain_end" in marks else None

    restart_micros = mark("restart", "micros")
    restart_line = mark("restart", "line")
    store_empty_micros = mark(drain_end_name, "micros") if "drain_end" in marks else None
    seg_gone = marks.get("segments_gone")
    # The drain ends when the subscriber has every line up to the one the replay was at when the
    # broker came back, and the segment files are gone.
    caught_up_at = None
    distinct_at_restart = 0
    for arrival, _, mx, distinct, prefix in rows:
        if arrival * 1e6 <= restart_micros:
            distinct_at_restart = distinct
        if caught_up_at is None and restart_line is not None and mx >= restart_line:
            caught_up_at = arrival * 1e6
    drain_result = {"drained": "drain_end" in marks,
                    "backlogLinesAtRestart": None, "drainSeconds": None,
                    "samplesPerSecond": None, "timesRealTime": None}
    if restart_line is not None:
        drain_result["backlogLinesAtRestart"] = int(restart_line - distinct_at_restart)
    if drain_result["drained"] and caught_up_at is not None:
        end = max(caught_up_at, seg_gone[0] if seg_gone else caught_up_at)
        drain_seconds = (end - restart_micros) / 1e6
        distinct_at_end = distinct_at_restart
        for arrival, _, mx, distinct, prefix in rows:
            if arrival * 1e6 <= end:
                distinct_at_end = distinct
        published = distinct_at_end - distinct_at_restart
        drain_result.update({
            "drainSeconds": drain_seconds,
            "caughtUpSeconds": (caught_up_at - restart_micros) / 1e6,
            "segmentsGoneSeconds": (seg_gone[0] - restart_micros) / 1e6 if seg_gone else None,
            "samplesPublished": published,
            "samplesPerSecond": published / drain_seconds if drain_seconds > 0 else None,
        })
        if drain_result["samplesPerSecond"]:
            drain_result["timesRealTime"] = drain_result["samplesPerSecond"] / args.rate
    # The reconnection: the service's own line in its log (local time, which the script sets to
    # UTC), the subscriber's from the probe published right after the restart.
    reconnect = service_reconnect(args.service_log, restart_micros) if restart_micros else None
    probe = next((a * 1e6 for a, text in received.get("probes", []) if text == "restart"), None)
    drain_result["serviceReconnectSeconds"] = ((reconnect - restart_micros) / 1e6
                                               if reconnect else None)
    drain_result["subscriberReconnectSeconds"] = ((probe - restart_micros) / 1e6
                                                  if probe and restart_micros else None)
    if drain_result.get("drainSeconds") and reconnect:
        publishing = drain_result["drainSeconds"] - (reconnect - restart_micros) / 1e6
        drain_result["publishingSeconds"] = publishing
        if publishing > 0:
            drain_result["publishingSamplesPerSecond"] = drain_result["samplesPublished"] / publishing
            drain_result["publishingTimesRealTime"] = (
                drain_result["publishingSamplesPerSecond"] / args.rate)
    drain.update(drain_result)
    if drain.get("samplesPublished") and drain.get("cpuSeconds") is not None:
        drain["cpuMicrosPerValuePublished"] = (drain["cpuSeconds"] * 1e6 /
                                               (drain["samplesPublished"] * channels))

    stop_line = mark("stop", "line")
    lines_at_stop = int(stop_line) if stop_line is not None else None
    loss = {"linesReplayedAtStop": lines_at_stop,
            "distinctReceived": received["distinct"],
            "highestLineReceived": received["maxIndex"],
            "missingBelowHighest": received["missingInRange"],
            "missingRanges": received["missingRanges"],
            "duplicates": received["duplicates"],
            "endOfFileSamples": received["otherSamples"],
            "messages": received["messages"],
            "samplesPerMessage": received["packetSizes"],
            "notReceivedAtStop": (lines_at_stop - received["distinct"])
            if lines_at_stop is not None else None}

    goals = {}
    if drain.get("timesRealTime") is not None:
        goals["drainAtLeast10xRealTime"] = drain["timesRealTime"] >= 10
    else:
        goals["drainAtLeast10xRealTime"] = False
    publishing_goal = (drain["publishingTimesRealTime"] >= 10
                       if drain.get("publishingTimesRealTime") is not None else None)
    if up.get("cpuMicrosPerValue") and outage.get("cpuMicrosPerValue") is not None:
        goals["outageCpuAtMost2xBrokerUp"] = outage["cpuMicrosPerValue"] <= 2 * up["cpuMicrosPerValue"]
    else:
        goals["outageCpuAtMost2xBrokerUp"] = None

    def f(value, digits=2):
        if value is None:
            return "n/a"
        if isinstance(value, float):
            return "%.*f" % (digits, value)
        return str(value)

    def mib(kib):
        return f(kib / 1024.0, 1) if kib else "n/a"

    print()
    print("Store and forward: one FILEIMPORT source, %d channels, %d s per phase" % (channels, seconds))
    print("  (CPU: utime+stime of vantrel from /proc per value produced, a value being one channel"
          " of one line read; figures are rough when other work runs on the machine)")
    header = ("phase", "seconds", "lines/s", "cpu s", "cpu us/value", "RSS end MiB", "RSS peak MiB")
    table = [header]
    for name, w in (("1 broker up", up), ("2 outage", outage), ("3 drain", drain),
                    ("  after drain", after)):
        if w is None:
            continue
        table.append((name, f(w.get("seconds"), 1), f(w.get("linesPerSecond"), 1),
                      f(w.get("cpuSeconds")), f(w.get("cpuMicrosPerValue"), 3),
                      mib(w.get("rssKiBAtEnd")), mib(w.get("rssKiBPeak"))))
    widths = [max(len(r[i]) for r in table) for i in range(len(header))]
    for i, r in enumerate(table):
        print("  " + "  ".join(c.ljust(widths[j]) for j, c in enumerate(r)).rstrip())
        if i == 0:
            print("  " + "  ".join("-" * w for w in widths))
    print()
    sb = outage.get("storeBytesAtEnd")
    print("  store at the end of the outage: %s MiB in %s segment files" % (
        f(sb / 1048576.0 if sb is not None else None, 1), f(int(outage["segmentFilesAtEnd"])
                                                           if outage.get("segmentFilesAtEnd") is not None else None)))
    if drain["drained"]:
        print("  drain: backlog %s lines at the restart, published %s samples in %s s "
              "(subscriber caught up after %s s, segment files gone after %s s)" % (
                  f(drain["backlogLinesAtRestart"]), f(drain.get("samplesPublished")),
                  f(drain["drainSeconds"]), f(drain.get("caughtUpSeconds")),
                  f(drain.get("segmentsGoneSeconds"))))
        print("  drain rate: %s samples/s = %s x real time (%d samples/s); CPU %s us per value "
              "published" % (f(drain["samplesPerSecond"], 0), f(drain["timesRealTime"], 1),
                            args.rate, f(drain.get("cpuMicrosPerValuePublished"), 3)))
        print("  of the drain, %s s went by until the service was connected again (its log), the"
              " subscriber after %s s; publishing alone: %s s, %s samples/s = %s x real time" % (
                  f(drain.get("serviceReconnectSeconds")), f(drain.get("subscriberReconnectSeconds")),
                  f(drain.get("publishingSeconds")), f(drain.get("publishingSamplesPerSecond"), 0),
                  f(drain.get("publishingTimesRealTime"), 1)))
        if (drain.get("subscriberReconnectSeconds") is not None
                and drain.get("serviceReconnectSeconds") is not None
                and drain["subscriberReconnectSeconds"] > drain["serviceReconnectSeconds"]):
            print("  note: the subscriber was back after the service; what it got meanwhile came"
                  " in one burst, so its arrival times are late (the end of the segment files"
                  " is not affected)")
    else:
        print("  drain: NOT finished within the time allowed (backlog %s lines at the restart)"
              % f(drain["backlogLinesAtRestart"]))
    print("  received: %d distinct samples of %s lines replayed up to the stop (%s not received:"
          " the tail in the pipeline at the stop, or lost); %d missing below the highest line"
          " received (%d), %d duplicates, %d end-of-file samples, %d messages, samples per"
          " message %s" % (
              loss["distinctReceived"], f(lines_at_stop), f(loss["notReceivedAtStop"]),
              loss["missingBelowHighest"], loss["highestLineReceived"], loss["duplicates"],
              loss["endOfFileSamples"], loss["messages"], json.dumps(loss["samplesPerMessage"])))
    if loss["missingRanges"]:
        print("  missing lines (first ranges): %s" % loss["missingRanges"])
    read_ahead = -(-8192 // recording["lineBytes"])
    print("  (the lines replayed come from the file position, which runs up to %d lines ahead"
          " of the line read: the stream reads 8 KiB at a time)" % read_ahead)
    sizes = {int(k): v for k, v in received["packetSizes"].items()}
    if sizes:
        usual = max(sizes, key=lambda k: sizes[k])
        if usual != 5 * args.rate:
            print("  note: most messages carried %d samples, not 5 x %d: the sampling rate of the"
                  " source (samplingRate in settings.json) did not reach its packets" % (
                      usual, args.rate))
    print()
    print("Goals:")
    print("  drain >= 10x real time:                  %s (from the restart of the broker;"
          " publishing alone, from the reconnection: %s)" % (
              "yes" if goals["drainAtLeast10xRealTime"] else "NO",
              {True: "yes", False: "NO", None: "n/a"}[publishing_goal]))
    print("  CPU per value in the outage <= 2x up:    %s (%s vs %s us/value)" % (
        {True: "yes", False: "NO", None: "n/a"}[goals["outageCpuAtMost2xBrokerUp"]],
        f(outage.get("cpuMicrosPerValue"), 3), f(up.get("cpuMicrosPerValue"), 3)))
    print("  no sample lost below the highest line:   %s" % (
        "yes" if loss["missingBelowHighest"] == 0 else "NO"))
    summary = {"seconds": seconds, "channels": channels, "rate": args.rate,
               "brokerUp": up, "outage": outage, "drain": drain, "afterDrain": after,
               "received": loss, "goals": goals,
               "loadAverage": [args.load_before, os.getloadavg()[0]]}
    print("load average (1 min) %.2f before, %.2f after" % (args.load_before, os.getloadavg()[0]))
    print()
    print(json.dumps(summary, separators=(",", ":")))
    with open(args.output, "w") as f_out:
        f_out.write(json.dumps(summary) + "\n")
    return 0 if all(v is not False for v in goals.values()) and loss["missingBelowHighest"] == 0 else 3


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)

    p = sub.add_parser("recording")
    p.add_argument("--dir", required=True)
    p.add_argument("--channels", type=int, required=True)
    p.add_argument("--lines", type=int, required=True)
    p.add_argument("--start-epoch", type=int, required=True)

    p = sub.add_parser("settings")
    p.add_argument("--template", required=True)
    p.add_argument("--output", required=True)
    p.add_argument("--broker-port", type=int, required=True)
    p.add_argument("--rest-port", type=int, required=True)
    p.add_argument("--source", required=True)
    p.add_argument("--rate", type=int, required=True)
    p.add_argument("--store-megabytes", type=int)

    p = sub.add_parser("follow")
    p.add_argument("--input", required=True)
    p.add_argument("--status", required=True)
    p.add_argument("--rows", required=True)
    p.add_argument("--summary", required=True)
    p.add_argument("--done-file", required=True)
    p.add_argument("--start-micros", type=int, required=True)
    p.add_argument("--lines", type=int, required=True)

    p = sub.add_parser("report")
    p.add_argument("--marks", required=True)
    p.add_argument("--summary", required=True)
    p.add_argument("--rows", required=True)
    p.add_argument("--recording", required=True)
    p.add_argument("--output", required=True)
    p.add_argument("--seconds", type=int, required=True)
    p.add_argument("--rate", type=int, required=True)
    p.add_argument("--clk-tck", type=int, required=True)
    p.add_argument("--load-before", type=float, required=True)
    p.add_argument("--service-log", required=True)

    args = parser.parse_args()
    if args.command == "recording":
        cmd_recording(args)
    elif args.command == "settings":
        cmd_settings(args)
    elif args.command == "follow":
        cmd_follow(args)
    else:
        sys.exit(cmd_report(args))


if __name__ == "__main__":
    main()
