#!/usr/bin/env bash
# The longest input that scripts/fuzz.sh gives a fuzz target: the target's
# own bound, raised to its largest seed so that every seed is read whole
# (libFuzzer cuts longer inputs, and a cut seed is another input).
#   scripts/fuzz_max_len.sh TARGET SEED_FOLDER   prints the length
#   scripts/fuzz_max_len.sh --check SEEDS        checks every target folder
#                                                in SEEDS: fails when one of
#                                                its seeds is longer
set -euo pipefail

bound_of() {
  case "$1" in
    table_file) echo 131072 ;;
    table_patch) echo 512 ;;
    string_resource) echo 16384 ;;
    bde_values) echo 1024 ;;
    server_requests) echo 16384 ;;
    *) echo 4096 ;;
  esac
}

largest_in() {
  find "$1" -type f -printf '%s\n' 2>/dev/null | sort -n | tail -n 1
}

max_len() {
  local bound largest
  bound=$(bound_of "$1")
  largest=$(largest_in "$2")
  if [ -n "$largest" ] && [ "$largest" -gt "$bound" ]; then bound=$largest; fi
  echo "$bound"
}

if [ "${1:-}" = "--check" ]; then
  seeds=${2:?seed folder}
  failed=0
  for folder in "$seeds"/*/; do
    target=$(basename "$folder")
    length=$(max_len "$target" "$folder")
    largest=$(largest_in "$folder")
    if [ -n "$largest" ] && [ "$largest" -gt "$length" ]; then
      echo "fuzz $target: a seed of $largest bytes is cut at $length"
      failed=1
    else
      echo "fuzz $target: every seed fits in $length bytes"
    fi
  done
  exit "$failed"
fi

max_len "${1:?target}" "${2:?seed folder}"
