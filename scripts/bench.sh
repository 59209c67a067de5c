#!/usr/bin/env bash
# Builds the library, the simulator and the benchmark in Release, then runs it.
#   scripts/bench.sh          all figures (about half a minute)
#   scripts/bench.sh ab       only some of them (a, b, c, d)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCONCERT_BUILD_GUI=OFF >/dev/null
cmake --build "$build" -j2 --target bench_library
echo "Machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
"$build/bin/bench_library" "$@"
