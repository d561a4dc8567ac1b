#!/usr/bin/env bash
# Installs what is needed, builds Kelvo and starts it; arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build -DKELVO_BUILD_TESTS=OFF -DKELVO_BUILD_BENCH=OFF
exec ./build/app/kelvo "$@"
