#!/usr/bin/env bash
# Installs what the build needs, configures, builds and runs the whole suite.
# Usage: scripts/test.sh [preset]   (default: "default"; "asan" runs under the sanitizers)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"

echo "== install dependencies"
bash scripts/install-deps.sh
bash scripts/install-opcua-peer.sh
bash scripts/install-browser-peer.sh

echo "== configure ($preset)"
cmake --preset "$preset"

echo "== build"
cmake --build --preset "$preset"

# The cores this process may use: nproc follows the CPU affinity, the cgroup's quota
# (cpu.max: "<quota> <period>" or "max <period>") may allow fewer; whole cores count, at
# least one.
usable_cores() {
    local cores quota period limit
    cores="$(nproc)"
    if [[ -r /sys/fs/cgroup/cpu.max ]] && read -r quota period </sys/fs/cgroup/cpu.max &&
        [[ "$quota" =~ ^[0-9]+$ && "$period" =~ ^[0-9]+$ && "$period" -gt 0 ]]; then
        limit=$((quota / period))
        ((limit < 1)) && limit=1
        ((limit < cores)) && cores="$limit"
    fi
    echo "$cores"
}

echo "== test"
ctest --preset "$preset" --parallel "$(usable_cores)"
