#!/usr/bin/env bash
# Installs everything Kelvo needs on Debian 12 (run as root). Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git unzip zip python3
  libsimdjson-dev nlohmann-json3-dev libssl-dev libicu-dev liburiparser-dev libzip-dev
  qt6-base-dev libgl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js and npm bring the Codex command-line tool used by the integration tests; keep a
# preinstalled Node.js if the machine has one.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
