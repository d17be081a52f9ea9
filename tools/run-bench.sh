#!/usr/bin/env bash
# Runs every benchmark executable of a build folder. Each runs its benchmarks several times
# (QM_BENCH_REPETITIONS, default 5) and reports the mean, median, standard deviation and
# coefficient of variation of every figure; the machine load is printed before each executable and
# in its counters ("load_1min", "cores"), since a busy machine makes every ratio noisy.
# Extra arguments go to every executable (a --benchmark_filter, for example).
set -euo pipefail
dir="$1"
shift
repetitions="${QM_BENCH_REPETITIONS:-5}"
status=0
found=0
for exe in "$dir"/bench/qm_bench_*; do
    [ -x "$exe" ] || continue
    found=1
    echo "== $(basename "$exe")"
    echo "machine load: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) on $(nproc) cores"
    "$exe" --benchmark_counters_tabular=true --benchmark_repetitions="$repetitions" \
        --benchmark_report_aggregates_only=true "$@" || status=1
done
if [ "$found" = 0 ]; then
    echo "no benchmark executables in $dir/bench" >&2
    exit 1
fi
exit $status
