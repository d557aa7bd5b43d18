#!/usr/bin/env bash
# Installs the driver of the web UI's browser test (playwright-core, pinned in
# tests/ui/browser/package-lock.json) into tests/ui/browser/node_modules. The browser itself is
# Debian's chromium (scripts/install-deps.sh); playwright-core downloads no browser of its own.
# Needs Node.js 20 and npm. Safe to run again: an installation that matches the lock file is
# left as it is.
set -euo pipefail
cd "$(dirname "$0")/../tests/ui/browser"

if ! command -v npm >/dev/null 2>&1; then
  echo "install-browser-peer: npm not found; install Node.js 20 and npm first" >&2
  exit 1
fi

stamp=node_modules/.installed-lock.sha256
wanted="$(sha256sum package-lock.json | cut -d' ' -f1)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
  echo "install-browser-peer: up to date"
  exit 0
fi

npm ci --no-audit --no-fund --loglevel=error --ignore-scripts </dev/null
echo "$wanted" >"$stamp"
echo "install-browser-peer: installed"
