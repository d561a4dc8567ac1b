#!/usr/bin/env bash
# Installs what is needed, builds Kelvo with its tests and benchmarks and runs the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build -DKELVO_BUILD_TESTS=ON
ctest --test-dir build --output-on-failure --no-tests=error -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}"
