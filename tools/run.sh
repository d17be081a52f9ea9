#!/usr/bin/env bash
# Runs the main program from a build folder. Status 2 means the program started but its main job,
# the application logic, is not built yet: say so plainly.
set -uo pipefail
dir="$1"
if [ ! -x "$dir/orvanta6" ]; then
    echo "orvanta6: the program is not available yet; only the libraries and their tests are built (make test)." >&2
    exit 2
fi
"$dir/orvanta6" "${@:2}"
status=$?
if [ "$status" -eq 2 ]; then
    echo "orvanta6: the main job (capture application) is not available yet: the program starts, reads its command line and builds its services, but the application logic that runs cameras is not built." >&2
fi
exit "$status"
