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

echo "== test"
ctest --preset "$preset" --parallel "$(nproc)"
