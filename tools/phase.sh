#!/usr/bin/env bash
# Runs one phase of `make test` and records its wall time and exit status:
#     tools/phase.sh <record file> <phase name> <command> [arguments...]
# Appends "<name>\t<seconds>\t<status>" to the record file and exits with the command's status.
set -u
record=$1
name=$2
shift 2
start=$(date +%s.%N)
"$@"
status=$?
end=$(date +%s.%N)
mkdir -p "$(dirname "$record")"
awk -v n="$name" -v s="$start" -v e="$end" -v st="$status" 'BEGIN { printf "%s\t%.1f\t%d\n", n, e - s, st }' >> "$record"
exit $status
