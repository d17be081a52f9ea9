#!/bin/sh
# Runs a test program on a virtual X display of its own:
#     own_display.sh <program> [arguments...]
# The windowed tests take the keyboard focus and show and hide windows; on a display shared with
# the tests running beside them, another program could take the focus from a window between two
# steps of a test. Xvfb picks a free display number itself (-displayfd), so parallel runs never race
# for one; the server ends with the program, whose exit status is returned.
set -u
folder=$(mktemp -d) || exit 1
mkfifo "$folder/display" || exit 1
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$folder/display" >/dev/null 2>"$folder/server.log" &
server=$!
stop() {
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
    rm -rf "$folder"
}
trap 'stop; exit 143' TERM INT
# Xvfb writes the display number once it accepts clients (nothing when it fails to start).
read -r number <"$folder/display"
if [ -z "$number" ]; then
    echo "own_display.sh: Xvfb did not start:" >&2
    cat "$folder/server.log" >&2
    stop
    exit 1
fi
DISPLAY=":$number" "$@"
status=$?
stop
exit "$status"
