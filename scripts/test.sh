#!/usr/bin/env bash
# Builds the project and runs every test.
#   scripts/test.sh              normal build (build/release)
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer
#                                build (build/sanitize); pools hand out heap blocks
# The GUI tests (label gui) run under a virtual X server (xvfb-run), the
# others without a display.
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
# Fontconfig keeps its caches until the process ends (the GUI tests).
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan_suppressions.txt:print_suppressions=0"
ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300 -LE gui
xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300 -L gui
