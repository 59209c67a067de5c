#!/usr/bin/env bash
# dialogue-concert --help and --version need no display; anything else that
# Qt does not take is refused with status 2.
set -uo pipefail
tool=$1 version=$2
failures=0
check() { # description, expected status, expected output pattern, command...
    local what=$1 want=$2 pattern=$3
    shift 3
    local out status=0
    out=$("$@" 2>&1) || status=$?
    if [ "$status" -ne "$want" ] || ! grep -qE -- "$pattern" <<<"$out"; then
        echo "FAIL: $what: status $status (wanted $want), output:"; echo "$out"
        failures=$((failures + 1))
    fi
}
printed=$(env -u DISPLAY -u WAYLAND_DISPLAY "$tool" --version)
[ "$printed" = "Dialogue DLL Protocole Concert $version" ] || { echo "FAIL: --version printed '$printed'"; failures=$((failures + 1)); }
check "-v without a display" 0 "^Dialogue DLL Protocole Concert ${version//./\\.}\$" env -u DISPLAY -u WAYLAND_DISPLAY "$tool" -v
check "--help without a display" 0 '^  -v, --version  affiche la version' env -u DISPLAY -u WAYLAND_DISPLAY "$tool" --help
check "an unknown option" 2 'argument inconnu « --bogus »' env QT_QPA_PLATFORM=offscreen "$tool" --bogus
check "an unknown option without a display" 2 'argument inconnu « --bogus »' \
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$tool" --bogus
check "an unknown option after Qt's, without a display" 2 'argument inconnu « -bogus »' \
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$tool" -style Fusion -reverse -bogus
check "Qt's own option, then an unknown argument" 2 'argument inconnu « extra »' "$tool" -platform offscreen extra
# Without arguments it starts as before: the start-up probe quits once the window is painted.
check "no arguments" 0 '^shown$' env QT_QPA_PLATFORM=offscreen CONCERT_STARTUP_PROBE=1 HOME=$(mktemp -d) "$tool"
# Qt's own options, with one dash or two, and a value apart or after "=".
check "Qt's own options" 0 '^shown$' env CONCERT_STARTUP_PROBE=1 HOME=$(mktemp -d) "$tool" \
    -platform offscreen -style Fusion -reverse -qwindowgeometry 400x300+0+0 -geometry 400x300 \
    -session s1 -display :0 --qwindowtitle T -widgetcount
check "Qt's options with their value after =" 0 '^shown$' env QT_QPA_PLATFORM=offscreen \
    CONCERT_STARTUP_PROBE=1 HOME=$(mktemp -d) "$tool" -style=Fusion -stylesheet=
[ $failures -eq 0 ] && echo "command line: all checks passed"
exit $((failures > 0))
