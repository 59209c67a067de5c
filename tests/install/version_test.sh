#!/usr/bin/env bash
# Raises the project's version in a copy of the tree and checks that every
# place that shows it follows: --version of dialogue-concert, concert and
# terminal-simulator, the man pages' footers, the metainfo's release, and the
# packages (check-version.sh refuses the old debian/changelog, naming it, and
# takes a new entry); no installed file keeps the old version, in UTF-8 or in
# Qt's UTF-16 (the window's label).
#   version_test.sh <source dir> <work dir> [compiler launcher]
set -euo pipefail
src=$1 work=$2/version-test launcher=${3:-}
fail() { echo "FAIL: $*" >&2; exit 1; }

old=$(sed -n 's/^project([A-Za-z]* VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ -n "$old" ] || fail "no project version in $src/CMakeLists.txt"
IFS=. read -r -a parts <<<"$old"
parts[-1]=$((parts[-1] + 1))
new=$(IFS=.; echo "${parts[*]}")

rm -rf "$work"
trap 'rm -rf "$work"' EXIT
tree=$work/tree
mkdir -p "$tree"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$src" && git ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
        tar --null -T - -cf -) | tar -C "$tree" -xf -
else
    tar -C "$src" --exclude=./build --exclude=./.git -cf - . | tar -C "$tree" -xf -
fi
sed -i "s/^\(project([A-Za-z]* VERSION \)$old /\1$new /" "$tree/CMakeLists.txt"
grep -q "VERSION $new " "$tree/CMakeLists.txt" || fail "the copy's version was not raised"

# The packages: the old changelog is refused, with what to change.
if message=$(sh "$tree/scripts/check-version.sh" "$tree" 2>&1); then
    fail "check-version.sh took debian/changelog at $old with CMakeLists.txt at $new"
fi
case $message in
*"debian/changelog is at $old, CMakeLists.txt at $new"*"debian/changelog entry for $new"*) ;;
*) fail "check-version.sh said: $message" ;;
esac
# With an entry for the new version (dated as the one before, as the
# metainfo's release is), it passes, and the packages get that version.
changelog=$tree/debian/changelog
date=$(dpkg-parsechangelog -l "$changelog" -S Date)
{
    printf 'dialogue-concert (%s) unstable; urgency=medium\n\n  * Version test.\n\n' "$new"
    printf ' -- Vantelo developers <developers@vantelo.org>  %s\n\n' "$date"
    cat "$changelog"
} >"$changelog.new"
mv "$changelog.new" "$changelog"
# The metainfo's release for it still missing: refused, with what to add.
metainfo_in=$tree/data/org.vantelo.DialogueConcert.metainfo.xml.in
if message=$(sh "$tree/scripts/check-version.sh" "$tree" 2>&1); then
    fail "check-version.sh took a metainfo without a release of $new"
fi
case $message in
*"add <release version=\"$new\""*) ;;
*) fail "check-version.sh said: $message" ;;
esac
release_date=$(date -u -d "$date" +%F)
sed -i "0,/<release /s//<release version=\"$new\" date=\"$release_date\"\/>\n    &/" "$metainfo_in"
sh "$tree/scripts/check-version.sh" "$tree" >/dev/null || fail "check-version.sh after the new entry"
[ "$(dpkg-parsechangelog -l "$changelog" -S Version)" = "$new" ] || fail "debian/changelog"

# Built and installed as the packages are (no tests), unoptimised and without
# debug information: only the texts matter here.
build=$tree/build/default
launch=()
[ -z "$launcher" ] || launch=(-DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" -DCMAKE_C_COMPILER_LAUNCHER="$launcher")
cmake -S "$tree" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS=-O0 -DCMAKE_INSTALL_PREFIX=/usr \
    -DCONCERT_BUILD_TESTS=OFF "${launch[@]}" >/dev/null
cmake --build "$build" >/dev/null
stage=$work/stage
DESTDIR=$stage cmake --install "$build" >/dev/null
usr=$stage/usr

libdir=$(find "$usr" -name libVantelo.so.1 -printf '%h\n' -quit)
[ -n "$libdir" ] || fail "no libVantelo.so.1 installed"
export LD_LIBRARY_PATH=$libdir
checked=0
expect() { # what, wanted, got
    [ "$2" = "$3" ] || fail "$1: '$3', wanted '$2'"
    checked=$((checked + 1))
}
expect "dialogue-concert --version" "Dialogue DLL Protocole Concert $new" \
    "$(env -u DISPLAY -u WAYLAND_DISPLAY "$usr/bin/dialogue-concert" --version)"
expect "concert --version" "concert $new" "$("$usr/bin/concert" --version)"
expect "terminal-simulator --version" "terminal-simulator $new" "$("$usr/bin/terminal-simulator" --version)"
pages=(man1/dialogue-concert.1 fr/man1/dialogue-concert.1 man1/concert.1 man1/terminal-simulator.1)
for page in "${pages[@]}"; do
    footer=$(sed -n '1s/^\.TH [^"]* "[^"]*" "\([^"]*\)".*/\1/p' "$usr/share/man/$page")
    expect "the footer of $page" "dialogue-concert $new" "$footer"
done
metainfo=$usr/share/metainfo/org.vantelo.DialogueConcert.metainfo.xml
releases=$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "$metainfo" | tr '\n' ' ')
expect "the metainfo's releases (the new one first, the old one kept)" "$new $old " "$releases"

# The old version nowhere: not in a text, not in a program (the window's
# label is Qt text, UTF-16).
utf16=$(sed 's/./&\\x00/g; s/\./\\./g' <<<"$old")
for pattern in "$(sed 's/\./\\./g' <<<"$old")" "$utf16"; do
    if found=$(grep -r -l -a -P "$pattern" "$stage" | grep -vxF "$metainfo"); then
        fail "$old is still in: $found"
    fi
done
echo "version: raised to $new in a copy: $checked places follow, debian/changelog refused then taken, $old in no installed file"
