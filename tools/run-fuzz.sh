#!/usr/bin/env bash
# Runs the libFuzzer programs of a fuzzer build (QM_SANITIZE=fuzzer), as listed in its
# fuzz_targets.txt ("<name> <program> <checked-in corpus> <options file>" per line).
#
#   tools/run-fuzz.sh <build folder> fuzz      each target for FUZZ_SECONDS (default 60) seconds
#   tools/run-fuzz.sh <build folder> regress   each target once over its checked-in corpus
#
# JOBS targets run side by side (default 1); FUZZ_TARGETS (names, blank-separated) runs only those.
# A campaign works on <build>/corpus/<name>/, seeded from the checked-in corpus, which it never
# writes; findings go to <build>/artifacts/<name>/ and each run's output to <build>/logs/<name>.log.
# The regression run replays the checked-in files except those of a known/ folder (inputs whose
# fault lies in a library and cannot be refused before it).
#
# Limits are -rss_limit_mb=2048 -malloc_limit_mb=2048 -timeout=10 unless the target's options file
# (one libFuzzer flag per line; a -dict file is named relative to it) says otherwise. AddressSanitizer
# runs without allocator_may_return_null, so an impossible allocation is a finding, not a quiet null.
#
# A run is clean when the program exits 0, writes no crash-, leak-, timeout- or oom- artifact, and
# its output holds no sanitizer report, "assertion reported" or "contract broken" line. One line per
# target gives its executions, coverage and result; the script exits non-zero when any run was not
# clean.
set -uo pipefail
build="$(cd "$1" && pwd)"
mode="${2:-fuzz}"
seconds="${FUZZ_SECONDS:-60}"
jobs="${JOBS:-1}"
manifest="$build/fuzz_targets.txt"
if [ ! -f "$manifest" ]; then
    echo "no $manifest: configure the build with QM_SANITIZE=fuzzer first" >&2
    exit 1
fi
case "$mode" in fuzz | regress) ;; *)
    echo "usage: $0 <build folder> fuzz|regress" >&2
    exit 1
    ;;
esac

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=0:abort_on_error=0:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
if command -v llvm-symbolizer >/dev/null; then
    export ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer)"
fi

mkdir -p "$build/logs" "$build/artifacts" "$build/corpus" "$build/results"

# The libFuzzer flags of a target: the limits, then its options file's lines.
flags_of() {
    local options="$1"
    echo "-rss_limit_mb=2048 -malloc_limit_mb=2048 -timeout=10"
    [ -f "$options" ] || return 0
    local dir line
    dir="$(dirname "$options")"
    while read -r line; do
        case "$line" in '' | '#'*) continue ;; -dict=/*) echo "$line" ;; -dict=*) echo "-dict=$dir/${line#-dict=}" ;;
        *) echo "$line" ;; esac
    done <"$options"
}

# Copies the top-level files of a checked-in corpus (not its known/ folder) into a folder.
copy_corpus() {
    local from="$1" to="$2"
    mkdir -p "$to"
    [ -d "$from" ] || return 0
    find "$from" -maxdepth 1 -type f -exec cp -n {} "$to/" \;
}

run_one() {
    local name="$1" program="$2" corpus="$3" options="$4"
    local log="$build/logs/$name.log" artifacts="$build/artifacts/$name/" result="$build/results/$name"
    local work
    rm -rf "$artifacts"
    mkdir -p "$artifacts"
    if [ "$mode" = fuzz ]; then
        work="$build/corpus/$name"
        copy_corpus "$corpus" "$work"
        # shellcheck disable=SC2046
        "$program" $(flags_of "$options") -max_total_time="$seconds" -print_final_stats=1 -close_fd_mask=1 \
            -artifact_prefix="$artifacts" "$work" >"$log" 2>&1
    else
        work="$build/regress/$name"
        rm -rf "$work"
        copy_corpus "$corpus" "$work"
        # shellcheck disable=SC2046
        "$program" $(flags_of "$options") -runs=0 -print_final_stats=1 -close_fd_mask=1 \
            -artifact_prefix="$artifacts" "$work" >"$log" 2>&1
    fi
    local status=$?
    local runs cov verdict="clean"
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
    cov="$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)"
    if [ "$status" -ne 0 ]; then verdict="exit $status"; fi
    if find "$artifacts" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o \
        -name 'oom-*' \) | grep -q .; then
        verdict="$verdict, artifact"
    fi
    if grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|assertion reported|contract broken' "$log"; then
        verdict="$verdict, report"
    fi
    [ "$verdict" = clean ] || verdict="${verdict#clean, }"
    printf '%-14s %10s executions %8s coverage  %s\n' "$name" "${runs:-?}" "${cov:-?}" "$verdict" >"$result"
}

rm -f "$build"/results/*
names=()
while read -r name program corpus options; do
    [ -n "$name" ] || continue
    if [ -n "${FUZZ_TARGETS:-}" ] && [[ " $FUZZ_TARGETS " != *" $name "* ]]; then continue; fi
    names+=("$name")
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
        wait -n
    done
    run_one "$name" "$program" "$corpus" "$options" </dev/null &
done <"$manifest"
wait

status=0
for name in "${names[@]}"; do
    line="$(cat "$build/results/$name" 2>/dev/null || echo "$name: no result")"
    echo "$line"
    case "$line" in *" clean") ;; *) status=1 ;; esac
done
[ "$status" -eq 0 ] || echo "not clean: see $build/logs and $build/artifacts" >&2
exit $status
