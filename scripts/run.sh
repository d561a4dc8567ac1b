#!/usr/bin/env bash
# Installs what is needed, builds Kelvo and starts it; arguments go to the program. The first run
# registers Kelvo for "kelvo:" URLs (a desktop entry for this user). Without a display, Kelvo says
# how to run it on Qt's offscreen platform.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build -DKELVO_BUILD_TESTS=OFF -DKELVO_BUILD_BENCH=OFF
if [ ! -e "${XDG_DATA_HOME:-$HOME/.local/share}/applications/kelvo.desktop" ]; then
  ./build/app/kelvo --install-desktop-entry || true
fi
exec ./build/app/kelvo "$@"
