#!/usr/bin/env bash
# Whole-service benchmark: vantrel against a node-opcua bridge doing the same job (read N Double
# variables in one Read request per cycle at a fixed rate, publish 5-second packets with QoS 1).
#
# Usage: bash bench/opcua-service.sh [seconds]   (default 60; each run lasts that long)
#   BENCH_LOADS="100x100 1000x10 2x5000x10"   the loads to run ([sources x] nodes x rate; this
#                                             default runs all three)
#   BENCH_SECURED=0                           leaves out the secured runs
#   VANTREL_BINARY=PATH                       another vantrel binary (default: build/default/bin/vantrel)
#
# For each single-source load (100 nodes at 100 Hz, 1000 nodes at 10 Hz) it starts a fresh test peer
# (tests/opcua/peer/server.js) and mosquitto on free loopback ports, then runs vantrel and
# afterwards the bridge (tests/opcua/peer/bridge.js) against that peer, one after the other.
# Then the same pair runs once more with message security SignAndEncrypt + Basic256Sha256 against
# a second, secured-only peer: vantrel pins the peer's certificate by its SHA-256 fingerprint, the
# bridge accepts it; the client certificates of both are made before, in unmeasured warm-ups.
# The load of 100,000 values/s (2x5000x10: two OPC sources of 5000 nodes at 10 Hz in one vantrel,
# each against a peer of its own) runs vantrel alone, without security: it is there for the
# memory (RSS) and the CPU time of a large configuration; the bridge comparison is the other loads'.
# Measured per run:
#   cpu/Mval  utime+stime of the process (/proc/<pid>/stat at the end of the run) per million
#             channel values (cycles x nodes); "steady" counts only the CPU time from the first
#             data message at the broker to the end, against the values sampled in that window
#   sw/cycle  context switches of all the process's threads per cycle, in the steady window
#   rate      cycles per second achieved (vantrel: from its schedule line in the service log)
#   lateness  p50/p99 of the start of a cycle after its scheduled time, in microseconds
#   RSS       VmRSS shortly before the end of the run, and the peak (VmHWM)
#   received  samples that arrived at the broker (a mosquitto_sub subscriber)
# The last line printed is a JSON summary of the same figures, with the ratios SignAndEncrypt /
# None for vantrel and bridge / vantrel with SignAndEncrypt.
#
# Needs build/default/bin/vantrel (it builds nothing) and the peer installed by
# scripts/install-opcua-peer.sh; mosquitto, node and python3 on the path.
# KEEP_WORK=1 keeps the work folder (logs, settings, received messages) for a look afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"

seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 2 ]; then
  echo "usage: bash bench/opcua-service.sh [seconds]   (whole seconds, at least 2)" >&2
  exit 2
fi

binary="${VANTREL_BINARY:-$repo/build/default/bin/vantrel}"
peer="$repo/tests/opcua/peer"
if [ ! -x "$binary" ]; then
  echo "opcua-service: $binary is missing; build it first (cmake --preset default && cmake --build --preset default)" >&2
  exit 1
fi
if [ ! -d "$peer/node_modules/node-opcua-server" ] || [ ! -d "$peer/node_modules/mqtt" ]; then
  echo "opcua-service: the OPC UA test peer is not installed; run: bash scripts/install-opcua-peer.sh" >&2
  exit 1
fi
for tool in mosquitto mosquitto_sub mosquitto_pub node python3 openssl; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "opcua-service: $tool not found (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done

read -r -a LOADS <<<"${BENCH_LOADS:-100x100 1000x10 2x5000x10}"
for load in "${LOADS[@]}"; do
  if ! [[ "$load" =~ ^([0-9]+x)?[0-9]+x[0-9]+$ ]]; then
    echo "opcua-service: BENCH_LOADS holds '$load'; expected [sources x] nodes x rate, like 2x5000x10" >&2
    exit 2
  fi
done
SECURED_RUNS="${BENCH_SECURED:-1}"
SECURED_MODE=SignAndEncrypt  # the message security of the secured runs
SECURED_POLICY=Basic256Sha256
STOP_WAIT=30                 # seconds a process gets to end after SIGTERM
RESULT_GRACE=90              # seconds the bridge may take past its run for its result
CLK_TCK="$(getconf CLK_TCK)"

work="$(mktemp -d -t vantrel-service-bench.XXXXXX)"
# mosquitto drops to its own user when started as root: its files must be readable.
chmod 755 "$work"
results="$work/results.jsonl"
: >"$results"
# One copy for every run, so that a rebuild during the benchmark does not mix two binaries.
mkdir -p "$work/bin"
cp "$binary" "$work/bin/vantrel"

BENCH_NAME=opcua-service
. "$repo/bench/lib.sh"

trap cleanup EXIT
trap 'exit 130' INT TERM

# The figures below are read without starting processes, so that watching a run costs little.

switch_count() {  # pid: sets switches to the context switches of all its threads so far, or ""
  local task key value
  switches=""
  for task in /proc/"$1"/task/*; do
    while read -r key value; do
      case "$key" in
        voluntary_ctxt_switches: | nonvoluntary_ctxt_switches:)
          switches=$((${switches:-0} + value)) ;;
      esac
    done 2>/dev/null <"$task/status" || true
  done
}

message_count() {  # subscriber file, topic
  grep -a -c "^$2 " "$1" 2>/dev/null || true
}

start_broker() {  # dir port
  local dir="$1" port="$2"
  mkdir -p "$dir"
  chmod 755 "$dir"
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest stderr\n' \
    "$port" >"$dir/mosquitto.conf"
  chmod 644 "$dir/mosquitto.conf"
  mosquitto -c "$dir/mosquitto.conf" >"$dir/mosquitto.out" 2>"$dir/mosquitto.log" &
  broker_pid=$!
  running[$broker_pid]="mosquitto"
  for _ in $(seq 100); do port_accepts "$port" && return 0; sleep 0.1; done
  echo "opcua-service: mosquitto did not start on port $port:" >&2
  cat "$dir/mosquitto.log" >&2
  exit 1
}

start_peer() {  # dir port doubles [secured]: a secured peer offers secured endpoints only
  local dir="$1" port="$2" doubles="$3" secured="${4:-}"
  local extra=()
  [ -n "$secured" ] && extra=(--security secured-only)
  mkdir -p "$dir"
  node "$peer/server.js" --port "$port" --pki "$dir/pki" --doubles "$doubles" "${extra[@]}" \
    --ready-file "$dir/ready" >"$dir/peer.out" 2>"$dir/peer.err" &
  peer_pid=$!
  running[$peer_pid]="test peer"
  peer_fingerprint=""
  for _ in $(seq 1200); do
    if [ -s "$dir/ready" ]; then
      # "sha256 Fingerprint=5E:3A:…" (the label differs between openssl versions)
      peer_fingerprint="$(openssl x509 -in "$dir/pki/server/own/certs/certificate.pem" -noout \
        -fingerprint -sha256 2>/dev/null | sed 's/^.*=//')"
      [ -n "$peer_fingerprint" ] && return 0
      echo "opcua-service: cannot read the test peer's certificate" >&2
      exit 1
    fi
    kill -0 "$peer_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "opcua-service: the test peer did not start on port $port:" >&2
  cat "$dir/peer.err" >&2
  exit 1
}

start_subscriber() {  # dir port: records "<topic> <length> <payload>" per message
  local dir="$1" port="$2"
  mkdir -p "$dir"
  subscriber_file="$dir/messages"
  mosquitto_sub -h 127.0.0.1 -p "$port" -q 1 -t 'vantrel/#' -t 'bridge/#' -t 'bench/ready' \
    -F '%t %l %p' >"$subscriber_file" 2>"$dir/subscriber.err" &
  subscriber_pid=$!
  running[$subscriber_pid]="mosquitto_sub"
  for _ in $(seq 100); do
    mosquitto_pub -h 127.0.0.1 -p "$port" -q 1 -t bench/ready -m ready 2>/dev/null || true
    [ "$(message_count "$subscriber_file" bench/ready)" -gt 0 ] && return 0
    sleep 0.2
  done
  echo "opcua-service: the subscriber did not come up:" >&2
  cat "$dir/subscriber.err" >&2
  exit 1
}

write_settings() {  # file template broker_port rest_port opc_ports nodes rate [mode policy fingerprint]
  # opc_ports: one port per source, separated by commas (sources Bench, Bench2, ...)
  python3 - "$@" <<'EOF'
import json, sys
path, template, broker, rest, opcs, nodes, rate = sys.argv[1:8]
security = sys.argv[8:]
with open(template) as f:
    settings = json.load(f)
settings["processing"]["sinks"]["mqttWriter"]["mqttAddress"] = "tcp://127.0.0.1:" + broker
settings["expert"]["restFullService"]["restServiceIp"] = "127.0.0.1"
settings["expert"]["restFullService"]["restServicePort"] = int(rest)
settings["vantrelSources"] = [{
    "name": "Bench" + (str(index + 1) if index else ""),
    "sourceType": "OPC",
    "address": "opc.tcp://127.0.0.1:" + opc,
    "samplingRate": int(rate),
    "node": [{"key": "D%d" % i, "path": "Bench.Double.%d" % i, "type": "double"}
             for i in range(int(nodes))],
} for index, opc in enumerate(opcs.split(","))]
if security and security[0] != "None":
    source = settings["vantrelSources"][0]
    source["securityMode"], source["securityPolicy"], source["serverCertificateFingerprint"] = security
with open(path, "w") as f:
    json.dump(settings, f, indent=3)
    f.write("\n")
EOF
}

# Shared by both runs: waits for the end of the run while watching for the first data message
# (the start of the "steady" window) and takes the process figures at the end. Without a result
# file the run ends at the deadline; with one, when the file holds a JSON line (at the latest
# RESULT_GRACE seconds after the deadline). Sets the run_* variables.
watch_run() {  # pid topic deadline_micros [result-file]
  local pid="$1" topic="$2" deadline="$3" result_file="${4:-}" now
  local ticks rss rss_peak switches
  run_first_micros="" run_first_ticks="" run_rss="" run_rss_peak="" run_died=0 run_timed_out=0
  run_first_switches="" run_end_switches=""
  while :; do
    if ! kill -0 "$pid" 2>/dev/null; then run_died=1; break; fi
    if [ -z "$run_first_micros" ] && [ "$(message_count "$subscriber_file" "$topic")" -gt 0 ]; then
      cpu_ticks "$pid"
      switch_count "$pid"
      run_first_micros="$(now_micros)"
      run_first_ticks="$ticks"
      run_first_switches="$switches"
    fi
    now="$(now_micros)"
    if [ -n "$result_file" ]; then
      grep -q '^{' "$result_file" 2>/dev/null && break
      if [ "$now" -gt $((deadline + RESULT_GRACE * 1000000)) ]; then run_timed_out=1; break; fi
    elif [ "$now" -ge "$deadline" ]; then
      break
    fi
    rss_kib "$pid"
    [ -n "$rss" ] && run_rss="$rss" && run_rss_peak="$rss_peak"
    sleep 0.25
  done
  run_end_micros="$(now_micros)"
  cpu_ticks "$pid"
  run_end_ticks="$ticks"
  switch_count "$pid"
  run_end_switches="$switches"
  rss_kib "$pid"
  [ -n "$rss" ] && run_rss="$rss" && run_rss_peak="$rss_peak"
  return 0
}

prepare_vantrel() {  # base nodes rate opc_ports broker_port security: a fresh development layout
  local base="$1" nodes="$2" rate="$3" opc_port="$4" broker_port="$5" security="$6" rest_port
  local settings=("$nodes" "$rate")
  [ "$security" != None ] && settings+=("$security" "$SECURED_POLICY" "$peer_fingerprint")
  rest_port="$(free_ports 1)"
  mkdir -p "$base/build/bin" "$base/build/templates" "$base/build/helper/UI" \
    "$base/build/helper/FileImport" "$base/devFiles/settings/vantrel/Settings"
  cp "$work/bin/vantrel" "$base/build/bin/vantrel"
  cp "$repo"/templates/*.json "$base/build/templates/"
  write_settings "$base/devFiles/settings/vantrel/Settings/settings.json" \
    "$repo/templates/settings_template.json" "$broker_port" "$rest_port" "$opc_port" "${settings[@]}"
  # The client certificate made by the warm-up (its RSA key costs CPU time once, not per run).
  if [ -n "$vantrel_pki" ]; then
    mkdir -p "$base/$(dirname "$vantrel_pki")"
    cp -a "$work/vantrel-warm-up/$vantrel_pki" "$base/$vantrel_pki"
  fi
}

vantrel_pki=""  # the pki folder of vantrel relative to its base folder, once the warm-up made it

# vantrel's first secured start makes its client certificate: done once, unmeasured, and copied
# into every later run.
warm_up_vantrel() {  # opc_port broker_port
  local base="$work/vantrel-warm-up" pid found=""
  prepare_vantrel "$base" 1 1 "$1" "$2" "$SECURED_MODE"
  (cd "$base" && exec "$base/build/bin/vantrel") >"$base/vantrel.out" 2>"$base/vantrel.err" &
  pid=$!
  running[$pid]="vantrel (warm-up)"
  for _ in $(seq 300); do
    found="$(cd "$base" && find . -type d -path '*/pki/vantrel' -print -quit 2>/dev/null)"
    if [ -n "$found" ] && [ -n "$(find "$base/$found/own" -type f -print -quit 2>/dev/null)" ]; then
      sleep 1  # the certificate and its key are written together
      break
    fi
    found=""
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  stop_process "$pid"
  if [ -z "$found" ]; then
    echo "opcua-service: vantrel made no client certificate in its warm-up (secured runs pay for it)" >&2
    return 0
  fi
  vantrel_pki="$(dirname "${found#./}")"
}

run_vantrel() {  # dir nodes rate opc_ports broker_port [security]: opc_ports one per source (a,b)
  local dir="$1" nodes="$2" rate="$3" opc_port="$4" broker_port="$5" security="${6:-None}"
  local base="$dir/vantrel" pid start log
  [ "$security" != None ] && base="$dir/vantrel-$security"
  prepare_vantrel "$base" "$nodes" "$rate" "$opc_port" "$broker_port" "$security"
  log="$base/devFiles/logs/vantrel/ServiceLogs/ServiceLog.txt"

  cpu_ticks "$peer_pid"
  server_ticks_before="$ticks"
  start="$(now_micros)"
  (cd "$base" && exec "$base/build/bin/vantrel") >"$base/vantrel.out" 2>"$base/vantrel.err" &
  pid=$!
  running[$pid]="vantrel"
  watch_run "$pid" vantrel/Bench/dc/all $((start + seconds * 1000000))
  cpu_ticks "$peer_pid"
  server_ticks_after="$ticks"
  if [ "$run_died" = 1 ]; then
    echo "opcua-service: vantrel ended before the end of the run" >&2
  fi
  stop_process "$pid"
  [ "$stop_status" = 0 ] || echo "opcua-service: vantrel exited with status $stop_status" >&2
  # Let the subscriber take the last messages before the figures are read.
  sleep 1
  record vantrel "$nodes" "$rate" "$log" "$stop_status" "$security"
  if ! grep -q "OPCUASource has been created" "$log" 2>/dev/null; then
    echo "opcua-service: vantrel created no OPC UA source; the end of its service log:" >&2
    tail -n 15 "$log" >&2 2>/dev/null || true
  fi
}

run_bridge() {  # dir nodes rate opc_port broker_port [security]
  local dir="$1" nodes="$2" rate="$3" opc_port="$4" broker_port="$5" security="${6:-None}"
  local base="$dir/bridge" pid start policy=None
  if [ "$security" != None ]; then
    base="$dir/bridge-$security"
    policy="$SECURED_POLICY"
  fi
  mkdir -p "$base"
  cpu_ticks "$peer_pid"
  server_ticks_before="$ticks"
  start="$(now_micros)"
  node "$peer/bridge.js" --url "opc.tcp://127.0.0.1:$opc_port" --nodes "$nodes" --rate "$rate" \
    --seconds "$seconds" --broker "mqtt://127.0.0.1:$broker_port" --pki "$work/bridge-pki" \
    --topic bridge/Bench/dc/all --security-mode "$security" --security-policy "$policy" \
    --hold >"$base/bridge.out" 2>"$base/bridge.err" &
  pid=$!
  running[$pid]="bridge"
  watch_run "$pid" bridge/Bench/dc/all $((start + seconds * 1000000)) "$base/bridge.out"
  cpu_ticks "$peer_pid"
  server_ticks_after="$ticks"
  if [ "$run_died" = 1 ] || [ "$run_timed_out" = 1 ]; then
    echo "opcua-service: the bridge gave no result:" >&2
    tail -n 15 "$base/bridge.err" >&2
  fi
  stop_process "$pid"
  sleep 1
  record bridge "$nodes" "$rate" "$base/bridge.out" "$stop_status" "$security"
}

# The bridge's first start creates its client certificate (an RSA key): done once, unmeasured.
warm_up_bridge() {  # opc_port broker_port [security]
  local security="${3:-None}" policy=None
  [ "$security" != None ] && policy="$SECURED_POLICY"
  node "$peer/bridge.js" --url "opc.tcp://127.0.0.1:$1" --nodes 1 --rate 10 --seconds 1 \
    --broker "mqtt://127.0.0.1:$2" --pki "$work/bridge-pki" --topic bench/warm-up \
    --security-mode "$security" --security-policy "$policy" \
    >"$work/warm-up.out" 2>"$work/warm-up.err" || {
    echo "opcua-service: the bridge failed to run:" >&2
    cat "$work/warm-up.err" >&2
    exit 1
  }
}

record() {  # who nodes rate log-or-bridge-output exit-status security: appends one JSON line to $results
  CLK_TCK="$CLK_TCK" SUBSCRIBER_FILE="$subscriber_file" END_TICKS="$run_end_ticks" \
  FIRST_TICKS="$run_first_ticks" END_MICROS="$run_end_micros" FIRST_MICROS="$run_first_micros" \
  SERVER_BEFORE="$server_ticks_before" SERVER_AFTER="$server_ticks_after" RSS="$run_rss" \
  FIRST_SWITCHES="$run_first_switches" END_SWITCHES="$run_end_switches" RSS_PEAK="$run_rss_peak" \
    python3 - "$@" <<'EOF' >>"$results"
import json, os, re, sys
who, nodes, rate, output, status, security = sys.argv[1:]
nodes, rate = int(nodes), int(rate)
clk = int(os.environ["CLK_TCK"])
def number(name):
    text = os.environ.get(name, "")
    return float(text) if text else None
end_ticks, first_ticks = number("END_TICKS"), number("FIRST_TICKS")
end_micros, first_micros = number("END_MICROS"), number("FIRST_MICROS")
server_before, server_after = number("SERVER_BEFORE"), number("SERVER_AFTER")
rss, rss_peak = number("RSS"), number("RSS_PEAK")
first_switches, end_switches = number("FIRST_SWITCHES"), number("END_SWITCHES")

# Messages at the broker on this run's data topics (one per source: Bench, Bench2, ...); the
# subscriber writes "<topic> <payload length> <payload>\n" per message.
topic_pattern = re.compile(re.escape(who) + r"/Bench\d*/dc/all")
sources = set()
messages = samples = values = 0
channel_counts = set()
timestamps = []
with open(os.environ["SUBSCRIBER_FILE"], "rb") as f:
    data = f.read()
pos = 0
while pos < len(data):
    try:
        space = data.index(b" ", pos)
        space2 = data.index(b" ", space + 1)
        name = data[pos:space].decode()
        length = int(data[space + 1:space2])
    except ValueError:
        break
    payload = data[space2 + 1:space2 + 1 + length]
    pos = space2 + 1 + length + 1
    if not topic_pattern.fullmatch(name):
        continue
    sources.add(name)
    body = json.loads(payload)["body"]
    messages += 1
    samples += len(body["timestamp"])
    timestamps.extend(body["timestamp"])
    channel_counts.add(len(body["dataValues"]))
    values += sum(len(channel["value"]) for channel in body["dataValues"])

run = {"who": who, "security": security, "nodes": nodes, "rate": rate, "exitStatus": int(status),
       "messages": messages, "receivedSamples": samples, "receivedValues": values,
       "channels": sorted(channel_counts), "rssKiB": rss, "peakRssKiB": rss_peak,
       "cpuSeconds": end_ticks / clk if end_ticks is not None else None,
       "serverCpuSeconds": (server_after - server_before) / clk
       if server_before is not None and server_after is not None else None}
cycles = seconds = None
lateness = None
if who == "vantrel":
    log = output
    pattern = re.compile(r"Sampling thread (\d+) schedule: (\d+) cycles in "
                         r"([0-9]+(?:\.[0-9]+)?(?:[eE][-+]?[0-9]+)?) s, lateness p50 (-?\d+) us, "
                         r"p99 (-?\d+) us, max (-?\d+) us")
    try:
        with open(log, errors="replace") as f:
            matches = pattern.findall(f.read())
    except OSError:
        matches = []
    run["opcSourceCreated"] = False
    try:
        with open(log, errors="replace") as f:
            run["opcSourceCreated"] = "OPCUASource has been created" in f.read()
    except OSError:
        pass
    # One schedule line per source: the cycles add up, the lateness is the worst source's.
    last = {}
    for match in matches:
        last[match[0]] = match
    if last:
        lines = list(last.values())
        cycles = sum(int(line[1]) for line in lines)
        seconds = max(float(line[2]) for line in lines)
        lateness = {"p50": max(int(line[3]) for line in lines),
                    "p99": max(int(line[4]) for line in lines),
                    "max": max(int(line[5]) for line in lines)}
        run["rateSource"] = "log"
    elif len(timestamps) > 1:
        # No schedule line: the rate from the sample timestamps (microseconds) at the broker.
        span = (max(timestamps) - min(timestamps)) / 1e6
        cycles, seconds = samples, (samples * span / (len(timestamps) - 1)) if span > 0 else None
        run["rateSource"] = "broker"
else:
    result = None
    try:
        with open(output) as f:
            for line in f:
                if line.startswith("{"):
                    result = json.loads(line)
    except OSError:
        pass
    if result:
        cycles, seconds = result["cycles"], result["wallMicros"] / 1e6
        lateness = result["lateness"]
        run["bridgeResult"] = result
        run["rateSource"] = "bridge"
run["sources"] = max(len(sources), 1)
run["cycles"] = cycles
run["rate_achieved"] = cycles / seconds if cycles and seconds else None
run["lateness"] = lateness
counted = cycles * nodes if cycles else samples * nodes
run["values"] = counted
run["cpuPerMillion"] = (run["cpuSeconds"] / counted * 1e6
                        if counted and run["cpuSeconds"] is not None else None)
steady = None
if (first_ticks is not None and end_ticks is not None and run["rate_achieved"]
        and end_micros and first_micros and end_micros - first_micros > 1e6):
    window_values = (end_micros - first_micros) / 1e6 * run["rate_achieved"] * nodes
    steady = (end_ticks - first_ticks) / clk / window_values * 1e6
run["steadyCpuPerMillion"] = steady
# Context switches of all the process's threads per cycle, in the same steady window.
run["switchesPerCycle"] = None
if (first_switches is not None and end_switches is not None and run["rate_achieved"]
        and end_micros and first_micros and end_micros - first_micros > 1e6):
    window_cycles = (end_micros - first_micros) / 1e6 * run["rate_achieved"]
    run["switchesPerCycle"] = (end_switches - first_switches) / window_cycles
print(json.dumps(run))
EOF
}

report() {
  python3 - "$results" "$seconds" "$load_before" "$SECURED_MODE" "$SECURED_POLICY" <<'EOF'
import json, os, sys
runs = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
seconds = int(sys.argv[2])
load_before, load_after = float(sys.argv[3]), os.getloadavg()[0]
mode, policy = sys.argv[4], sys.argv[5]

def fmt(value, digits=2):
    if value is None:
        return "n/a"
    if isinstance(value, float):
        return "%.*f" % (digits, value)
    return str(value)

print()
print("Whole-service benchmark, %d s per run (cpu in CPU seconds per million channel values;"
      " secured runs: %s, %s)" % (seconds, mode, policy))
header = ("load", "program", "cpu/Mval", "steady", "sw/cycle", "rate/s", "lateness p50/p99 us",
          "RSS/peak MiB", "received", "server cpu s")
rows = [header]
summary = {"seconds": seconds, "securedMode": mode, "securedPolicy": policy,
           "loadAverageBefore": load_before,
           "loadAverageAfter": load_after, "loads": []}
loads = []
def label(sources, nodes, rate):
    return "%s%d nodes @ %d Hz" % ("%d x " % sources if sources > 1 else "", nodes, rate)
def mib(kib):
    return fmt(kib / 1024, 1) if kib else "n/a"
for run in runs:
    key = (run.get("sources", 1), run["nodes"], run["rate"])
    if key not in loads:
        loads.append(key)
for sources, nodes, rate in loads:
    entry = {"sources": sources, "nodes": nodes, "rate": rate}
    for run in runs:
        if (run.get("sources", 1), run["nodes"], run["rate"]) != (sources, nodes, rate):
            continue
        late = run["lateness"]
        security = run.get("security", "None")
        name = run["who"] + ("" if security == "None" else security)
        rows.append((
            label(sources, nodes, rate),
            run["who"] + ("" if security == "None" else " " + security), fmt(run["cpuPerMillion"]),
            fmt(run["steadyCpuPerMillion"]), fmt(run.get("switchesPerCycle"), 1),
            fmt(run["rate_achieved"], 1),
            "%s/%s" % (late["p50"], late["p99"]) if late else "n/a",
            "%s/%s" % (mib(run["rssKiB"]), mib(run.get("peakRssKiB"))),
            "%d samples" % run["receivedSamples"], fmt(run["serverCpuSeconds"]),
        ))
        entry[name] = {
            "securityMode": security,
            "securityPolicy": "None" if security == "None" else policy,
            "cpuSecondsPerMillionValues": run["cpuPerMillion"],
            "steadyCpuSecondsPerMillionValues": run["steadyCpuPerMillion"],
            "switchesPerCycle": run.get("switchesPerCycle"),
            "cpuSeconds": run["cpuSeconds"],
            "cycles": run["cycles"],
            "values": run["values"],
            "cyclesPerSecond": run["rate_achieved"],
            "latenessMicros": run["lateness"],
            "rssKiB": run["rssKiB"],
            "peakRssKiB": run.get("peakRssKiB"),
            "messagesReceived": run["messages"],
            "samplesReceived": run["receivedSamples"],
            "valuesReceived": run["receivedValues"],
            "serverCpuSeconds": run["serverCpuSeconds"],
            "exitStatus": run["exitStatus"],
        }
        if "bridgeResult" in run and run["values"]:
            # The bridge's own measure of its sampling loop (process.cpuUsage), for comparison.
            entry[name]["loopCpuSecondsPerMillionValues"] = (
                run["bridgeResult"]["loopCpuMicros"] / run["values"])
    def ratio(top, bottom, key):
        t, b = entry.get(top, {}), entry.get(bottom, {})
        if b.get(key) and t.get(key) is not None:
            return t[key] / b[key]
        return None
    cpu, steady = "cpuSecondsPerMillionValues", "steadyCpuSecondsPerMillionValues"
    secured_v, secured_b = "vantrel" + mode, "bridge" + mode
    entry["bridgeToVantrelCpuRatio"] = ratio("bridge", "vantrel", cpu)
    entry["bridgeToVantrelSteadyCpuRatio"] = ratio("bridge", "vantrel", steady)
    # The goals: vantrel secured / vantrel None <= 1.3, bridge secured / vantrel secured >= 10.
    entry["vantrelSecuredToNoneCpuRatio"] = ratio(secured_v, "vantrel", cpu)
    entry["vantrelSecuredToNoneSteadyCpuRatio"] = ratio(secured_v, "vantrel", steady)
    entry["bridgeToVantrelSecuredCpuRatio"] = ratio(secured_b, secured_v, cpu)
    entry["bridgeToVantrelSecuredSteadyCpuRatio"] = ratio(secured_b, secured_v, steady)
    summary["loads"].append(entry)

widths = [max(len(row[i]) for row in rows) for i in range(len(header))]
for index, row in enumerate(rows):
    print("  ".join(cell.ljust(widths[i]) for i, cell in enumerate(row)).rstrip())
    if index == 0:
        print("  ".join("-" * w for w in widths))
print()
for entry in summary["loads"]:
    name = label(entry["sources"], entry["nodes"], entry["rate"])
    if entry.get("bridge"):
        print("%s: bridge/vantrel CPU per value %s (steady %s; goal >= 10)" % (
            name, fmt(entry["bridgeToVantrelCpuRatio"]),
            fmt(entry["bridgeToVantrelSteadyCpuRatio"])))
    if entry.get("vantrel" + mode):
        print("%s: vantrel %s/None CPU per value %s (steady %s; goal <= 1.3)" % (
            name, mode, fmt(entry["vantrelSecuredToNoneCpuRatio"]),
            fmt(entry["vantrelSecuredToNoneSteadyCpuRatio"])))
    if entry.get("bridge" + mode):
        print("%s: bridge/vantrel %s CPU per value %s (steady %s; goal >= 10)" % (
            name, mode, fmt(entry["bridgeToVantrelSecuredCpuRatio"]),
            fmt(entry["bridgeToVantrelSecuredSteadyCpuRatio"])))
    if entry["sources"] > 1 and entry.get("vantrel"):
        print("%s: vantrel RSS %s MiB at the end, peak %s MiB (goal < 60 MB)" % (
            name, mib(entry["vantrel"]["rssKiB"]), mib(entry["vantrel"]["peakRssKiB"])))
print("load average (1 min) %.2f before, %.2f after: other work on the machine skews CPU times"
      % (load_before, load_after))
print()
print(json.dumps(summary, separators=(",", ":")))
EOF
}

read -r load_before _ </proc/loadavg
echo "opcua-service: $seconds s per run; work folder $work; load average $load_before"
# Warm-ups against a secured peer of their own: both clients make their certificates.
dir="$work/warm-up"
read -r opc_port broker_port <<<"$(free_ports 2)"
echo "opcua-service: warm-up (client certificates) against a secured peer :$opc_port"
start_broker "$dir/broker" "$broker_port"
start_peer "$dir/peer" "$opc_port" 1 secured
warm_up_bridge "$opc_port" "$broker_port" "$SECURED_MODE"
warm_up_vantrel "$opc_port" "$broker_port"
for pid in "$peer_pid" "$broker_pid"; do stop_process "$pid"; done

for load in "${LOADS[@]}"; do
  IFS=x read -r -a parts <<<"$load"
  if [ "${#parts[@]}" = 3 ]; then
    sources="${parts[0]}" nodes="${parts[1]}" rate="${parts[2]}"
  else
    sources=1 nodes="${parts[0]}" rate="${parts[1]}"
  fi
  if [ "$sources" -gt 1 ]; then
    # vantrel alone, one peer per source, without security.
    dir="$work/load-$sources-$nodes-$rate"
    read -r -a ports <<<"$(free_ports $((sources + 1)))"
    broker_port="${ports[$sources]}"
    opc_ports="$(IFS=,; echo "${ports[*]:0:$sources}")"
    echo "opcua-service: $sources sources of $nodes nodes at $rate Hz (peers :$opc_ports, broker :$broker_port)"
    start_broker "$dir/broker" "$broker_port"
    peer_pids=()
    for ((s = 0; s < sources; ++s)); do
      start_peer "$dir/peer-$s" "${ports[$s]}" "$nodes"
      peer_pids+=("$peer_pid")
    done
    start_subscriber "$dir/subscriber" "$broker_port"
    echo "opcua-service:   vantrel for $seconds s"
    run_vantrel "$dir" "$nodes" "$rate" "$opc_ports" "$broker_port"
    for pid in "$subscriber_pid" "${peer_pids[@]}" "$broker_pid"; do stop_process "$pid"; done
    continue
  fi
  dir="$work/load-$nodes-$rate"
  read -r opc_port secured_port broker_port <<<"$(free_ports 3)"
  echo "opcua-service: $nodes nodes at $rate Hz (peer :$opc_port, broker :$broker_port)"
  start_broker "$dir/broker" "$broker_port"
  start_peer "$dir/peer" "$opc_port" "$nodes"
  start_subscriber "$dir/subscriber" "$broker_port"
  echo "opcua-service:   vantrel for $seconds s"
  run_vantrel "$dir" "$nodes" "$rate" "$opc_port" "$broker_port"
  echo "opcua-service:   bridge for $seconds s"
  run_bridge "$dir" "$nodes" "$rate" "$opc_port" "$broker_port"
  for pid in "$subscriber_pid" "$peer_pid"; do stop_process "$pid"; done
  if [ "$SECURED_RUNS" = 0 ]; then
    stop_process "$broker_pid"
    continue
  fi

  echo "opcua-service:   secured peer :$secured_port ($SECURED_MODE, $SECURED_POLICY)"
  start_peer "$dir/peer-secured" "$secured_port" "$nodes" secured
  start_subscriber "$dir/subscriber-secured" "$broker_port"
  echo "opcua-service:   vantrel $SECURED_MODE for $seconds s"
  run_vantrel "$dir" "$nodes" "$rate" "$secured_port" "$broker_port" "$SECURED_MODE"
  echo "opcua-service:   bridge $SECURED_MODE for $seconds s"
  run_bridge "$dir" "$nodes" "$rate" "$secured_port" "$broker_port" "$SECURED_MODE"
  for pid in "$subscriber_pid" "$peer_pid" "$broker_pid"; do stop_process "$pid"; done
done

report
if python3 - "$results" <<'EOF'
import json, sys
runs = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
sys.exit(0 if all(run["receivedSamples"] > 0 for run in runs) else 1)
EOF
then
  exit 0
fi
echo "opcua-service: a run delivered no samples to the broker (see the messages above)" >&2
exit 1
