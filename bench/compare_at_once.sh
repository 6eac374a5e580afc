#!/usr/bin/env bash
# Compares our engine in two builds of qb_bench (BM_Peers) run at the same
# time, so that both see the same state of the machine.
#
#   bench/compare_at_once.sh BENCH_A BENCH_B RECORDS PHASE [ROUNDS]
#
# BENCH_A and BENCH_B are qb_bench executables; RECORDS a record count the
# benchmark registers (1000, 10000, 100000, 1000000); PHASE the phase that
# must run at the same instant in both ("3lookup", "4road",
# "5scan_after_road", ...): each process waits at its start until the other
# has reached it too (through the phase-profiling hand-shake of
# bench_records.h, answered here in place of perf). The other phases
# overlap only roughly: a build that inserts faster reaches its scan while
# the other still inserts, so only PHASE is a fair comparison.
#
# On a virtual machine whose memory latency swings by several times within
# minutes, runs one after the other cannot show a difference of 10%; runs at
# the same time share that swing. What each process's own memory costs still
# differs from run to run (the scan after the road of one build took 0.45 or
# 0.75 µs per record), so take the median of several rounds. Each round pins
# the two runs to the two processors of QB_BENCH_CPUS (default: the last two
# this process may use), swapped every round. QB_BENCH_DIR is passed on.
# Give both runs room: at a million records each takes about 4 GB of files
# and 7 GB of memory; a folder on disk, whose written pages the system may
# evict, fits two runs where /dev/shm on a 24 GB machine does not.
#
# Prints each round's figures (µs per record per phase) and, per phase, the
# median over the rounds of B / A.
set -euo pipefail

if [ $# -lt 4 ]; then
  sed -n '5,14p' "$0" >&2
  exit 2
fi
bench_a=$(realpath "$1")
bench_b=$(realpath "$2")
records=$3
phase=$4
rounds=${5:-6}
# The processors this process may use, one per line ("0-3,6" -> 0 1 2 3 6).
allowed_cpus() {
  local range
  for range in $(taskset -cp $$ | sed 's/.*: //' | tr ',' ' '); do
    seq "${range%-*}" "${range#*-}"
  done
}
last_two=$(allowed_cpus | tail -n 2 | tr '\n' ' ')
[ "$(wc -w <<<"$last_two")" = 2 ] || last_two="$last_two $last_two"
read -r cpu_one cpu_two <<<"${QB_BENCH_CPUS:-$last_two}"

work=$(mktemp -d)
# Ends |pid| and every process under it.
kill_tree() {
  local child
  for child in $(pgrep -P "$1"); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
trap 'for job in $(jobs -p); do kill_tree "$job"; done; rm -rf "$work"' EXIT

# Answers both processes' hand-shakes at once: "enable" from both, then an
# acknowledgement to both; the same for "disable".
gate() {
  while true; do
    read -r _ <"$work/control_a"
    read -r _ <"$work/control_b"
    (echo ack >"$work/ack_a") &
    (echo ack >"$work/ack_b") &
    wait
  done
}

# Stands in at the gate for a run of side |1| that has ended, so that the
# other run, should it not have passed the gate yet, is not held for ever.
stand_in() {
  while true; do
    echo enable >"$work/control_$1"
    read -r _ <"$work/ack_$1"
  done
}

# One run of |bench| on processor |cpu| with hand-shake fifos |side|; its
# figures line ("| ours | records | insert | ... |") into |side|.out.
run() {
  local bench=$1 cpu=$2 side=$3
  QB_BENCH_PERF_CTL="$work/control_$side,$work/ack_$side" QB_BENCH_PERF_PHASE="$phase" \
    taskset -c "$cpu" "$bench" --benchmark_filter="BM_Peers/quillbase/$records/" 2>&1 |
    grep "^| ours | $records " >"$work/$side.out" || true
}

: >"$work/ratios"
for round in $(seq 1 "$rounds"); do
  rm -f "$work"/control_* "$work"/ack_*
  mkfifo "$work/control_a" "$work/ack_a" "$work/control_b" "$work/ack_b"
  gate &
  gate_pid=$!
  if [ $((round % 2)) = 1 ]; then cpu_a=$cpu_one cpu_b=$cpu_two; else cpu_a=$cpu_two cpu_b=$cpu_one; fi
  run "$bench_a" "$cpu_a" a &
  run_a=$!
  run "$bench_b" "$cpu_b" b &
  run_b=$!
  wait -n "$run_a" "$run_b" || true
  if kill -0 "$run_a" 2>/dev/null; then stand_in b & else stand_in a & fi
  stand_in_pid=$!
  wait "$run_a" "$run_b" || true
  kill_tree "$stand_in_pid"
  kill_tree "$gate_pid"
  wait "$stand_in_pid" "$gate_pid" 2>/dev/null || true
  if [ ! -s "$work/a.out" ] || [ ! -s "$work/b.out" ]; then
    echo "round $round: a run gave no figures" >&2
    exit 1
  fi
  echo "round $round A (cpu $cpu_a) $(cat "$work/a.out")"
  echo "round $round B (cpu $cpu_b) $(cat "$work/b.out")"
  # Columns 4..8 of the figures line are the five phases, "µs (MB)".
  cat "$work/a.out" "$work/b.out" | awk -F'|' '
    NR == 1 { for (p = 4; p <= 8; ++p) { split($p, f, " "); a[p] = f[1] } }
    NR == 2 { line = ""; for (p = 4; p <= 8; ++p) { split($p, f, " ");
              line = line sprintf("%.3f ", f[1] / a[p]) } print line }' >>"$work/ratios"
done

echo "B / A per phase, median of $rounds rounds (insert scan look-up road scan-after-road):"
for column in 1 2 3 4 5; do
  cut -d' ' -f"$column" "$work/ratios" | sort -n |
    awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
          printf "%.3f ", m }'
done
echo
