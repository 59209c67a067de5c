#!/usr/bin/env bash
# Builds the tool, the library, the simulator and the benchmarks in Release,
# then prints every figure of the project, each against its baseline:
#   scripts/bench.sh          all figures (about a minute)
#   scripts/bench.sh ab       only some of them: s (start-up time and peak
#                             memory of the tool), a to f and i (the
#                             library; i: an open idle link's CPU), g and h
#                             (the library through ser2net), k (concert
#                             against a bare C program), y (concert spy
#                             against the direct line)
set -euo pipefail
cd "$(dirname "$0")/.."

figures=${1:-sabcdefghiky}
if [[ ! $figures =~ ^[sabcdefghiky]+$ ]]; then
    echo "usage: scripts/bench.sh [letters among s, a, b, c, d, e, f, g, h, i, k, y]" >&2
    exit 2
fi

scripts/install-deps.sh bench
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCONCERT_BUILD_GUI=ON >/dev/null
cmake --build "$build" -j2 --target bench_library bench_startup bench_concert bench_spy
echo "Machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
echo "Load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
# The start-up runs copy the programs into a fresh folder first: a settings
# file left in $build/bin does not change them.
if [[ $figures == *s* ]]; then
    "$build/bin/bench_startup"
fi
library=${figures//[sky]/}
if [[ -n $library ]]; then
    "$build/bin/bench_library" "$library"
fi
if [[ $figures == *k* ]]; then
    "$build/bin/bench_concert"
fi
if [[ $figures == *y* ]]; then
    "$build/bin/bench_spy"
fi
echo "Load average after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
