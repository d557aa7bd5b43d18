#!/usr/bin/env bash
# Whole-service benchmark of the MQTT sink's store and forward: what an outage of the broker
# costs while it lasts, and how fast the stored packets go out once the broker is back.
#
# Usage: bash bench/store-forward.sh [seconds-per-phase]   (default 30)
#
# One FILEIMPORT source ("Bench") replays a generated recording of 100 numeric channels, one
# line per 10 ms cycle: 100 lines and 10,000 channel values a second. A mosquitto_sub subscriber
# (QoS 1, a session that outlives the broker's restart) takes the all-channel topic
# vantrel/Bench/dc/all; bench/store-forward.py counts the distinct sample timestamps it gets.
# Phases, each lasting seconds-per-phase once the first message has arrived:
#   1 broker up   CPU per value and RSS
#   2 outage      broker stopped: packets go to the store (ten in memory, the rest in *.seg
#                 files under <devFiles>/store/vantrel/Bench); CPU per value, RSS, store size
#   3 drain       broker started again on the same port: the time until the segment files are
#                 gone and the subscriber has every line up to the one replayed at the restart;
#                 the drain rate in samples per second and as a multiple of real time
#                 (100 samples/s); the phase lasts at least seconds-per-phase and at most three
#                 times that while the drain is not done. The drain time includes the wait
#                 until the service is connected again (its reconnection back-off, up to 2 s);
#                 the rate of the publishing alone, from the reconnection in the service log,
#                 is shown beside it
# then whether the goals hold (drain at least 10x real time, CPU per value in the outage at most
# twice that with the broker up) and the samples received against the lines replayed up to the
# stop. The lines replayed are read from the position of the recording's file descriptor in
# /proc/<pid>/fdinfo: the lines are of equal length, the read-ahead of the stream makes it a
# dozen lines early at most.
#   CPU      utime+stime of the process (/proc/<pid>/stat) per channel value produced, i.e.
#            per channel of a line read in the phase, in microseconds
#   RSS      VmRSS at the end of the phase and the highest seen in it (every 0.25 s)
# The last line printed is a JSON summary. The exit status is 3 when a goal is missed or lines
# are missing, 1 when the run itself failed.
#
# Needs build/default/bin/vantrel (it builds nothing); mosquitto, mosquitto_sub, mosquitto_pub
# and python3 on the path. STORE_MAX_MB overrides processing.sinks.mqttWriter.storeMaxMegabytes;
# KEEP_WORK=1 keeps the work folder (service log, settings, received messages) afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"

seconds="${1:-30}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 5 ]; then
  echo "usage: bash bench/store-forward.sh [seconds-per-phase]   (whole seconds, at least 5)" >&2
  exit 2
fi

binary="$repo/build/default/bin/vantrel"
helper="$repo/bench/store-forward.py"
if [ ! -x "$binary" ]; then
  echo "store-forward: $binary is missing; build it first (cmake --preset default && cmake --build --preset default)" >&2
  exit 1
fi
for tool in mosquitto mosquitto_sub mosquitto_pub python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "store-forward: $tool not found; the benchmark needs the mosquitto broker and clients (scripts/install-deps.sh installs them) and python3" >&2
    exit 1
  fi
done

CHANNELS=100
RATE=100                        # lines a second: one line per 10 ms cycle
SOURCE=Bench
TOPIC="vantrel/$SOURCE/dc/all"
STOP_WAIT=30                    # seconds a process gets to end after SIGTERM
START_WAIT=60                   # seconds until the first message must have arrived
WARM_UP=3                       # seconds after the first message before phase 1
DRAIN_LIMIT=$((3 * seconds))    # longest phase 3 while the drain is not done
CLK_TCK="$(getconf CLK_TCK)"

work="$(mktemp -d -t vantrel-store-forward.XXXXXX)"
# mosquitto drops to its own user when started as root: its files must be readable.
chmod 755 "$work"
marks="$work/marks"
: >"$marks"

BENCH_NAME=store-forward
. "$repo/bench/lib.sh"

trap cleanup EXIT
trap 'exit 130' INT TERM

# The figures below are read without starting processes, so that watching a run costs little.

segment_files() {  # sets segments to the number of *.seg files in the store
  local files
  shopt -s nullglob
  files=("$store_dir"/*.seg)
  shopt -u nullglob
  segments=${#files[@]}
}

store_size() {  # sets store_bytes to the bytes of all files in the store, segments to the *.seg files
  store_bytes=0
  segment_files
  [ -d "$store_dir" ] || return 0
  store_bytes="$(du -sb "$store_dir" 2>/dev/null | cut -f1)"
  store_bytes="${store_bytes:-0}"
}

mark() {  # name: one line of figures at this moment for the report
  local micros ticks rss line store_bytes=- segments=-
  micros="$(now_micros)"
  cpu_ticks "$vantrel_pid"
  rss_kib "$vantrel_pid"
  replay_line "$vantrel_pid"
  if [ "${2:-}" = store ]; then store_size; fi
  echo "$1 $micros ${ticks:--} ${rss:--} ${line:--} $store_bytes $segments" >>"$marks"
}

received_status() {  # sets rx_messages, rx_distinct, rx_max, rx_probes from the counter's status
  local _samples _dups _prefix _other _bad _at
  rx_messages=0 rx_distinct=0 rx_max=-1 rx_probes=0
  read -r rx_messages _samples rx_distinct _dups rx_max _prefix _other _bad rx_probes _at \
    2>/dev/null <"$work/status" || true
}

start_broker() {  # port: a broker that keeps its subscriptions over a restart
  local dir="$work/broker"
  mkdir -p "$dir"
  chmod 777 "$dir"  # the persistence file is written by mosquitto's own user
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence true\npersistence_location %s/\nmax_queued_messages 1000000\nlog_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\n' \
    "$1" "$dir" >"$dir/mosquitto.conf"
  chmod 644 "$dir/mosquitto.conf"
  mosquitto -c "$dir/mosquitto.conf" >>"$dir/mosquitto.out" 2>>"$dir/mosquitto.log" &
  broker_pid=$!
  running[$broker_pid]="mosquitto"
  for _ in $(seq 100); do port_accepts "$1" && return 0; sleep 0.1; done
  echo "store-forward: mosquitto did not start on port $1:" >&2
  cat "$dir/mosquitto.log" >&2
  exit 1
}

start_subscriber() {  # port
  local dir="$work/subscriber"
  mkdir -p "$dir"
  # -c with a fixed id: the broker keeps the subscription, and what arrives while the
  # subscriber reconnects, over the broker's restart.
  mosquitto_sub -h 127.0.0.1 -p "$1" -q 1 -c -i "vantrel-store-forward-$$" -t "$TOPIC" \
    -t bench/ready -F '%U %l %p' >"$dir/messages" 2>"$dir/subscriber.err" &
  subscriber_pid=$!
  running[$subscriber_pid]="mosquitto_sub"
  python3 "$helper" follow --input "$dir/messages" --status "$work/status" --rows "$work/rows" \
    --summary "$work/received.json" --done-file "$work/done" \
    --start-micros "$start_micros" --lines "$lines" 2>"$dir/follow.err" &
  follow_pid=$!
  running[$follow_pid]="counter"
  for _ in $(seq 100); do
    mosquitto_pub -h 127.0.0.1 -p "$1" -q 1 -t bench/ready -m ready 2>/dev/null || true
    sleep 0.2
    received_status
    [ "$rx_probes" -gt 0 ] && return 0
  done
  echo "store-forward: the subscriber did not come up:" >&2
  cat "$dir/subscriber.err" "$dir/follow.err" >&2
  exit 1
}

watch_until() {  # deadline_micros peak_name: samples RSS until the deadline, keeps the highest
  local deadline="$1" peak=0
  while [ "$(now_micros)" -lt "$deadline" ]; do
    alive || fail "vantrel ended during the run"
    rss_kib "$vantrel_pid"
    if [ -n "$rss" ] && [ "$rss" -gt "$peak" ]; then peak="$rss"; fi
    sleep 0.25
  done
  echo "$2 $peak" >>"$marks"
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
store_dir="$base/devFiles/store/vantrel/$SOURCE"

# Long enough for all phases with the longest drain, the start and the stop.
lines=$(((seconds * 6 + 120) * RATE))
start_epoch=$(($(date +%s) - 1))
python3 "$helper" recording --dir "$base/build/helper/FileImport" --channels "$CHANNELS" \
  --lines "$lines" --start-epoch "$start_epoch" >"$work/recording.json"
# The name holds a blank: it comes last.
read -r header_bytes line_bytes start_micros recording_name <<<"$(python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))
print(r["headerBytes"], r["lineBytes"], r["startMicros"], r["file"])' "$work/recording.json")"
# The service replays its own copy of the import folder.
replay_path="$base/devFiles/apps/vantrel/helper/FileImport/$recording_name"

# The sampling rate of a source: a packet is five seconds of samples at that rate.
python3 "$helper" settings --template "$repo/templates/settings_template.json" \
  --output "$base/devFiles/settings/vantrel/Settings/settings.json" --broker-port "$broker_port" \
  --rest-port "$rest_port" --source "$SOURCE" --rate "$RATE" ${STORE_MAX_MB:+--store-megabytes "$STORE_MAX_MB"}

echo "store-forward: $seconds s per phase; $CHANNELS channels at $RATE lines/s; recording of $lines lines; broker :$broker_port; work folder $work; load average $load_before"
start_broker "$broker_port"
start_subscriber "$broker_port"

# The file names carry local time; the recording's is written in UTC.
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
sleep "$WARM_UP"

# ---- phase 1: broker up -------------------------------------------------------------------------
echo "store-forward: phase 1, broker up, $seconds s"
mark up_start
watch_until $(($(now_micros) + seconds * 1000000)) up_peak
mark up_end

# ---- phase 2: outage ------------------------------------------------------------------------------
echo "store-forward: phase 2, broker stopped, $seconds s"
stop_process "$broker_pid"
mark outage_start
watch_until $(($(now_micros) + seconds * 1000000)) outage_peak
mark outage_end store
tail_line="$(tail -n 1 "$marks")"
read -r _ _ _ _ _ bytes_at_end segs_at_end <<<"$tail_line"
echo "store-forward:   store at the end of the outage: $bytes_at_end bytes, $segs_at_end segment files"

# ---- phase 3: drain -------------------------------------------------------------------------------
echo "store-forward: phase 3, broker started again, at least $seconds s"
start_broker "$broker_port"
mark restart
# The subscriber gets this once it is connected again: the time it was away after the restart.
mosquitto_pub -h 127.0.0.1 -p "$broker_port" -q 1 -t bench/ready -m restart 2>/dev/null || true
read -r _ restart_micros _ _ restart_line _ <<<"$(tail -n 1 "$marks")"
[ "$restart_line" != - ] || fail "the replay is not running at the restart of the broker"
phase_end=$((restart_micros + seconds * 1000000))
limit=$((restart_micros + DRAIN_LIMIT * 1000000))
drained=0 seg_gone=0 peak=0
while :; do
  alive || fail "vantrel ended during the drain"
  now="$(now_micros)"
  rss_kib "$vantrel_pid"
  if [ -n "$rss" ] && [ "$rss" -gt "$peak" ]; then peak="$rss"; fi
  if [ "$drained" = 0 ]; then
    segment_files
    if [ "$seg_gone" = 0 ] && [ "$segments" = 0 ]; then
      seg_gone=1
      echo "segments_gone $now" >>"$marks"
    fi
    received_status
    if [ "$seg_gone" = 1 ] && [ "$segments" = 0 ] && [ "$rx_max" -ge "$restart_line" ]; then
      drained=1
      mark drain_end
      echo "drain_peak $peak" >>"$marks"
      peak=0
      echo "store-forward:   drained after $(((now - restart_micros) / 1000)) ms"
    elif [ "$now" -ge "$limit" ]; then
      mark drain_timeout
      echo "drain_peak $peak" >>"$marks"
      echo "store-forward:   not drained after $DRAIN_LIMIT s" >&2
      break
    fi
    sleep 0.05
  else
    [ "$now" -lt "$phase_end" ] || break
    sleep 0.25
  fi
done
[ "$drained" = 1 ] && echo "after_peak $peak" >>"$marks"

# ---- stop -----------------------------------------------------------------------------------------
mark stop
stop_process "$vantrel_pid"
[ "$stop_status" = 0 ] || echo "store-forward: vantrel exited with status $stop_status" >&2
sleep 2  # the subscriber takes what was published at the stop
touch "$work/done"
for _ in $(seq 300); do kill -0 "$follow_pid" 2>/dev/null || break; sleep 0.1; done
stop_process "$follow_pid"
[ -s "$work/received.json" ] || fail "the counter gave no result: $(cat "$work/subscriber/follow.err")"
stop_process "$subscriber_pid"
stop_process "$broker_pid"

status=0
python3 "$helper" report --marks "$marks" --summary "$work/received.json" --rows "$work/rows" \
  --recording "$work/recording.json" --output "$work/summary.json" --seconds "$seconds" \
  --rate "$RATE" --clk-tck "$CLK_TCK" --load-before "$load_before" \
  --service-log "$service_log" || status=$?
if grep -q -E "the store is full|are lost|damaged records|cannot be used" "$service_log" 2>/dev/null; then
  echo "store-forward: the service log reports lost or unusable data:" >&2
  grep -E "the store is full|are lost|damaged records|cannot be used" "$service_log" | tail -n 10 >&2
fi
exit "$status"
