#!/usr/bin/env bash
# Runs the main program from a build folder.
set -euo pipefail
dir="$1"
if [ ! -x "$dir/orvanta6" ]; then
    echo "orvanta6: the program is not available yet; only the libraries and their tests are built (make test)." >&2
    exit 2
fi
exec "$dir/orvanta6" "${@:2}"
