#!/usr/bin/env bash
# Builds the project and runs every test.
#   scripts/test.sh              normal build (build/release)
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer
#                                build (build/sanitize); pools hand out heap blocks
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

dir=build/release
flags=(-DQB_SANITIZE=OFF)
if [ "${1:-}" = "--sanitize" ]; then
  dir=build/sanitize
  flags=(-DQB_SANITIZE=ON -DQB_BUILD_BENCH=OFF)
fi
jobs=$(nproc)
cmake -S . -B "$dir" -G Ninja -DQB_WERROR=ON "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
