#!/usr/bin/env bash
# Builds Vantrel and runs it in its development layout in the foreground until Ctrl-C.
# Runtime files (settings, logs) go to build/devFiles/, two levels above the executable.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default
cmake --build --preset default

exec build/default/bin/vantrel "$@"
