#!/usr/bin/env bash
# The main job: the program as a headless capture node (orvanta6 -c -a) in the foreground, on the
# user's own folders (catalogue, options and logs in ~/.local/share/Orvanta 6, photos in
# ~/Pictures/Orvanta 6). Once its external API answers, tools/demo_capture.py shows a first capture
# with three simulated cameras and the photos in resources/demo-photos. Ctrl-C (or SIGTERM) ends
# the node in order: options saved, cameras closed, exit status 0.
set -uo pipefail
dir="$1"
root="$(cd "$(dirname "$0")/.." && pwd)"
program="$dir/orvanta6"
if [ ! -x "$program" ]; then
    echo "orvanta6: the program was not built in $dir (make build)." >&2
    exit 2
fi
python=/usr/bin/python3
[ -x "$python" ] || python=python3
echo "Starting the headless node: $program -c -a ${*:2}"
echo "The external API has no login: it listens on the loopback interface only (apiServerEndpoint and"
echo "apiPublisherEndpoint in the options), and -a is saved with the options at the end of the run."
# The demo waits for the API in the background; the node then takes this shell's place, so Ctrl-C
# reaches it directly.
"$python" "$root/tools/demo_capture.py" --photos "$root/resources/demo-photos" &
exec "$program" -c -a "${@:2}"
