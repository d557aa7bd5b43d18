#!/usr/bin/env bash
# Installs the OPC UA test peer (node-opcua server, client and certificate manager, pinned in
# tests/opcua/peer/package-lock.json) into tests/opcua/peer/node_modules. Needs Node.js 20 and
# npm. Safe to run again: an installation that matches the lock file is left as it is.
set -euo pipefail
cd "$(dirname "$0")/../tests/opcua/peer"

if ! command -v npm >/dev/null 2>&1; then
  echo "install-opcua-peer: npm not found; install Node.js 20 and npm first" >&2
  exit 1
fi

stamp=node_modules/.installed-lock.sha256
wanted="$(sha256sum package-lock.json | cut -d' ' -f1)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
  echo "install-opcua-peer: up to date"
  exit 0
fi

npm ci --no-audit --no-fund --loglevel=error </dev/null
echo "$wanted" >"$stamp"
echo "install-opcua-peer: installed"
