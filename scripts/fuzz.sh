#!/usr/bin/env bash
# Builds the libFuzzer targets (clang++, build/fuzz) and runs each for a while on a
# working copy of its seed corpus. Fails on any crash, sanitizer report, leak, timeout
# or memory blow-up.
#   scripts/fuzz.sh [seconds per target, default 30] [target names...]
# FUZZ_BUILD names the build directory (default build/fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(inifile readings frames session telnet)

# clang++ and its libFuzzer runtime (only recommended by clang on Debian 12, so listed).
scripts/install-deps.sh fuzz
command -v clang++ >/dev/null || { echo "fuzz.sh: clang++ is needed (apt-get install clang)" >&2; exit 1; }

build=${FUZZ_BUILD:-build/fuzz}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
      -DCONCERT_FUZZ=ON -DCONCERT_BUILD_GUI=OFF >/dev/null
cmake --build "$build" -j2 --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

failed=()
for target in "${targets[@]}"; do
    corpus="$build/corpus/$target"
    artifacts="$build/artifacts/$target/"
    mkdir -p "$corpus" "$artifacts"
    log="$build/fuzz_$target.log"
    echo "== fuzz_$target for ${seconds}s (log: $log)"
    status=0
    "$build/bin/fuzz_$target" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$artifacts" \
        "$corpus" "fuzz/corpus/$target" >"$log" 2>&1 || status=$?
    if [ $status -ne 0 ] || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|check failed' "$log"; then
        echo "fuzz_$target FAILED (exit $status):"
        grep -E 'ERROR|runtime error|check failed|SUMMARY|Test unit written' "$log" | head -20
        failed+=("$target")
    else
        grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$log" | tail -2
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz.sh: failed: ${failed[*]}"
    exit 1
fi
echo "fuzz.sh: ${#targets[@]} targets ran ${seconds}s each without a finding"
