#!/usr/bin/env bash
# Installs what is needed, builds Kelvo with its tests and benchmarks under AddressSanitizer and
# UBSan (one build serves as both the test run and the memory check) and runs the tests. The output
# ends with the summary line and the log of each failed test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
dir=build-asan
# -O0 with line tables only: the quickest build whose sanitizer reports still name file and line.
bash scripts/build.sh "$dir" -DKELVO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1
jobs=${CTEST_PARALLEL_LEVEL:-$(nproc)}
# Each explorer scenario runs its first fifth of seeds whatever the time, then stops taking seeds
# once it has run this long, so the run stays bounded on a slow or busy machine (the long runs the
# README describes explore further).
export KELVO_EXPLORER_CAP_SECONDS=${KELVO_EXPLORER_CAP_SECONDS:-45}
echo "test: $(ctest --test-dir "$dir" -N | sed -n 's/^Total Tests: //p') tests, $jobs at a time"
log="$dir/ctest.log"
status=0
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" >"$log" 2>&1 || status=$?
# Each failed test's output (it follows its result line up to the next test's line), then the summary.
awk '/\*\*\*(Failed|Exception|Timeout)|\*\*\*Not Run|Not Run/ && /Test +#/ { show = 1; print; next }
     /^ *Start +[0-9]+:/ || /^ *[0-9]+\/[0-9]+ Test +#/ || /^ *Test +#[0-9]+:/ { show = 0 }
     /% tests passed/ { show = 0; tail = 1 }
     show || tail' "$log"
echo "test: the whole log is $log"
exit "$status"
