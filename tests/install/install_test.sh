#!/usr/bin/env bash
# cmake --install into a fresh prefix, then: the files are there, the library
# has its SONAME and the programs no RPATH, the desktop entry, metainfo and man
# pages are valid, and a small C program built against the installed
# vantelo.pc, then against the CMake package, runs a debit against the
# installed simulator.
# Then the installed tool, run from the folder the build installs it to, as
# root and as another user, writes nothing in that folder.
#   install_test.sh <build dir> <libdir, relative> <this folder> <project version> <installed bindir, absolute>
set -euo pipefail
build=$1 libdir=$2 here=$3 version=$4 bindir=$5
work=$(mktemp -d /tmp/vantelo-install-XXXXXX)
sim_pid=
test_user=
cleanup() {
    [ -z "$sim_pid" ] || { kill -TERM "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; } || true
    [ -z "$test_user" ] || userdel "$test_user" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
app=org.vantelo.DialogueConcert
for f in bin/dialogue-concert bin/terminal-simulator \
         "$libdir/libVantelo.so.1" "$libdir/libVantelo.so" include/vantelo.h \
         "$libdir/pkgconfig/vantelo.pc" "$libdir/cmake/Vantelo/VanteloConfig.cmake" \
         "$libdir/cmake/Vantelo/VanteloConfigVersion.cmake" \
         share/applications/$app.desktop share/metainfo/$app.metainfo.xml \
         share/icons/hicolor/scalable/apps/$app.svg share/icons/hicolor/64x64/apps/$app.png \
         share/man/man1/dialogue-concert.1 share/man/fr/man1/dialogue-concert.1 \
         share/man/man1/terminal-simulator.1 share/man/man1/concert.1 \
         "$libdir/wireshark/plugins/concert.lua"; do
    [ -e "$prefix/$f" ] || fail "not installed: $f"
done
[ "$(readlink "$prefix/$libdir/libVantelo.so")" = libVantelo.so.1 ] || fail "libVantelo.so does not link to libVantelo.so.1"

soname=$(readelf -d "$prefix/$libdir/libVantelo.so.1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libVantelo.so.1 ] || fail "SONAME is '$soname'"
tool_dynamic=$(readelf -d "$prefix/bin/dialogue-concert")
grep -q 'NEEDED.*\[libVantelo.so.1\]' <<<"$tool_dynamic" ||
    fail "dialogue-concert does not need libVantelo.so.1"
for f in bin/dialogue-concert bin/terminal-simulator "$libdir/libVantelo.so.1"; do
    if readelf -d "$prefix/$f" | grep -E 'RPATH|RUNPATH'; then fail "$f carries an RPATH"; fi
done

desktop-file-validate "$prefix/share/applications/$app.desktop" || fail "desktop entry"
appstreamcli validate --no-net "$prefix/share/metainfo/$app.metainfo.xml" >/dev/null ||
    fail "metainfo: $(appstreamcli validate --no-net "$prefix/share/metainfo/$app.metainfo.xml")"
# The metainfo names every program installed, and only those.
provided=$(sed -n 's|.*<binary>\(.*\)</binary>.*|\1|p' "$prefix/share/metainfo/$app.metainfo.xml" | sort)
[ "$provided" = "$(ls "$prefix/bin" | sort)" ] ||
    fail "metainfo provides '$(echo $provided)', bin has '$(ls "$prefix/bin" | tr '\n' ' ')'"
for page in man1/dialogue-concert fr/man1/dialogue-concert man1/terminal-simulator man1/concert; do
    warnings=$(LC_ALL=C.UTF-8 groff -k -man -Tutf8 -ww -z "$prefix/share/man/$page.1" 2>&1)
    [ -z "$warnings" ] || fail "man page $page: $warnings"
    # Clean in the C locale too, as man lays it out there (ASCII).
    warnings=$(LC_ALL=C MANWIDTH=80 man -l "$prefix/share/man/$page.1" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man page $page in the C locale: $warnings"
    # The footer at 80 columns (as man lays it out) keeps the whole version.
    footer=$(LC_ALL=C.UTF-8 groff -k -man -Tutf8 -rLL=78n -P-cbou "$prefix/share/man/$page.1" |
        sed '/^ *$/d' | tail -1)
    case $footer in
    *"$version "*) ;;
    *) fail "man page $page: footer at 80 columns: '$footer'" ;;
    esac
done

# The installed programs find the library through the loader's path here, as
# they would in the system's libdir.
export LD_LIBRARY_PATH=$prefix/$libdir
[ "$(env -u DISPLAY -u WAYLAND_DISPLAY "$prefix/bin/dialogue-concert" --version)" = \
  "Dialogue DLL Protocole Concert $version" ] || fail "dialogue-concert --version"
# Read whole first: grep -q leaving early would end the writer by SIGPIPE,
# which pipefail counts as a failure.
simulator_help=$("$prefix/bin/terminal-simulator" --help)
grep -q -- '--status C' <<<"$simulator_help" || fail "terminal-simulator --help"

# The same C program, built both ways, strict C99.
cflags=(-std=c99 -Wall -Wextra -Wpedantic -Werror)
PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig pkg-config --exists vantelo || fail "pkg-config vantelo"
# shellcheck disable=SC2046
cc "${cflags[@]}" -o "$work/till-pkgconfig" "$here/till.c" \
    $(PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig pkg-config --cflags --libs vantelo)
mkdir "$work/cmake-project"
cat >"$work/cmake-project/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(till LANGUAGES C)
find_package(Vantelo 1 REQUIRED)
add_executable(till-cmake "$here/till.c")
target_compile_options(till-cmake PRIVATE ${cflags[*]})
target_link_libraries(till-cmake PRIVATE Vantelo::Vantelo)
CMAKE
cmake -S "$work/cmake-project" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null

# The installed simulator on a new pseudo-terminal, COM1 pointed at it.
mkfifo "$work/sim-out"
"$prefix/bin/terminal-simulator" --parity even >"$work/sim-out" &
sim_pid=$!
exec {sim}<"$work/sim-out"
IFS= read -r -t 10 ready <&"$sim" || fail "the simulator gave no ready line"
device=$(sed -n 's/.*"device":"\([^"]*\)".*/\1/p' <<<"$ready")
[ -n "$device" ] || fail "no device in '$ready'"
cat <&"$sim" >"$work/sim-events" &
for till in "$work/till-pkgconfig" "$work/cmake-build/till-cmake"; do
    out=$(VANTELO_COM1=$device XDG_CONFIG_HOME=$work HOME=$work "$till") || fail "$till: $out"
    [ "$out" = "debit 1 card 1" ] || fail "$till printed '$out'"
done

# The installed tool in the folder the build installs it to: the staged
# programs are bound there in a mount namespace of this test's own (nothing
# reaches the rest of the system). Run as root and as a user made for the
# test, both without HOME (the account names the home), it leaves that folder
# as it was: no settings file, no trial file made and removed.
installed="skipped (needs root, useradd and a mount namespace)"
if [ "$(id -u)" -eq 0 ] && [ -d "$bindir" ] && unshare -m true 2>/dev/null; then
    test_user=vt-install-$$
    useradd --no-create-home --no-user-group --shell /bin/false --home-dir /nonexistent \
        "$test_user" || fail "useradd $test_user"
    chmod 755 "$work"
    unshare -m --propagation private bash -s "$prefix/bin" "$bindir" "$test_user" \
        "$prefix/$libdir" <<'NAMESPACE' || fail "the installed tool changed its folder (above)"
set -euo pipefail
staged=$1 bindir=$2 user=$3 lib=$4
mount --bind "$staged" "$bindir"
state() { echo "$(ls -A "$bindir" | tr '\n' ' ')| $(stat -c %y "$bindir")"; }
before=$(state)
for who in root "$user"; do
    run=(env -u HOME -u XDG_CONFIG_HOME QT_QPA_PLATFORM=offscreen CONCERT_STARTUP_PROBE=1
         LD_LIBRARY_PATH="$lib" "$bindir/dialogue-concert")
    [ "$who" = root ] || run=(setpriv --reuid="$(id -u "$who")" --regid="$(id -g "$who")"
                              --clear-groups "${run[@]}")
    out=$("${run[@]}" 2>&1) || { echo "as $who: status $?: $out" >&2; exit 1; }
    grep -qx shown <<<"$out" || { echo "as $who: no 'shown': $out" >&2; exit 1; }
    after=$(state)
    [ "$after" = "$before" ] || { echo "as $who: $bindir was '$before', is '$after'" >&2; exit 1; }
done
NAMESPACE
    installed="run from $bindir as root and as a user, nothing written beside it"
fi
echo "install: files, SONAME $soname, no RPATH, desktop entry, metainfo, man pages, pkg-config and CMake builds, two debits; the installed tool $installed: all passed"
