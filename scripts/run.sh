#!/usr/bin/env bash
# Builds, then starts the terminal simulator on a pseudo-terminal and says how
# to point COM1 at it. Ctrl+C stops it.
#   scripts/run.sh [simulator options]     e.g. scripts/run.sh --think 2000
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target terminal-simulator

link="$PWD/build/default/COM1"
coproc SIM { exec build/default/bin/terminal-simulator --link "$link" "$@"; }
sim_pid=$SIM_PID
trap 'kill -TERM "$sim_pid" 2>/dev/null || true' INT TERM EXIT

if ! IFS= read -r -t 10 ready <&"${SIM[0]}"; then
    echo "The simulator did not start." >&2
    exit 1
fi
device=$(sed -n 's/.*"device":"\([^"]*\)".*/\1/p' <<<"$ready")

cat <<EOF2
The terminal simulator is running on $device
(also reachable as $link). Point COM1 at it:

    export VANTELO_COM1=$link

The tool itself is not there yet; this starts the simulator only.
Requests it receives are shown below. Ctrl+C stops it.
EOF2

# Show its events until it ends.
while IFS= read -r line <&"${SIM[0]}"; do
    echo "$line"
done
wait "$sim_pid" 2>/dev/null || true
