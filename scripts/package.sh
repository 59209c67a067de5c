#!/usr/bin/env bash
# Builds in Release and writes the Debian packages into build/package/:
# libvantelo1, libvantelo-dev and dialogue-concert. Install them with
#   sudo apt-get install ./build/package/*.deb
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
build=build/package-build
out=build/package
# Everything that installs, without the tests and benchmarks.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
      -DCONCERT_BUILD_GUI=ON -DCONCERT_BUILD_TESTS=OFF -DCONCERT_WERROR=OFF >/dev/null
cmake --build "$build" -j2
rm -rf "$out"
mkdir -p "$out"
(cd "$build" && cpack -G DEB -B "$PWD/../package" >/dev/null)
rm -rf "$out/_CPack_Packages"
ls -l "$out"/*.deb
