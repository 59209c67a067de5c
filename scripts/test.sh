#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in the normal
# build, once under AddressSanitizer and UndefinedBehaviorSanitizer, and the
# library's tests (with the end-to-end ones) once more under ThreadSanitizer.
#   scripts/test.sh            all three runs
#   scripts/test.sh --quick    the normal build only
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
[ "${1:-}" = "--quick" ] && quick=1

scripts/install-deps.sh

if [ -n "${CI:-}" ]; then presets=(ci ci-asan ci-tsan); else presets=(default asan tsan); fi
[ $quick -eq 1 ] && presets=("${presets[0]}")

export QT_QPA_PLATFORM=offscreen
for preset in "${presets[@]}"; do
    echo "== $preset: configure, build, test"
    cmake --preset "$preset" >/dev/null
    # The ThreadSanitizer presets build without Qt: the library, the simulator
    # and their tests, the end-to-end ones included.
    cmake --build --preset "$preset"
    exclude=()
    # The flood rows time a byte loop over up to 40 MiB of noise: under
    # ThreadSanitizer that loop runs several times slower than their bounds
    # allow, and they hold no thread of their own to check.
    [[ $preset == *tsan ]] && exclude=(-E 'noise')
    ctest --preset "$preset" -j2 "${exclude[@]}"
done
