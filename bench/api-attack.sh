#!/usr/bin/env bash
# Whole-service benchmark of the HTTP API under attack: how quickly an ordinary request is
# answered while slow connections hold the server, and how much memory requests without a login
# cost the service.
#
# Usage: bash bench/api-attack.sh [probes]   (default 50: requests per latency phase)
#
# The service replays a generated recording (10 channels, 100 lines/s) through one FILEIMPORT
# source ("Bench") to a local mosquitto; mosquitto_sub takes vantrel/Bench/dc/all. The API
# listens on 127.0.0.1 on a free port. Phases:
#   idle     `probes` GETs of /api/version with curl from fresh connections, one every 0.2 s
#            (the phase lasts at least 30 s):
#            p50 / p99 / max of curl's time_total over the answered ones, and the failed ones
#            (no answer within PROBE_TIMEOUT s)
#   slow     the same while 200 connections send nothing and 20 send one byte of a head per
#            second (bench/api-attack.py slow; a connection the server closes is opened again),
#            and the data messages a minute that reached the subscriber in each of the two phases
#   attacks  one at a time, each on a freshly started service and without a login: a chunked
#            body of 256 MiB to POST /api/login, a gzip body that inflates to 64 MiB, a JSON
#            array of 15 MiB with its length announced, and a head of a million header lines.
#            For each: the answer's status (or "closed"), the bytes the server took before it
#            answered, VmRSS idle before and the peak (VmHWM, reset through
#            /proc/<pid>/clear_refs just before) after.
# The figures are printed as a table and, in the last line, as JSON. The script asserts nothing;
# the exit status is 1 only when the run itself failed.
#
# Needs build/default/bin/vantrel (it builds nothing); mosquitto, mosquitto_sub, curl and
# python3 on the path. KEEP_WORK=1 keeps the work folder (service log, settings, raw figures).
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"

probes="${1:-50}"
if ! [[ "$probes" =~ ^[0-9]+$ ]] || [ "$probes" -lt 1 ]; then
  echo "usage: bash bench/api-attack.sh [probes]   (a whole number, at least 1)" >&2
  exit 2
fi

binary="$repo/build/default/bin/vantrel"
recorder="$repo/bench/store-forward.py"
helper="$repo/bench/api-attack.py"
if [ ! -x "$binary" ]; then
  echo "api-attack: $binary is missing; build it first (cmake --preset default && cmake --build --preset default)" >&2
  exit 1
fi
for tool in mosquitto mosquitto_sub curl python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "api-attack: $tool not found; the benchmark needs the mosquitto broker and client (scripts/install-deps.sh installs them), curl and python3" >&2
    exit 1
  fi
done

CHANNELS=10
RATE=100                        # lines a second: one line per 10 ms cycle
SOURCE=Bench
TOPIC="vantrel/$SOURCE/dc/all"
IDLE_CONNECTIONS=200
TRICKLE_CONNECTIONS=20
PROBE_TIMEOUT=5                 # seconds a probe may take before it counts as failed
PROBE_PAUSE=0.2                 # seconds between two probes
MIN_PHASE=30                    # seconds a latency phase lasts at least
STOP_WAIT=30                    # seconds a process gets to end after SIGTERM
START_WAIT=60                   # seconds until the first message must have arrived
SETTLE=3                        # seconds after the first message, and before each attack
ATTACKS="chunked gzip json headers"

work="$(mktemp -d -t vantrel-api-attack.XXXXXX)"
# mosquitto drops to its own user when started as root: its files must be readable.
chmod 755 "$work"
results="$work/results"
: >"$results"

BENCH_NAME=api-attack
. "$repo/bench/lib.sh"

trap cleanup EXIT
trap 'exit 130' INT TERM

now() { date +%s.%N; }

messages_between() {  # from to: data messages that arrived at the subscriber in the window
  awk -v from="$1" -v to="$2" '$1 >= from && $1 < to { n++ } END { print n + 0 }' \
    "$work/subscriber/messages"
}

probe_phase() {  # name: `probes` GETs of /api/version, one JSON line into the results
  local name="$1" out="$work/probe-$1" i line phase_ends=$(($(date +%s) + MIN_PHASE))
  : >"$out"
  for i in $(seq "$probes"); do
    alive || fail "vantrel ended during the $name phase"
    # "000" and curl's time when it got no answer in time.
    line="$(curl -s -o /dev/null --max-time "$PROBE_TIMEOUT" -w '%{http_code} %{time_total}' \
      "http://127.0.0.1:$rest_port/api/version" 2>/dev/null)" || true
    echo "${line:-000 -}" >>"$out"
    sleep "$PROBE_PAUSE"
  done
  # The data messages come every five seconds: a phase lasts long enough to count some.
  while [ "$(date +%s)" -lt "$phase_ends" ]; do
    alive || fail "vantrel ended during the $name phase"
    sleep 0.2
  done
  python3 "$helper" latency --input "$out" --phase "$name" >>"$results"
}

start_vantrel() {  # starts the service in its tree; sets vantrel_pid
  # The file names carry local time; the recording's is written in UTC. The status route writes
  # a line to standard output per request: it goes to a file here.
  (cd "$base" && TZ=UTC exec "$base/build/bin/vantrel") >>"$base/vantrel.out" 2>>"$base/vantrel.err" &
  vantrel_pid=$!
  running[$vantrel_pid]="vantrel"
  local deadline=$(($(date +%s) + START_WAIT))
  until curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$rest_port/api/version"; do
    alive || fail "vantrel ended at the start"
    [ "$(date +%s)" -lt "$deadline" ] || fail "the API did not answer within $START_WAIT s"
    sleep 0.2
  done
}

# ---- set-up -----------------------------------------------------------------------------------

read -r broker_port rest_port <<<"$(free_ports 2)"
base="$work/vantrel"
mkdir -p "$base/build/bin" "$base/build/templates" "$base/build/helper/UI" \
  "$base/build/helper/FileImport" "$base/devFiles/settings/vantrel/Settings"
cp "$binary" "$base/build/bin/vantrel"
cp "$repo"/templates/*.json "$base/build/templates/"
service_log="$base/devFiles/logs/vantrel/ServiceLogs/ServiceLog.txt"

# Long enough for the start and both latency phases, failed probes included.
lines=$(((120 + 2 * (MIN_PHASE + probes * (PROBE_TIMEOUT + 1))) * RATE))
python3 "$recorder" recording --dir "$base/build/helper/FileImport" --channels "$CHANNELS" \
  --lines "$lines" --start-epoch "$(($(date +%s) - 1))" >"$work/recording.json"
python3 "$recorder" settings --template "$repo/templates/settings_template.json" \
  --output "$base/devFiles/settings/vantrel/Settings/settings.json" --broker-port "$broker_port" \
  --rest-port "$rest_port" --source "$SOURCE" --rate "$RATE"

echo "api-attack: $probes probes per phase; API 127.0.0.1:$rest_port; broker :$broker_port; work folder $work"

mkdir -p "$work/broker"
printf 'listener %s 127.0.0.1\nallow_anonymous true\nlog_dest stderr\nlog_type error\nlog_type warning\n' \
  "$broker_port" >"$work/broker/mosquitto.conf"
chmod 644 "$work/broker/mosquitto.conf"
mosquitto -c "$work/broker/mosquitto.conf" >"$work/broker/mosquitto.out" 2>"$work/broker/mosquitto.log" &
broker_pid=$!
running[$broker_pid]="mosquitto"
for _ in $(seq 100); do port_accepts "$broker_port" && break; sleep 0.1; done
port_accepts "$broker_port" || { cat "$work/broker/mosquitto.log" >&2; fail "mosquitto did not start on port $broker_port"; }

mkdir -p "$work/subscriber"
: >"$work/subscriber/messages"
mosquitto_sub -h 127.0.0.1 -p "$broker_port" -q 1 -t "$TOPIC" -F '%U' \
  >"$work/subscriber/messages" 2>"$work/subscriber/subscriber.err" &
subscriber_pid=$!
running[$subscriber_pid]="mosquitto_sub"

start_vantrel
deadline=$(($(date +%s) + START_WAIT))
until [ -s "$work/subscriber/messages" ]; do
  alive || fail "vantrel ended at the start"
  [ "$(date +%s)" -lt "$deadline" ] || fail "no data message within $START_WAIT s"
  sleep 0.2
done
sleep "$SETTLE"

# ---- latency, idle and under slow connections ----------------------------------------------------

echo "api-attack: idle phase, $probes probes"
idle_start="$(now)"
probe_phase idle
idle_end="$(now)"

echo "api-attack: slow phase, $probes probes beside $IDLE_CONNECTIONS idle and $TRICKLE_CONNECTIONS trickling connections"
python3 "$helper" slow --port "$rest_port" --idle "$IDLE_CONNECTIONS" \
  --trickle "$TRICKLE_CONNECTIONS" --ready-file "$work/slow-ready" \
  --done-file "$work/slow-done" >"$work/slow.json" 2>"$work/slow.err" &
slow_pid=$!
running[$slow_pid]="slow connections"
for _ in $(seq 300); do [ -f "$work/slow-ready" ] && break; sleep 0.1; done
[ -f "$work/slow-ready" ] || fail "the slow connections did not open: $(cat "$work/slow.err")"
slow_start="$(now)"
probe_phase "slow ($IDLE_CONNECTIONS idle + $TRICKLE_CONNECTIONS trickling)"
slow_end="$(now)"
touch "$work/slow-done"
for _ in $(seq 100); do kill -0 "$slow_pid" 2>/dev/null || break; sleep 0.1; done
stop_process "$slow_pid"
cat "$work/slow.json" >>"$results" 2>/dev/null || true
# Messages per phase, scaled to the idle phase's length.
python3 - "$(messages_between "$idle_start" "$idle_end")" "$(messages_between "$slow_start" "$slow_end")" \
  "$idle_start" "$idle_end" "$slow_start" "$slow_end" >>"$results" <<'EOF'
import json, sys
idle, slow = int(sys.argv[1]), int(sys.argv[2])
print(json.dumps({"messages": {"idle": idle, "slow": slow,
                               "idleSeconds": round(float(sys.argv[4]) - float(sys.argv[3]), 1),
                               "slowSeconds": round(float(sys.argv[6]) - float(sys.argv[5]), 1)}}))
EOF

stop_process "$vantrel_pid"

# ---- memory under attacks without a login ----------------------------------------------------------

# Each attack meets a freshly started service: memory an attack took is not given back to the
# system, so a second attack on the same process would start from the first one's peak.
for kind in $ATTACKS; do
  start_vantrel
  sleep "$SETTLE"
  echo "api-attack: attack $kind"
  python3 "$helper" attack --port "$rest_port" --pid "$vantrel_pid" --kind "$kind" \
    >>"$results" 2>"$work/attack-$kind.err" ||
    fail "the $kind attack failed: $(cat "$work/attack-$kind.err")"
  alive || fail "vantrel ended during the $kind attack"
  stop_process "$vantrel_pid"
done

stop_process "$subscriber_pid"
stop_process "$broker_pid"
python3 "$helper" report --results "$results"
