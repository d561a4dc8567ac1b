#!/usr/bin/env bash
# Builds the fuzz targets with clang (fuzz/, into build-fuzz/) and runs each one on its seed corpus
# for KELVO_FUZZ_SECONDS seconds, KELVO_FUZZ_JOBS targets at a time (default: the number of cores).
# By default every target gets 20 seconds while all of them fit in about two and a half minutes
# (KELVO_FUZZ_TOTAL_SECONDS, 150); with fewer cores each gets less, never under 5 seconds, which is
# still far more than reading every seed of its corpus once takes. A crash, a failed property, a leak or a hang fails the run; the failing input
# is printed and kept in build-fuzz/crashes/. With names, only those targets run:
#   scripts/fuzz.sh transcript_codex relay_state
# KELVO_FUZZ_MAIN_BUILD=build-asan uses the targets of the tests' build instead (see below).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KELVO_FUZZ_JOBS:-$(nproc)}
# Builds with the compiler's heap in huge pages, as scripts/build.sh asks.
build() {
  GLIBC_TUNABLES=${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1 \
    cmake --build "$@" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
}

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ is not installed (scripts/setup.sh installs it)" >&2
  exit 1
fi
if [ -n "${KELVO_FUZZ_MAIN_BUILD:-}" ]; then
  # A build of the whole project that scripts/test.sh made (clang, the sanitizers and
  # -DKELVO_BUILD_FUZZ=ON): its libraries already carry the fuzzer's coverage, only the targets
  # are linked, into its fuzz/ folder.
  dir=$KELVO_FUZZ_MAIN_BUILD/fuzz
  build "$KELVO_FUZZ_MAIN_BUILD" --target kelvo_fuzz_targets
else
  dir=${KELVO_FUZZ_BUILD:-build-fuzz}
  cmake -S fuzz -B "$dir" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  build "$dir"
fi

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < "$dir/targets.txt"
fi
mkdir -p "$dir/logs" "$dir/crashes"
if [ -n "${KELVO_FUZZ_SECONDS:-}" ]; then
  seconds=$KELVO_FUZZ_SECONDS
else
  seconds=$((${KELVO_FUZZ_TOTAL_SECONDS:-150} * jobs / ${#targets[@]}))
  [ "$seconds" -gt 20 ] && seconds=20
  [ "$seconds" -lt 5 ] && seconds=5
fi

run() {
  local name=$1
  # New inputs go to the build folder's corpus; the seeds in fuzz/corpus stay as they are.
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -use_value_profile=1
              -print_final_stats=1 -artifact_prefix="$dir/crashes/$name-")
  [ -f "fuzz/dict/$name.dict" ] && args+=(-dict="fuzz/dict/$name.dict")
  mkdir -p "$dir/corpus/$name"
  local status=0
  UBSAN_OPTIONS=print_stacktrace=1 \
    "$dir/fuzz_$name" "${args[@]}" "$dir/corpus/$name" "fuzz/corpus/$name" \
    >"$dir/logs/$name.log" 2>&1 || status=$?
  echo "$status" >"$dir/logs/$name.status"
}

failed=()
for name in "${targets[@]}"; do
  [ -x "$dir/fuzz_$name" ] || { echo "fuzz: no target $name" >&2; exit 1; }
  rm -f "$dir/crashes/$name-"* "$dir/logs/$name.status"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run "$name" &
done
wait
for name in "${targets[@]}"; do
  if [ "$(cat "$dir/logs/$name.status" 2>/dev/null)" = 0 ]; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/logs/$name.log")
    printf 'fuzz: %-24s ok (%s runs in %ss)\n' "$name" "$runs" "$seconds"
  else
    failed+=("$name")
  fi
done

for name in "${failed[@]}"; do
  echo
  echo "fuzz: $name FAILED; its report ($dir/logs/$name.log has the whole run):"
  # From the first line of the sanitizer's, libFuzzer's or the property check's report on, without
  # the shadow-memory map.
  awk '/^==[0-9]+==|ERROR: libFuzzer|runtime error:|^property failed/ { found = 1 }
       /^Shadow bytes around/ { skip = 1 } /^==[0-9]+==ABORTING/ { skip = 0 }
       found && !skip' "$dir/logs/$name.log" | head -n 80
  for input in "$dir/crashes/$name-"*; do
    [ -f "$input" ] || continue
    echo "fuzz: reproducer $input ($(stat -c %s "$input") bytes); run it again with:"
    echo "  $dir/fuzz_$name $input"
    od -A d -t x1z -v "$input" | head -n 40
  done
done
[ ${#failed[@]} -eq 0 ]
