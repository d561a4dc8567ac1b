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
# The compiler's and the linker's heap in huge pages, where the system gives them on request (glibc
# 2.35 or later; an older one ignores the setting): a compiler run takes ≈1.4 GB, and faulting it in
# 4 KB pages cost more than the huge pages' clearing. A test batch compiles in ≈14% less time.
GLIBC_TUNABLES=${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1 \
  cmake --build "$dir" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
