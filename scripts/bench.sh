#!/usr/bin/env bash
# Builds the tool, the library, the simulator and the benchmarks in Release,
# then prints every figure of the project, each against its baseline:
#   scripts/bench.sh          all figures (about a minute)
#   scripts/bench.sh ab       only some of them: s (start-up time and peak
#                             memory of the tool), a to f and i (the
#                             library; i: an open idle link's CPU), g and h
#                             (the library through ser2net), k (concert
#                             against a bare C program), m (concert: four
#                             terminals in parallel against one), y (concert
#                             spy against the direct line), p (the capture: a
#                             debit and the spy with and without one, and
#                             its size)
set -euo pipefail
cd "$(dirname "$0")/.."

figures=${1:-sabcdefghikmyp}
if [[ ! $figures =~ ^[sabcdefghikmyp]+$ ]]; then
    echo "usage: scripts/bench.sh [letters among s, a, b, c, d, e, f, g, h, i, k, m, y, p]" >&2
    exit 2
fi

scripts/install-deps.sh bench
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCONCERT_BUILD_GUI=ON >/dev/null
cmake --build "$build" -j2 --target bench_library bench_startup bench_concert bench_spy bench_capture
echo "Machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
echo "Load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
# The start-up runs copy the programs into a fresh folder first: a settings
# file left in $build/bin does not change them.
if [[ $figures == *s* ]]; then
    "$build/bin/bench_startup"
fi
library=${figures//[skmyp]/}
if [[ -n $library ]]; then
    "$build/bin/bench_library" "$library"
fi
if [[ $figures == *k* ]]; then
    "$build/bin/bench_concert" te
fi
if [[ $figures == *m* ]]; then
    "$build/bin/bench_concert" m
fi
if [[ $figures == *y* ]]; then
    "$build/bin/bench_spy"
fi
if [[ $figures == *p* ]]; then
    "$build/bin/bench_capture"
fi
echo "Load average after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
