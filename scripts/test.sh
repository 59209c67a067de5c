#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in the normal
# build, once under AddressSanitizer and UndefinedBehaviorSanitizer, and the
# library's tests (with the end-to-end ones) once more under ThreadSanitizer.
#   scripts/test.sh            all three runs
#   scripts/test.sh --quick    the normal build only
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
case ${1:-} in
"") ;;
--quick) quick=1 ;;
-h | --help)
    sed -n '2,6s/^# \{0,1\}//p' "$0"
    exit 0 ;;
*)
    echo "usage: scripts/test.sh [--quick]" >&2
    exit 2 ;;
esac

scripts/install-deps.sh tests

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
    ctest --preset "$preset" -j2 -LE own-step "${exclude[@]}"
    # The tests that build a copy of the tree run alone, after the others:
    # their compiling would slow the timing-bound tests beside them.
    if [ "$preset" = "${presets[0]}" ]; then
        echo "== $preset: the tests that build a copy of the tree"
        ctest --preset "$preset" -L own-step
    fi
done

# The windows' tests once more on a real X server with a window manager
# (Xvfb and openbox), so that window-manager behaviour is covered too.
echo "== ${presets[0]}: GUI tests under Xvfb with openbox"
desktop_pids=()
stop_desktop() {
    for pid in "${desktop_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${desktop_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    desktop_pids=()
}
trap stop_desktop EXIT
display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
desktop_pids+=($!)
for _ in $(seq 50); do [ -s "$display_file" ] && break; sleep 0.1; done
display=$(head -n1 "$display_file")
rm -f "$display_file"
if [ -z "$display" ]; then
    echo "test.sh: Xvfb did not start" >&2
    exit 1
fi
export DISPLAY=":$display"
openbox >/dev/null 2>&1 &
desktop_pids+=($!)
# openbox owns the window-manager selection once it is ready.
for _ in $(seq 50); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.1
done
xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' || {
    echo "test.sh: openbox did not start" >&2
    exit 1
}
# -platform overrides the offscreen platform that the tests' properties set.
failed=0
for test in test_main_window test_requests test_tool_e2e; do
    if timeout 180 "build/${presets[0]}/bin/$test" -platform xcb >"build/${presets[0]}/$test-xcb.log" 2>&1; then
        grep '^Totals' "build/${presets[0]}/$test-xcb.log" | sed "s/^/$test (xcb, openbox): /"
    else
        echo "$test (xcb, openbox) FAILED:"
        grep -E '^(FAIL|Totals)|Loc:' "build/${presets[0]}/$test-xcb.log" | head -20
        failed=1
    fi
done
stop_desktop

# Nothing that the scripts installed or ran is left enabled or listening.
scripts/check-no-services.sh || failed=1
exit $failed
