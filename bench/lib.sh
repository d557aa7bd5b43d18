# Process handling shared by the benchmark scripts; sourced, not run. The script sets before:
#   BENCH_NAME   the prefix of its messages ("rest-api", ...)
#   STOP_WAIT    seconds a process gets to end after SIGTERM
# and, where it uses them: work (its work folder), service_log, vantrel_pid, and for
# replay_line replay_path, header_bytes and line_bytes.

declare -A running=()  # pid -> name, every child still to be ended

stop_process() {  # pid: SIGTERM, then SIGKILL after STOP_WAIT seconds; sets stop_status
  local pid="$1"
  stop_status=0
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq $((STOP_WAIT * 10))); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      echo "$BENCH_NAME: ${running[$pid]:-process $pid} did not end on SIGTERM; killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  wait "$pid" 2>/dev/null || stop_status=$?
  unset "running[$pid]"
}

cleanup() {  # at the exit: ends every child still running, removes the work folder
  trap - EXIT INT TERM
  local pid
  for pid in "${!running[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${!running[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ "${KEEP_WORK:-0}" = 1 ]; then
    echo "$BENCH_NAME: kept $work" >&2
  else
    rm -rf "$work"
  fi
}

fail() {  # message: ends the run, with the end of the service log when there is one
  echo "$BENCH_NAME: $1" >&2
  if [ -n "${service_log:-}" ] && [ -f "$service_log" ]; then
    echo "$BENCH_NAME: the end of the service log ($service_log):" >&2
    tail -n 25 "$service_log" >&2 || true
  fi
  exit 1
}

free_ports() {  # count: distinct loopback ports that were free a moment ago
  python3 - "$1" <<'PYTHON'
import socket, sys
sockets = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    sockets.append(s)
print(" ".join(str(s.getsockname()[1]) for s in sockets))
PYTHON
}

port_accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

alive() { kill -0 "$vantrel_pid" 2>/dev/null; }

now_micros() { echo "${EPOCHREALTIME/./}"; }

cpu_ticks() {  # pid: sets ticks to utime+stime in clock ticks, or to "" when the process is gone
  local stat rest fields
  ticks=""
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 0
  rest="${stat##*) }"  # the fields after the command name, which may hold blanks
  read -r -a fields <<<"$rest"
  ticks=$((fields[11] + fields[12]))
}

rss_kib() {  # pid: sets rss to VmRSS and rss_peak to VmHWM in KiB, or to "" when the process is gone
  local key value unit
  rss="" rss_peak=""
  while read -r key value unit; do
    case "$key" in
      VmHWM:) rss_peak="$value" ;;
      VmRSS:) rss="$value"; return 0 ;;
    esac
  done 2>/dev/null <"/proc/$1/status" || true
}

# The line the replay is at: the position of the recording's descriptor in the process. Sets
# line to "" while the recording is not open (before the start, after its end).
replay_fd=""
replay_line() {  # pid
  local pid="$1" fd target key value pos=""
  line=""
  if [ -z "$replay_fd" ] || [ "$(readlink "/proc/$pid/fd/$replay_fd" 2>/dev/null)" != "$replay_path" ]; then
    replay_fd=""
    for fd in /proc/"$pid"/fd/*; do
      target="$(readlink "$fd" 2>/dev/null)" || continue
      if [ "$target" = "$replay_path" ]; then replay_fd="${fd##*/}"; break; fi
    done
    [ -n "$replay_fd" ] || return 0
  fi
  while read -r key value; do
    if [ "$key" = "pos:" ]; then pos="$value"; break; fi
  done 2>/dev/null <"/proc/$pid/fdinfo/$replay_fd" || true
  [ -n "$pos" ] || return 0
  if [ "$pos" -le "$header_bytes" ]; then line=0; return 0; fi
  line=$(((pos - header_bytes) / line_bytes))
}
