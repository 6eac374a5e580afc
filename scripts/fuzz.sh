#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UBSan) in
# build/fuzz, writes their seeds, and runs every target for a while:
#   scripts/fuzz.sh [seconds] [target...]
# seconds: per target, default 30; targets: dictionary_stream, table_file,
# table_patch, string_resource, component_stream, bde_values,
# filter_expression, server_requests (default all; they run side by side).
# Fails when any target finds a crash, a sanitizer report, a leak, an input
# that runs longer than 10 s, or an allocation beyond the memory limit.
# New corpus entries stay in build/fuzz/corpus/<target> for the next run;
# failing inputs go to build/fuzz/artifacts/<target>/, the logs to
# build/fuzz/logs/. Replay one with: build/fuzz/tests/fuzz/fuzz_<target> FILE
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

seconds=${1:-30}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(dictionary_stream table_file table_patch string_resource component_stream bde_values filter_expression server_requests)

dir=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DQB_WERROR=ON -DQB_FUZZ=ON -DQB_BUILD_TESTS=OFF \
  -DQB_BUILD_BENCH=OFF -DQB_SANITIZE=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)"

rm -rf "$dir/seeds" "$dir/logs"
"$dir/tests/fuzz/qb_fuzz_seeds" "$dir/seeds" >/dev/null
mkdir -p "$dir/logs"

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$dir/corpus/$t" "$dir/artifacts/$t"
  extra=()
  [ -f "tests/fuzz/$t.dict" ] && extra+=("-dict=tests/fuzz/$t.dict")
  "$dir/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -max_len="$(bash scripts/fuzz_max_len.sh "$t" "$dir/seeds/$t")" \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/artifacts/$t/" "${extra[@]}" \
    "$dir/corpus/$t" "$dir/seeds/$t" >"$dir/logs/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
passed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/logs/$t.log" | grep -o '[0-9]*$' || echo "?")
    echo "fuzz $t: no failure in ${seconds}s ($runs runs)"
    passed=$((passed + 1))
  else
    echo "fuzz $t: FAILED (log $dir/logs/$t.log, input in $dir/artifacts/$t/)"
    grep -E 'ERROR|FUZZ FAILURE|SUMMARY|runtime error|terminate|Test unit written' "$dir/logs/$t.log" | head -20 || true
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
