#!/usr/bin/env bash
# Whole-service benchmark of the HTTP API under load, and what that load does to the data path.
#
# Usage: bash bench/rest-api.sh [seconds]   (default 30: the length of each of the two phases)
#
# One FILEIMPORT source ("Bench") replays a generated recording of 100 numeric channels, one
# line per 10 ms cycle (100 lines a second), to a local mosquitto; a mosquitto_sub subscriber
# (QoS 1) takes vantrel/Bench/dc/all and bench/store-forward.py counts the distinct sample
# timestamps it gets. The API listens on 127.0.0.1 on a free port. Phases, each `seconds` long
# once the first message has arrived:
#   1 quiet   no API requests but the ring buffer poll below
#   2 load    wrk, 2 threads and 8 connections, keeps asking GET /api/status/RuntimeTests and
#             GET /api/getSamplesContent by turns (bench/rest-api.lua): requests per second,
#             latency percentiles, failed requests
# then a few seconds more without load, so that the packets holding the lines of phase 2 come
# out, and the stop. For each phase:
#   lines/s     the replay rate, from the position of the recording's file descriptor in
#               /proc/<pid>/fdinfo (the lines are of equal length; the read-ahead of the stream
#               makes it a dozen lines early at most)
#   received    the distinct samples the subscriber got of the lines replayed in the phase
#   delay       arrival of a message at the subscriber less the time the replay got to its
#               newest line (file positions read every 0.1 s), relative to the quickest message
#               of the quiet phase
#   ring buffer "Used size" of GET /api/status/buffer, asked every 0.1 s in both phases
#   CPU         utime+stime of vantrel from /proc/<pid>/stat
# Goals: at least 2,000 requests/s, no failed request, no sample missing, the replay rate under
# load within 2 % of the quiet one and the delay of the messages not more than 1 s above it.
# The last line printed is a JSON summary. The exit status is 3 when a goal is missed, 1 when
# the run itself failed.
#
# Needs build/default/bin/vantrel (it builds nothing); mosquitto, mosquitto_sub, mosquitto_pub,
# python3 and wrk on the path (wrk is installed with apt-get when it is missing and the script
# runs as root). KEEP_WORK=1 keeps the work folder (service log, settings, wrk output).
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"

seconds="${1:-30}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 5 ]; then
  echo "usage: bash bench/rest-api.sh [seconds]   (whole seconds, at least 5)" >&2
  exit 2
fi

binary="$repo/build/default/bin/vantrel"
recorder="$repo/bench/store-forward.py"
helper="$repo/bench/rest-api.py"
lua="$repo/bench/rest-api.lua"
if [ ! -x "$binary" ]; then
  echo "rest-api: $binary is missing; build it first (cmake --preset default && cmake --build --preset default)" >&2
  exit 1
fi
for tool in mosquitto mosquitto_sub mosquitto_pub python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "rest-api: $tool not found; the benchmark needs the mosquitto broker and clients (scripts/install-deps.sh installs them) and python3" >&2
    exit 1
  fi
done
if ! command -v wrk >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ]; then
    echo "rest-api: wrk not found; installing it (apt-get install -y wrk)" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y wrk >&2 ||
      { echo "rest-api: apt-get could not install wrk" >&2; exit 1; }
  else
    echo "rest-api: wrk not found; install the Debian package wrk (sudo apt-get install -y wrk) and run again" >&2
    exit 1
  fi
fi

CHANNELS=100
RATE=100                        # lines a second: one line per 10 ms cycle
SOURCE=Bench
TOPIC="vantrel/$SOURCE/dc/all"
THREADS=2
CONNECTIONS=8
STOP_WAIT=30                    # seconds a process gets to end after SIGTERM
START_WAIT=60                   # seconds until the first message must have arrived
WARM_UP=3                       # seconds after the first message before phase 1
SETTLE=8                        # seconds after phase 2, for the packets still on their way
CLK_TCK="$(getconf CLK_TCK)"

work="$(mktemp -d -t vantrel-rest-api.XXXXXX)"
# mosquitto drops to its own user when started as root: its files must be readable.
chmod 755 "$work"
marks="$work/marks"
: >"$marks"

BENCH_NAME=rest-api
. "$repo/bench/lib.sh"

trap cleanup EXIT
trap 'exit 130' INT TERM

mark() {  # name: wall time, CPU ticks of vantrel and the replay line at this moment
  local micros ticks line
  micros="$(now_micros)"
  cpu_ticks "$vantrel_pid"
  replay_line "$vantrel_pid"
  echo "$1 $micros ${ticks:--} ${line:--}" >>"$marks"
}

received_status() {  # sets rx_distinct and rx_probes from the counter's status
  local _messages _samples _dups _max _prefix _other _bad _at
  rx_distinct=0 rx_probes=0
  read -r _messages _samples rx_distinct _dups _max _prefix _other _bad rx_probes _at \
    2>/dev/null <"$work/status" || true
}

watch_for() {  # seconds: waits, ending the run when vantrel ends meanwhile
  local deadline=$(($(now_micros) + $1 * 1000000))
  while [ "$(now_micros)" -lt "$deadline" ]; do
    alive || fail "vantrel ended during the run"
    sleep 0.25
  done
}

# ---- set-up -----------------------------------------------------------------------------------

read -r load_before _ </proc/loadavg
read -r broker_port rest_port <<<"$(free_ports 2)"
base="$work/vantrel"
mkdir -p "$base/build/bin" "$base/build/templates" "$base/build/helper/UI" \
  "$base/build/helper/FileImport" "$base/devFiles/settings/vantrel/Settings"
cp "$binary" "$base/build/bin/vantrel"
cp "$repo"/templates/*.json "$base/build/templates/"
service_log="$base/devFiles/logs/vantrel/ServiceLogs/ServiceLog.txt"

# Long enough for both phases, the start and the stop.
lines=$(((seconds * 2 + 120) * RATE))
start_epoch=$(($(date +%s) - 1))
python3 "$recorder" recording --dir "$base/build/helper/FileImport" --channels "$CHANNELS" \
  --lines "$lines" --start-epoch "$start_epoch" >"$work/recording.json"
# The name holds a blank: it comes last.
read -r header_bytes line_bytes start_micros recording_name <<<"$(python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))
print(r["headerBytes"], r["lineBytes"], r["startMicros"], r["file"])' "$work/recording.json")"
# The service replays its own copy of the import folder.
replay_path="$base/devFiles/apps/vantrel/helper/FileImport/$recording_name"

python3 "$recorder" settings --template "$repo/templates/settings_template.json" \
  --output "$base/devFiles/settings/vantrel/Settings/settings.json" --broker-port "$broker_port" \
  --rest-port "$rest_port" --source "$SOURCE" --rate "$RATE"

echo "rest-api: $seconds s per phase; $CHANNELS channels at $RATE lines/s; API 127.0.0.1:$rest_port; broker :$broker_port; work folder $work; load average $load_before"

mkdir -p "$work/broker"
printf 'listener %s 127.0.0.1\nallow_anonymous true\nmax_queued_messages 1000000\nlog_dest stderr\nlog_type error\nlog_type warning\n' \
  "$broker_port" >"$work/broker/mosquitto.conf"
chmod 644 "$work/broker/mosquitto.conf"
mosquitto -c "$work/broker/mosquitto.conf" >"$work/broker/mosquitto.out" 2>"$work/broker/mosquitto.log" &
broker_pid=$!
running[$broker_pid]="mosquitto"
for _ in $(seq 100); do port_accepts "$broker_port" && break; sleep 0.1; done
port_accepts "$broker_port" || { cat "$work/broker/mosquitto.log" >&2; fail "mosquitto did not start on port $broker_port"; }

mkdir -p "$work/subscriber"
mosquitto_sub -h 127.0.0.1 -p "$broker_port" -q 1 -i "vantrel-rest-api-$$" -t "$TOPIC" \
  -t bench/ready -F '%U %l %p' >"$work/subscriber/messages" 2>"$work/subscriber/subscriber.err" &
subscriber_pid=$!
running[$subscriber_pid]="mosquitto_sub"
python3 "$recorder" follow --input "$work/subscriber/messages" --status "$work/status" \
  --rows "$work/rows" --summary "$work/received.json" --done-file "$work/done" \
  --start-micros "$start_micros" --lines "$lines" 2>"$work/subscriber/follow.err" &
follow_pid=$!
running[$follow_pid]="counter"
for _ in $(seq 100); do
  mosquitto_pub -h 127.0.0.1 -p "$broker_port" -q 1 -t bench/ready -m ready 2>/dev/null || true
  sleep 0.2
  received_status
  [ "$rx_probes" -gt 0 ] && break
done
[ "$rx_probes" -gt 0 ] || { cat "$work/subscriber/subscriber.err" "$work/subscriber/follow.err" >&2; fail "the subscriber did not come up"; }

# The file names carry local time; the recording's is written in UTC. The status route writes a
# line to standard output per request: it goes to a file here.
(cd "$base" && TZ=UTC exec "$base/build/bin/vantrel") >"$base/vantrel.out" 2>"$base/vantrel.err" &
vantrel_pid=$!
running[$vantrel_pid]="vantrel"

deadline=$(($(now_micros) + START_WAIT * 1000000))
while :; do
  alive || fail "vantrel ended at the start"
  received_status
  [ "$rx_distinct" -gt 0 ] && break
  [ "$(now_micros)" -lt "$deadline" ] || fail "no data message within $START_WAIT s"
  sleep 0.2
done
port_accepts "$rest_port" || fail "the API does not accept connections on 127.0.0.1:$rest_port"
sleep "$WARM_UP"

# The ring buffer's fill, over both phases.
python3 "$helper" poll --url "http://127.0.0.1:$rest_port/api/status/buffer" \
  --output "$work/buffer" --done-file "$work/poll-done" --interval 0.1 --pid "$vantrel_pid" \
  --replay-path "$replay_path" --header-bytes "$header_bytes" --line-bytes "$line_bytes" \
  2>"$work/poll.err" &
poll_pid=$!
running[$poll_pid]="buffer poll"

# ---- phase 1: quiet -----------------------------------------------------------------------------
echo "rest-api: phase 1, no load, $seconds s"
mark quiet_start
watch_for "$seconds"
mark quiet_end

# ---- phase 2: load ------------------------------------------------------------------------------
echo "rest-api: phase 2, wrk -t $THREADS -c $CONNECTIONS --latency, $seconds s"
mark load_start
wrk -t "$THREADS" -c "$CONNECTIONS" -d "${seconds}s" --latency -s "$lua" \
  "http://127.0.0.1:$rest_port" >"$work/wrk.out" 2>"$work/wrk.err" &
wrk_pid=$!
running[$wrk_pid]="wrk"
while kill -0 "$wrk_pid" 2>/dev/null; do
  alive || fail "vantrel ended under load"
  sleep 0.1
done
wrk_status=0
wait "$wrk_pid" || wrk_status=$?
unset "running[$wrk_pid]"
mark load_end
[ "$wrk_status" = 0 ] || { cat "$work/wrk.err" >&2; fail "wrk failed (status $wrk_status)"; }

# ---- the rest -----------------------------------------------------------------------------------
watch_for "$SETTLE"
touch "$work/poll-done"
mark stop
stop_process "$vantrel_pid"
[ "$stop_status" = 0 ] || echo "rest-api: vantrel exited with status $stop_status" >&2
stop_process "$poll_pid"
sleep 2  # the subscriber takes what was published at the stop
touch "$work/done"
for _ in $(seq 300); do kill -0 "$follow_pid" 2>/dev/null || break; sleep 0.1; done
stop_process "$follow_pid"
[ -s "$work/received.json" ] || fail "the counter gave no result: $(cat "$work/subscriber/follow.err")"
stop_process "$subscriber_pid"
stop_process "$broker_pid"

status=0
python3 "$helper" report --marks "$marks" --summary "$work/received.json" --rows "$work/rows" \
  --recording "$work/recording.json" --buffer "$work/buffer" --wrk "$work/wrk.out" \
  --seconds "$seconds" --rate "$RATE" --clk-tck "$CLK_TCK" --load-before "$load_before" \
  --threads "$THREADS" --connections "$CONNECTIONS" --stdout-file "$base/vantrel.out" || status=$?
if grep -q -E "\] \[(error|critical)\]" "$service_log" 2>/dev/null; then
  echo "rest-api: errors in the service log:" >&2
  grep -E "\] \[(error|critical)\]" "$service_log" | tail -n 10 >&2
fi
exit "$status"
