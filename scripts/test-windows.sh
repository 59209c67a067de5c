#!/usr/bin/env bash
# Cross-builds Vantelo.dll for x64 and x86 with its tests and the console
# program, then runs them under Wine against the Linux terminal simulator:
# unit tests, the export check, the end-to-end tests and the fault matrix
# (through the simulator host), and a debit by the console program, which
# loads the DLL as a Windows cash register would.
#   scripts/test-windows.sh            both architectures
#   scripts/test-windows.sh win64      one preset (win64 or win32)
#   scripts/test-windows.sh --build-only   build both and check their exports, no Wine
# Each run uses a fresh Wine prefix in a temporary folder, and ends its own
# Wine server only. COM ports are links in the prefix to pseudo-terminals:
# the machine's own serial lines are never opened.
set -euo pipefail
cd "$(dirname "$0")/.."

build_only=0
if [ "${1:-}" = "--build-only" ]; then
    build_only=1
    shift
fi
presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(win64 win32)

scripts/install-deps.sh windows-tests
ser2net=$(scripts/install-deps.sh --ser2net)

# The Linux build of scripts/test.sh (the same preset), reused: configured
# again only if it never was or the presets changed since (it reconfigures
# itself when CMake's files change), and only the two programs brought up to
# date, which costs nothing after scripts/test.sh.
linux_preset=default
[ -n "${CI:-}" ] && linux_preset=ci
echo "== $linux_preset: the simulator and the simulator host (Linux)"
linux_cache="build/$linux_preset/CMakeCache.txt"
if [ ! -f "build/$linux_preset/build.ninja" ] || [ CMakePresets.json -nt "$linux_cache" ]; then
    cmake --preset "$linux_preset" >/dev/null
fi
cmake --build --preset "$linux_preset" --target terminal-simulator simulator-host
linux_bin="build/$linux_preset/bin"

for preset in "${presets[@]}"; do
    echo "== $preset: configure, build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
done

if [ $build_only -eq 1 ]; then
    for preset in "${presets[@]}"; do
        ctest --test-dir "build/$preset" -R vantelo_exports --output-on-failure
    done
    exit 0
fi

work=$(mktemp -d /tmp/vantelo-wine.XXXXXX)
export WINEPREFIX="$work/prefix" WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
wine64=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    [ -d "$WINEPREFIX" ] && "$wineserver" -k 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

echo "== Wine: a fresh prefix in $WINEPREFIX"
"$wine64" wineboot -u >/dev/null 2>&1
# Wine links each serial device it finds (/dev/ttyS0...) to the first free COM
# name at every start. Registry entries take COM1 to COM255, which leaves it
# only COM256, beyond the library's 1 to 99; the link is removed anyway, and a
# persistent server keeps Wine from making it again.
{
    printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n'
    for n in $(seq 1 255); do printf '"COM%d"=""\r\n' "$n"; done
} >"$work/ports.reg"
"$wine64" regedit /S "$work/ports.reg"
"$wineserver" -k
"$wineserver" -p >/dev/null 2>&1
"$wine64" cmd /c exit >/dev/null 2>&1
find "$WINEPREFIX/dosdevices" -maxdepth 1 -name 'com*' -type l -delete
check_ports() {
    local link
    for link in "$WINEPREFIX"/dosdevices/com*; do
        [ -L "$link" ] || continue
        case "$(readlink "$link")" in
        /dev/pts/*) ;;
        *) echo "refusing to go on: $link -> $(readlink "$link")" >&2; exit 1 ;;
        esac
    done
}
check_ports

# Starts a program whose first output line says it is ready; sets ready_line
# and adds its process id to pids. No fixed wait: read blocks for the line.
start_ready() {
    local fifo="$work/out.$RANDOM"
    mkfifo "$fifo"
    "$@" >"$fifo" &
    pids+=($!)
    exec {fd}<"$fifo"
    rm -f "$fifo"
    if ! IFS= read -r -t 10 -u "$fd" ready_line; then
        echo "no ready line from $1" >&2
        exit 1
    fi
    started_fd=$fd
}

start_ready "$linux_bin/simulator-host" --simulator "$linux_bin/terminal-simulator" \
    --dosdevices "$WINEPREFIX/dosdevices" --first-com 10
host_port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' <<<"$ready_line")
export CONCERT_SIMULATOR_HOST=$host_port
echo "simulator host on port $host_port"

# ser2net on 127.0.0.1 in front of a device, raw TCP or Telnet with RFC 2217,
# on a port nothing listens on; sets ser2net_url once it listens (read from
# /proc/net/tcp) and adds its process id to pids.
listening() {
    local hex
    hex=$(printf '0100007F:%04X' "$1")
    awk -v want="$hex" '$2 == want && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp
}
start_ser2net() {
    local device=$1 mode=$2 port config
    while :; do
        port=$((40000 + RANDOM % 20000))
        listening "$port" || break
    done
    config="$work/ser2net-$mode.yaml"
    case "$mode" in
    raw) accepter="tcp,127.0.0.1,$port"; ser2net_url="socket://127.0.0.1:$port" ;;
    rfc2217) accepter="telnet(rfc2217),tcp,127.0.0.1,$port"; ser2net_url="rfc2217://127.0.0.1:$port" ;;
    esac
    printf 'connection: &line\n  accepter: %s\n  connector: serialdev,%s,9600n81,local\n' \
        "$accepter" "$device" >"$config"
    "$ser2net" -n -c "$config" -P "$config.pid" 2>/dev/null &
    pids+=($!)
    for _ in $(seq 1 2000); do
        listening "$port" && return 0
        kill -0 "${pids[-1]}" 2>/dev/null || break
        sleep 0.005
    done
    echo "ser2net does not listen on $port" >&2
    exit 1
}

# Can this machine run a preset's programs at all? (The 32-bit loader needs a
# kernel that runs 32-bit programs.)
loader_for() {
    case "$1" in
    win64) echo "$wine64" ;;
    win32) echo /usr/lib/wine/wine ;;
    esac
}

status=0
for preset in "${presets[@]}"; do
    loader=$(loader_for "$preset")
    bin="build/$preset/bin"
    if ! "$loader" "$bin/test_frames.exe" --gtest_list_tests >/dev/null 2>"$work/loader.err"; then
        echo "== $preset: NOT RUN: Wine cannot start its programs here:" >&2
        cat "$work/loader.err" >&2
        echo "   (built and export-checked only)" >&2
        ctest --test-dir "build/$preset" -R vantelo_exports --output-on-failure || status=1
        continue
    fi
    echo "== $preset: tests under Wine"
    check_ports
    ctest --test-dir "build/$preset" --output-on-failure || status=1

    echo "== $preset: a debit by the console program through LoadLibraryW and GetProcAddress"
    start_ready "$linux_bin/terminal-simulator" --link "$WINEPREFIX/dosdevices/com9"
    sim_pid=${pids[-1]}
    check_ports
    if VANTELO_COM9='\\.\COM9' "$loader" "$bin/vantelo-debit.exe" 9 12.50; then
        echo "debit accepted"
    else
        echo "the console program's debit failed" >&2
        status=1
    fi
    kill "$sim_pid"
    wait "$sim_pid" || true
    exec {started_fd}<&-

    echo "== $preset: debits by the console program through ser2net, socket:// and rfc2217://"
    start_ready "$linux_bin/terminal-simulator"
    sim_pid=${pids[-1]}
    sim_device=$(sed -n 's/.*"device":"\([^"]*\)".*/\1/p' <<<"$ready_line")
    for mode in raw rfc2217; do
        start_ser2net "$sim_device" "$mode"
        server_pid=${pids[-1]}
        if VANTELO_COM9="$ser2net_url" "$loader" "$bin/vantelo-debit.exe" 9 12.50; then
            echo "debit accepted through $ser2net_url"
        else
            echo "the console program's debit through $ser2net_url failed" >&2
            status=1
        fi
        kill "$server_pid"
        wait "$server_pid" || true
    done
    kill "$sim_pid"
    wait "$sim_pid" || true
    exec {started_fd}<&-
done
exit $status
