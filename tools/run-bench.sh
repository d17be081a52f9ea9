#!/usr/bin/env bash
# Runs every benchmark executable of a build folder, then prints the table of every benchmark.
# Each executable runs its benchmarks several times (QM_BENCH_REPETITIONS, default 5); the console
# shows the mean, median, standard deviation and coefficient of variation of every figure, while
# <build>/bench/results/<executable>.json keeps every single repetition beside them. Beside that file
# go the executable's headlines (<executable>.headlines.json: which counter is each benchmark's
# figure, its reference and its goal) and the run's own facts (<executable>.run.json: the machine
# load at its start and end, its exit status, the extra arguments). tools/bench-summary.py then
# writes <build>/results.json and <build>/results.md and prints the table last. The machine load is
# printed before each executable, since a busy machine makes every ratio noisy.
# Extra arguments go to every executable (a --benchmark_filter, for example).
# The run fails when an executable fails or a benchmark has no headline.
set -euo pipefail
dir="$1"
shift
repetitions="${QM_BENCH_REPETITIONS:-5}"
here="$(cd "$(dirname "$0")" && pwd)"
results="$dir/bench/results"
rm -rf "$results"
mkdir -p "$results"

json_loads() {
    local loads
    read -r -a loads < /proc/loadavg
    printf '[%s, %s, %s]' "${loads[0]}" "${loads[1]}" "${loads[2]}"
}

json_arguments() {
    local first=1 argument
    printf '['
    for argument in "$@"; do
        [ $first = 1 ] || printf ', '
        first=0
        python3 -c 'import json, sys; sys.stdout.write(json.dumps(sys.argv[1]))' "$argument"
    done
    printf ']'
}

status=0
found=0
for exe in "$dir"/bench/qm_bench_*; do
    [ -x "$exe" ] || continue
    found=1
    name="$(basename "$exe")"
    echo "== $name"
    echo "machine load: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) on $(nproc) cores"
    load_start="$(json_loads)"
    started="$(date +%s.%N)"
    exit_status=0
    QM_BENCH_HEADLINES="$results/$name.headlines.json" \
        "$exe" --benchmark_counters_tabular=true --benchmark_repetitions="$repetitions" \
        --benchmark_display_aggregates_only=true \
        --benchmark_out="$results/$name.json" --benchmark_out_format=json "$@" || exit_status=$?
    [ "$exit_status" = 0 ] || status=1
    printf '{"executable": "%s", "load_start": %s, "load_end": %s, "seconds": %s, "exit_status": %d, "arguments": %s}\n' \
        "$name" "$load_start" "$(json_loads)" "$(awk -v start="$started" -v end="$(date +%s.%N)" 'BEGIN { printf "%.1f", end - start }')" "$exit_status" \
        "$(json_arguments "$@")" > "$results/$name.run.json"
done
if [ "$found" = 0 ]; then
    echo "no benchmark executables in $dir/bench" >&2
    exit 1
fi
python3 "$here/bench-summary.py" "$results" "$dir" || status=1
exit $status
