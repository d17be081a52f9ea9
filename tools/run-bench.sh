#!/usr/bin/env bash
# Runs every benchmark executable of a build folder.
set -euo pipefail
dir="$1"
status=0
for exe in "$dir"/bench/qm_bench_*; do
    [ -x "$exe" ] || continue
    echo "== $(basename "$exe")"
    "$exe" --benchmark_counters_tabular=true || status=1
done
exit $status
