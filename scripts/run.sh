#!/usr/bin/env bash
# Builds, starts the terminal simulator on a pseudo-terminal, points COM1 at it
# and runs the tool; the simulator stops when the tool's window is closed.
#   scripts/run.sh                          the tool with a simulator that accepts
#   scripts/run.sh -- --status 7            options after -- go to the simulator
#   scripts/run.sh -- --think 5000          (see terminal-simulator --help)
set -euo pipefail
cd "$(dirname "$0")/.."

simulator_args=()
if [ $# -gt 0 ]; then
    if [ "$1" != "--" ]; then
        echo "Usage: scripts/run.sh [-- simulator options]" >&2
        exit 2
    fi
    shift
    simulator_args=("$@")
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display (neither DISPLAY nor WAYLAND_DISPLAY is set): the tool needs one." >&2
    exit 1
fi

# A Wayland session without X needs Qt's Wayland platform plugin.
list=tool
[ -n "${WAYLAND_DISPLAY:-}" ] && [ -z "${DISPLAY:-}" ] && list=wayland
scripts/install-deps.sh "$list"
# The tests are configured only where what they need is there (scripts/test.sh
# installs it): the tool alone needs none of it.
tests=OFF
scripts/install-deps.sh --have tests && tests=ON
cmake --preset default -DCONCERT_BUILD_TESTS=$tests >/dev/null
cmake --build --preset default --target dialogue-concert terminal-simulator

bin="$PWD/build/default/bin"
coproc SIM { exec "$bin/terminal-simulator" "${simulator_args[@]}"; }
sim_pid=$SIM_PID
# A plain copy of the pipe: coprocess descriptors do not reach subshells.
exec {sim_out}<&"${SIM[0]}"
stop_simulator() { kill -TERM "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; }
trap stop_simulator EXIT

# The ready line names the pseudo-terminal: {"event":"ready","device":"/dev/pts/N"}
device=
deadline=$((SECONDS + 10))
while [ -z "$device" ] && [ $SECONDS -lt $deadline ]; do
    read_status=0
    IFS= read -r -t $((deadline - SECONDS)) line <&"$sim_out" || read_status=$?
    if [ $read_status -ne 0 ] && [ $read_status -le 128 ]; then
        # End of its output: the simulator stopped (bad options, a line it could
        # not open) and has said why on standard error; pass on its status.
        status=0
        wait "$sim_pid" || status=$?
        trap - EXIT
        exit $status
    fi
    [ $read_status -eq 0 ] || break
    device=$(sed -n 's/.*"event":"ready".*"device":"\([^"]*\)".*/\1/p' <<<"$line")
done
if [ -z "$device" ]; then
    echo "The simulator did not report a ready line within 10 s." >&2
    exit 1
fi
echo "Terminal simulator on $device (COM1). Its events follow; close the tool's window to stop."

# Show the simulator's events as they come (this also keeps its pipe drained).
cat <&"$sim_out" &

export VANTELO_COM1="$device"
cd "$bin"
status=0
./dialogue-concert || status=$?
exit $status
