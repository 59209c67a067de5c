#!/usr/bin/env bash
# Installs the packages of build/package/ with apt-get, checks the installed
# programs and library, then removes them and checks that none of their files
# is left. For CI and a throw-away machine: it installs into the system.
set -euo pipefail
cd "$(dirname "$0")/.."

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
packages=(libvantelo1 libvantelo-dev dialogue-concert)
fail() { echo "check-packages: FAIL: $*" >&2; exit 1; }

for p in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        fail "$p is already installed: this check would remove it"
    fi
done
shopt -s nullglob
debs=(build/package/*.deb)
[ ${#debs[@]} -eq 3 ] || fail "expected 3 packages in build/package, found ${#debs[@]}"
# A failed check still removes what it installed.
remove_on_exit() { "${sudo[@]}" apt-get remove -y -qq "${packages[@]}" >/dev/null 2>&1 || true; }
trap remove_on_exit EXIT
"${sudo[@]}" apt-get install -y -qq "${debs[@]/#/./}"
installed_files=$(for p in "${packages[@]}"; do dpkg -L "$p"; done | sort -u)

version=$(env -u DISPLAY -u WAYLAND_DISPLAY dialogue-concert --version)
[ "$version" = "Dialogue DLL Protocole Concert 2.0.1.5" ] || fail "dialogue-concert --version: '$version'"
terminal-simulator --help | grep -q -- '--status C' || fail "terminal-simulator --help"
ldd /usr/bin/dialogue-concert | grep -qE "libVantelo.so.1 => (/usr)?/lib/.*/libVantelo.so.1" ||
    fail "dialogue-concert does not find the system's libVantelo.so.1"
if readelf -d /usr/bin/dialogue-concert | grep -E 'RPATH|RUNPATH'; then fail "an RPATH"; fi
[ "$(pkg-config --modversion vantelo)" = 1.0.0 ] || fail "pkg-config vantelo"
man -w dialogue-concert >/dev/null && man -w terminal-simulator >/dev/null || fail "man pages"
desktop-file-validate /usr/share/applications/org.vantelo.DialogueConcert.desktop || fail "desktop entry"
echo "check-packages: installed; $version; library, pkg-config, man pages and desktop entry found"

trap - EXIT
"${sudo[@]}" apt-get remove -y -qq "${packages[@]}"
# The library's package keeps its dpkg record (it has maintainer scripts, for
# ldconfig) until purged, but owns no configuration file: nothing of it stays.
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    case $status in
    "" | "unknown ok not-installed" | "deinstall ok not-installed") ;;
    "deinstall ok config-files")
        [ -z "$(dpkg-query -W -f='${Conffiles}' "$p")" ] || fail "$p left configuration files" ;;
    *) fail "$p: $status" ;;
    esac
done
left=()
while IFS= read -r f; do
    [ -n "$f" ] && [ ! -d "$f" ] && [ -e "$f" -o -L "$f" ] && left+=("$f")
done <<<"$installed_files"
[ ${#left[@]} -eq 0 ] || fail "left after removal: ${left[*]}"
echo "check-packages: removed; no file of the packages left"
