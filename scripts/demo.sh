#!/usr/bin/env bash
# The demo: builds Vantrel, starts a local mosquitto on 127.0.0.1:1883 unless something already
# listens there, runs vantrel with the settings template (one FILEIMPORT source replaying the
# recordings in helper/FileImport) and shows the arriving MQTT messages until Ctrl-C.
# Runtime files go to build/devFiles/; the service's own output to build/demo/vantrel.out.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default
cmake --build --preset default

demo_dir="build/demo"
mkdir -p "$demo_dir"
chmod 755 "$demo_dir"
pids=()
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

if ! (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null; then
  printf 'listener 1883 127.0.0.1\nallow_anonymous true\npersistence false\n' > "$demo_dir/mosquitto.conf"
  chmod 644 "$demo_dir/mosquitto.conf"
  mosquitto -c "$demo_dir/mosquitto.conf" > "$demo_dir/mosquitto.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null && break; sleep 0.1; done
  echo "demo: started mosquitto on 127.0.0.1:1883"
fi

# Start from the template, so the demo source is configured whatever an earlier run left.
rm -f build/devFiles/settings/vantrel/Settings/settings.json \
      build/devFiles/settings/vantrel/Settings/settings_backup.json
build/default/bin/vantrel > "$demo_dir/vantrel.out" 2>&1 &
pids+=($!)
echo "demo: vantrel runs (log: build/devFiles/logs/vantrel/ServiceLogs/ServiceLog.txt); Ctrl-C stops"
echo "demo: web UI at http://127.0.0.1:8090/ (the settings' API address)"

mosquitto_sub -h 127.0.0.1 -p 1883 -v -t 'vantrel/#' &
pids+=($!)
wait "${pids[-1]}"
