#!/usr/bin/env bash
# Installs what is needed, builds Kelvo and its tests with clang under AddressSanitizer and UBSan
# (one build serves as both the test run and the memory check) and runs the tests. The output ends
# with the summary line and the log of each failed test. The benchmarks measure the optimised build
# (scripts/build.sh) and are left out here.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
bash scripts/setup.sh
dir=build-asan
# clang compiles this build in about 60% of g++'s time. A folder configured with another compiler
# (an earlier g++ build) is configured afresh.
if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++$' "$dir/CMakeCache.txt"; then
  rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
fi
# -O0 with line tables only: the quickest build whose sanitizer reports still name file and line.
# The libraries carry the fuzzer's coverage too, so scripts/fuzz.sh can link its targets from this
# build (KELVO_FUZZ_MAIN_BUILD=build-asan, as .ci/run does) instead of compiling the sources again.
bash scripts/build.sh "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DKELVO_SANITIZE=ON \
  -DKELVO_BUILD_BENCH=OFF -DKELVO_BUILD_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1
# The tests that run the real agent tools spend much of their time waiting for them: two more tests
# than there are cores keep the cores busy meanwhile.
echo "test: set-up and build took $((SECONDS - start)) s"
start=$SECONDS
jobs=${CTEST_PARALLEL_LEVEL:-$(($(nproc) + 2))}
# Each explorer scenario runs its first fifth of seeds whatever the time, then stops taking seeds
# once it has run this long, so the run stays bounded on a slow or busy machine (the long runs the
# README describes explore further).
export KELVO_EXPLORER_CAP_SECONDS=${KELVO_EXPLORER_CAP_SECONDS:-20}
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
# ctest runs a group of tests per start of a program, so a skipped test is told here, with its reason.
skipped=$(sed -n 's/^\[  SKIPPED \] \([^ ]*\.[^ ]*\)\( (.*)\)\{0,1\}$/\1/p' "$dir/Testing/Temporary/LastTest.log" 2>/dev/null | sort -u)
if [ -n "$skipped" ]; then
  echo "test: $(wc -l <<<"$skipped") tests skipped (the reason follows \"Skipped\" in $dir/Testing/Temporary/LastTest.log):"
  sed 's/^/test:   /' <<<"$skipped"
fi
echo "test: the tests took $((SECONDS - start)) s; the whole log is $log"
exit "$status"
