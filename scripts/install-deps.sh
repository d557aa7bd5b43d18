#!/usr/bin/env bash
# Installs every Debian package that building and testing Vantrel needs.
# Safe to run again: packages already present are left as they are.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libspdlog-dev libfmt-dev libjsoncpp-dev
  libboost-filesystem-dev libboost-dev
  libcpp-httplib-dev libssl-dev openssl zlib1g-dev
  libpaho-mqtt-dev libpaho-mqttpp-dev
  libpq-dev postgresql
  libgtest-dev libgmock-dev libbenchmark-dev
  mosquitto mosquitto-clients
  systemd
  chromium
  clang
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
