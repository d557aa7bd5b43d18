#!/usr/bin/env python3
"""Whole-service benchmark of the two MQTT message modes and of TLS: service CPU per value.

Usage: python3 bench/per-channel.py [seconds] [modes|tls]   (default 30 s, at least 5; both phases)

For 500 and for 50 channels, and for each in all-channel and in per-channel mode, the real
build/default/bin/vantrel replays a generated recording of numeric channels at its full rate
(one line per 10 ms cycle, about 100 lines/s) from its import folder to a mosquitto
broker on a free loopback port, while mosquitto_sub takes every data message. A packet of a
recording is 500 lines: all-channel mode publishes one message per packet, per-channel mode one
per channel. After the first data message and a warm-up of 5 s, the script reads the service's
CPU time (utime + stime of /proc/<pid>/stat) and the line the replay is at (the position of
the recording's descriptor in /proc/<pid>/fdinfo; all lines are of equal length) at the start
and the end of the measured window. CPU per value = CPU seconds / (lines replayed in the window x channels), in
microseconds; the share of a core beside it. The all-channel run is the reference of the same
run: the figure to read is the ratio per-channel / all-channel at each channel count (goal: at
most 1.5). The messages received and the samples they carry are counted as a check that the
mode really published.

The TLS phase replays a 100-channel recording the same way, in both modes, once over plain TCP
and once over TLS (mqttAddress ssl://127.0.0.1:<port>, the broker's certificate checked against
a CA the script makes with the openssl command line; mosquitto_sub stays on a plain listener of
the same broker, so that only the service's TLS is measured). The plain run is the reference:
the figure to read is TLS / plain in each mode (goal: at most 1.2 in all-channel mode).

The last line printed is a JSON summary. The exit status is 3 when a goal is missed, 1 when a
run failed. Needs mosquitto, mosquitto_sub and openssl on the path; builds nothing. KEEP_WORK=1
keeps the work folders (service log, settings, received topics); VANTREL_BINARY runs another
binary.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from benchlib import (ReplayPosition, cpu_seconds, free_port, port_accepts, recording_cells,
                      recording_header, recording_name, stop)

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BINARY = os.environ.get("VANTREL_BINARY") or os.path.join(REPO, "build", "default", "bin",
                                                         "vantrel")
RATE = 100  # lines a second: one line per 10 ms cycle
WARM_UP = 5
START_WAIT = 60
GOAL = 1.5
TLS_CHANNELS = 100
TLS_GOAL = 1.2  # TLS / plain in all-channel mode


def write_recording(folder, channels, lines, start):
    cells = recording_cells
    header = recording_header(channels, "1")
    path = os.path.join(folder, recording_name(start))
    line_bytes = None
    with open(path, "w", newline="\n") as f:
        f.write(header)
        for i in range(lines):
            values = ["%06.2f" % (((i * 31 + c * 17) % 100000) / 100.0) for c in range(channels)]
            line = "%09.2f;" % (i / 100.0) + cells(values)
            line_bytes = line_bytes or len(line)
            f.write(line)
    return path, len(header), line_bytes


def make_certificates(folder):
    """A CA and a certificate for 127.0.0.1 signed by it, made with the openssl command."""
    def openssl(*args):
        subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    ca, ca_key = os.path.join(folder, "ca.pem"), os.path.join(folder, "ca.key")
    cert, key = os.path.join(folder, "broker.pem"), os.path.join(folder, "broker.key")
    csr, ext = os.path.join(folder, "broker.csr"), os.path.join(folder, "broker.ext")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=Bench CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", csr, "-subj", "/CN=broker")
    with open(ext, "w") as f:
        f.write("subjectAltName = IP:127.0.0.1\nextendedKeyUsage = serverAuth\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
            "-out", cert, "-days", "2", "-extfile", ext)
    for path in (ca, cert, key):
        os.chmod(path, 0o644)  # mosquitto drops to its own user when started as root
    return {"ca": ca, "cert": cert, "key": key}


def run(channels, all_channel, seconds, tls=None):
    work = tempfile.mkdtemp(prefix="vantrel-per-channel.")
    os.chmod(work, 0o755)  # mosquitto drops to its own user when started as root
    processes = []
    try:
        base = os.path.join(work, "vantrel")
        for sub in ("build/bin", "build/templates", "build/helper/UI", "build/helper/FileImport",
                    "devFiles/settings/vantrel/Settings"):
            os.makedirs(os.path.join(base, sub))
        shutil.copy(BINARY, os.path.join(base, "build/bin/vantrel"))
        for name in os.listdir(os.path.join(REPO, "templates")):
            if name.endswith(".json"):
                shutil.copy(os.path.join(REPO, "templates", name),
                            os.path.join(base, "build/templates", name))
        # The default import folder, which the service copies to its helper directory at the
        # start: the recording replayed is that copy.
        folder = os.path.join(base, "build/helper/FileImport")
        lines = (seconds + WARM_UP + START_WAIT + 30) * RATE
        path, header_bytes, line_bytes = write_recording(folder, channels, lines,
                                                         int(time.time()) - 1)
        path = os.path.join(base, "devFiles/apps/vantrel/helper/FileImport",
                            os.path.basename(path))
        broker_port, rest_port, tls_port = free_port(), free_port(), free_port()
        with open(os.path.join(REPO, "templates", "settings_template.json")) as f:
            settings = json.load(f)
        mqtt = settings["processing"]["sinks"]["mqttWriter"]
        mqtt["mqttAddress"] = "tcp://127.0.0.1:%d" % broker_port
        if tls:
            mqtt["mqttAddress"] = "ssl://127.0.0.1:%d" % tls_port
            mqtt["mqttCaFile"] = tls["ca"]
        mqtt["allChannel"] = all_channel
        rest = settings["expert"]["restFullService"]
        rest["restServiceIp"] = "127.0.0.1"
        rest["restServicePort"] = rest_port
        settings["vantrelSources"] = [{"name": "Bench", "sourceType": "FILEIMPORT"}]
        with open(os.path.join(base, "devFiles/settings/vantrel/Settings/settings.json"),
                  "w") as f:
            json.dump(settings, f, indent=3)

        with open(os.path.join(work, "mosquitto.conf"), "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\nlog_dest stderr\n"
                    "log_type error\nlog_type warning\n" % broker_port)
            if tls:
                f.write("listener %d 127.0.0.1\ncertfile %s\nkeyfile %s\n"
                        % (tls_port, tls["cert"], tls["key"]))
        os.chmod(os.path.join(work, "mosquitto.conf"), 0o644)
        broker = subprocess.Popen(["mosquitto", "-c", os.path.join(work, "mosquitto.conf")],
                                  stdout=subprocess.DEVNULL,
                                  stderr=open(os.path.join(work, "mosquitto.log"), "w"))
        processes.append(broker)
        deadline = time.monotonic() + 10
        while not port_accepts(broker_port) or (tls and not port_accepts(tls_port)):
            if time.monotonic() > deadline:
                raise RuntimeError("mosquitto did not start")
            time.sleep(0.1)
        received = os.path.join(work, "received")
        # One line per message: topic and the number of timestamps (commas + 1 in the list).
        subscriber = subprocess.Popen(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker_port), "-q", "1", "-t",
             "vantrel/Bench/dc/#", "-F", "%t %l"],
            stdout=open(received, "w"), stderr=open(os.path.join(work, "sub.err"), "w"))
        processes.append(subscriber)
        time.sleep(0.5)

        env = dict(os.environ, TZ="UTC")
        vantrel = subprocess.Popen([os.path.join(base, "build/bin/vantrel")], cwd=base, env=env,
                                   stdout=open(os.path.join(work, "vantrel.out"), "w"),
                                   stderr=open(os.path.join(work, "vantrel.err"), "w"))
        processes.append(vantrel)
        deadline = time.monotonic() + START_WAIT
        while os.path.getsize(received) == 0:
            if vantrel.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("no data message within %d s (work folder %s)"
                                   % (START_WAIT, work))
            time.sleep(0.2)
        time.sleep(WARM_UP)
        pid = vantrel.pid
        replay = ReplayPosition(pid, path, header_bytes, line_bytes)
        t0, c0, l0 = time.monotonic(), cpu_seconds(pid), replay.line()
        time.sleep(seconds)
        t1, c1, l1 = time.monotonic(), cpu_seconds(pid), replay.line()
        if l0 is None or l1 is None or l1 <= l0:
            raise RuntimeError("the replay was not running in the window")
        stop(vantrel)
        time.sleep(1)
        stop(subscriber)
        messages = 0
        with open(received) as f:
            for _ in f:
                messages += 1
        values = (l1 - l0) * channels
        return {
            "channels": channels,
            "mode": "all-channel" if all_channel else "per-channel",
            "transport": "tls" if tls else "tcp",
            "seconds": round(t1 - t0, 2),
            "lines": l1 - l0,
            "linesPerSecond": round((l1 - l0) / (t1 - t0), 1),
            "cpuSeconds": round(c1 - c0, 3),
            "coreShare": round((c1 - c0) / (t1 - t0), 4),
            "cpuMicrosPerValue": round((c1 - c0) * 1e6 / values, 3),
            "messagesReceived": messages,
        }
    finally:
        for process in reversed(processes):
            stop(process, 10)
        if os.environ.get("KEEP_WORK") == "1":
            print("per-channel: kept %s" % work, file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)


def describe(result):
    return ("%4d channels %-11s %-3s %6.3f us CPU per value, %5.1f %% of a core, %6.1f lines/s, "
            "%d messages received" % (
                result["channels"], result["mode"], result["transport"],
                result["cpuMicrosPerValue"], result["coreShare"] * 100,
                result["linesPerSecond"], result["messagesReceived"]))


def tls_phase(seconds, results):
    """Plain TCP and TLS at TLS_CHANNELS channels in both modes; TLS / plain per mode."""
    certificates = tempfile.mkdtemp(prefix="vantrel-bench-tls.")
    os.chmod(certificates, 0o755)
    ratios = {}
    status = 0
    try:
        tls = make_certificates(certificates)
        for all_channel in (True, False):
            pair = {}
            for transport in (None, tls):
                result = run(TLS_CHANNELS, all_channel, seconds, transport)
                results.append(result)
                pair[result["transport"]] = result
                print("per-channel: " + describe(result))
            mode = "all-channel" if all_channel else "per-channel"
            ratio = pair["tls"]["cpuMicrosPerValue"] / pair["tcp"]["cpuMicrosPerValue"]
            ratios[mode] = round(ratio, 2)
            verdict = ""
            if all_channel:
                verdict = " (goal <= %.1f: %s)" % (TLS_GOAL, "met" if ratio <= TLS_GOAL
                                                  else "MISSED")
                status = 0 if ratio <= TLS_GOAL else 3
            print("per-channel: %4d channels %s: TLS / plain = %.2f%s"
                  % (TLS_CHANNELS, mode, ratio, verdict))
    finally:
        shutil.rmtree(certificates, ignore_errors=True)
    return ratios, status


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 30
    phases = sys.argv[2:] or ["modes", "tls"]
    if seconds < 5 or any(p not in ("modes", "tls") for p in phases):
        sys.exit("usage: python3 bench/per-channel.py [seconds] [modes|tls]   (at least 5 s)")
    if not os.access(BINARY, os.X_OK):
        sys.exit("per-channel: %s is missing; build it first" % BINARY)
    for tool in ("mosquitto", "mosquitto_sub", "openssl"):
        if shutil.which(tool) is None:
            sys.exit("per-channel: %s not found (scripts/install-deps.sh installs it)" % tool)
    load = open("/proc/loadavg").read().split()[0]
    print("per-channel: %d s per run, %d lines/s, load average %s" % (seconds, RATE, load))
    results = []
    ratios = {}
    tls_ratios = {}
    status = 0
    if "tls" in phases:
        try:
            tls_ratios, status = tls_phase(seconds, results)
        except Exception as e:  # a failed run ends the benchmark with its reason
            print("per-channel: TLS phase: %s" % e, file=sys.stderr)
            return 1
    for channels in ((500, 50) if "modes" in phases else ()):
        pair = {}
        for all_channel in (True, False):
            try:
                result = run(channels, all_channel, seconds)
            except Exception as e:  # a failed run ends the benchmark with its reason
                print("per-channel: %d channels, %s: %s" % (
                    channels, "all-channel" if all_channel else "per-channel", e),
                    file=sys.stderr)
                return 1
            results.append(result)
            pair[result["mode"]] = result
            print("per-channel: " + describe(result))
        ratio = pair["per-channel"]["cpuMicrosPerValue"] / pair["all-channel"]["cpuMicrosPerValue"]
        ratios[str(channels)] = round(ratio, 2)
        met = ratio <= GOAL
        print("per-channel: %4d channels: per-channel / all-channel = %.2f (goal <= %.1f: %s)"
              % (channels, ratio, GOAL, "met" if met else "MISSED"))
        if not met:
            status = 3
    print(json.dumps({"results": results, "ratios": ratios, "goal": GOAL,
                      "tlsRatios": tls_ratios, "tlsGoal": TLS_GOAL}))
    return status


if __name__ == "__main__":
    sys.exit(main())
