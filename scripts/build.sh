#!/usr/bin/env bash
# Configures and builds Kelvo into the folder given (default: build). Extra arguments go to cmake
# after the defaults below, so they win. Every option is given on every run: what a folder builds
# follows from the command, never from what an earlier run left in its cache.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_BUILD_TESTS=ON \
  -DKELVO_BUILD_BENCH=ON -DKELVO_SANITIZE=OFF -DKELVO_UNITY_BUILD=ON "$@" >/dev/null
cmake --build "$dir" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
