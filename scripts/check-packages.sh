#!/usr/bin/env bash
# Installs the packages of build/package/ (scripts/package.sh) with apt-get,
# checks them (the files of each, the symbols file against the library's
# exports, compressed man pages, a DEP-5 copyright file), runs each program
# once (debian/tests/installed-programs, the autopkgtest: each program's
# version, a debit by the installed concert against the installed simulator,
# the example cash register built with pkg-config), then removes and
# purges them and checks that nothing of them is left. For CI and a
# throw-away machine: it installs into the system, and refuses to run when
# one of the packages is installed already.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh check-packages
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
packages=(libvantelo1 libvantelo-dev dialogue-concert)
fail() { echo "check-packages: FAIL: $*" >&2; exit 1; }

for p in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed'; then
        fail "$p is on this machine already ($(dpkg-query -W -f='${Status}' "$p")): this check would remove it"
    fi
done
shopt -s nullglob
version=$(dpkg-parsechangelog -S Version)
arch=$(dpkg --print-architecture)
debs=()
for p in "${packages[@]}"; do
    deb=build/package/${p}_${version}_$arch.deb
    [ -f "$deb" ] || fail "no $deb: run scripts/package.sh"
    debs+=("$deb")
done
# The library's package runs ldconfig through dpkg's trigger, not from
# maintainer scripts (it has none).
trigger=$(dpkg-deb -I "build/package/libvantelo1_${version}_$arch.deb" triggers 2>/dev/null || true)
grep -qx 'activate-noawait ldconfig' <<<"$trigger" || fail "libvantelo1 has no ldconfig trigger"
for script in preinst postinst prerm postrm; do
    if dpkg-deb -I "build/package/libvantelo1_${version}_$arch.deb" "$script" >/dev/null 2>&1; then
        fail "libvantelo1 has a $script"
    fi
done
ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
work=$(mktemp -d /tmp/vantelo-packages.XXXXXX)
# A failed check still purges what it installed.
cleanup() {
    "${sudo[@]}" apt-get purge -y -qq "${packages[@]}" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
"${sudo[@]}" apt-get install -y -qq "${debs[@]/#/./}"

echo "== files"
for p in "${packages[@]}"; do
    [ "$(dpkg-query -W -f='${Version}' "$p")" = "$version" ] || fail "$p is not at $version"
done
lib=/usr/lib/$ma
cmakedir=$lib/cmake/Vantelo
expected_files() {
    case $1 in
    libvantelo1) printf '%s\n' "$lib/libVantelo.so.1" "$lib/libVantelo.so.1.0.0" ;;
    libvantelo-dev) printf '%s\n' /usr/include/vantelo.h "$lib/libVantelo.so" "$lib/pkgconfig/vantelo.pc" \
        "$cmakedir/VanteloConfig.cmake" "$cmakedir/VanteloConfigVersion.cmake" \
        "$cmakedir/VanteloTargets.cmake" "$cmakedir/VanteloTargets-none.cmake" \
        /usr/share/doc/libvantelo-dev/examples/cash-register.c ;;
    dialogue-concert) printf '%s\n' /usr/bin/concert /usr/bin/dialogue-concert /usr/bin/terminal-simulator \
        /usr/share/bash-completion/completions/concert /usr/share/doc/dialogue-concert/README.md.gz \
        /usr/share/lintian/overrides/dialogue-concert \
        /usr/share/applications/org.vantelo.DialogueConcert.desktop \
        /usr/share/icons/hicolor/64x64/apps/org.vantelo.DialogueConcert.png \
        /usr/share/icons/hicolor/scalable/apps/org.vantelo.DialogueConcert.svg \
        /usr/share/man/man1/concert.1.gz /usr/share/man/man1/dialogue-concert.1.gz \
        /usr/share/man/man1/terminal-simulator.1.gz /usr/share/man/fr/man1/dialogue-concert.1.gz \
        /usr/share/metainfo/org.vantelo.DialogueConcert.metainfo.xml \
        "$lib/wireshark/plugins/concert.lua" ;;
    esac
    printf '%s\n' "/usr/share/doc/$1/changelog.gz" "/usr/share/doc/$1/copyright"
}
installed_files=
for p in "${packages[@]}"; do
    files=$(dpkg -L "$p" | while IFS= read -r f; do [ -d "$f" ] && [ ! -L "$f" ] || echo "$f"; done | sort)
    [ "$files" = "$(expected_files "$p" | sort)" ] ||
        fail "$p holds:"$'\n'"$files"$'\n'"expected:"$'\n'"$(expected_files "$p" | sort)"
    installed_files+=$(dpkg -L "$p")$'\n'
done

echo "== symbols, man pages, copyright"
# The symbols file names exactly what the library exports, and what its
# version script lets out.
symbols_file=$(dpkg-query --control-path libvantelo1 symbols)
in_symbols=$(sed -n 's/^ \([A-Za-z_][A-Za-z0-9_]*\)@Base .*/\1/p' "$symbols_file" | sort)
exported=$(nm -D --defined-only "$lib/libVantelo.so.1" | awk '$2 == "T" {print $3}' | sort)
in_map=$(sed -n '/global:/,/local:/p' vantelo/vantelo.map | grep -o '[A-Za-z_][A-Za-z0-9_]*;' | tr -d ';' | sort)
[ "$in_symbols" = "$exported" ] || fail "symbols file: $(echo $in_symbols); the library exports: $(echo $exported)"
[ "$exported" = "$in_map" ] || fail "the library exports $(echo $exported); vantelo.map: $(echo $in_map)"
# Built with every hardening flag, and each binary's debug information in
# its -dbgsym package, under its build id.
# (Control-flow protection is not among the flags dpkg-buildflags gives on
# Debian 12.)
hardening-check --quiet --nocfprotection /usr/bin/concert /usr/bin/dialogue-concert /usr/bin/terminal-simulator \
    "$lib/libVantelo.so.1.0.0" || fail "hardening-check"
for f in /usr/bin/concert:dialogue-concert /usr/bin/dialogue-concert:dialogue-concert \
         /usr/bin/terminal-simulator:dialogue-concert "$lib/libVantelo.so.1.0.0:libvantelo1"; do
    id=$(readelf -n "${f%%:*}" | sed -n 's/.*Build ID: \([0-9a-f]*\)/\1/p')
    dbgsym=build/package/${f##*:}-dbgsym_${version}_$arch.deb
    contents=$(dpkg-deb -c "$dbgsym")
    grep -q "/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug$" <<<"$contents" ||
        fail "${f%%:*}: no debug file for build id $id in $dbgsym"
done
ldd /usr/bin/dialogue-concert | grep -qE "libVantelo.so.1 => (/usr)?/lib/.*/libVantelo.so.1" ||
    fail "dialogue-concert does not find the system's libVantelo.so.1"
# dialogue-concert depends on libvantelo1 through the symbols file.
dpkg-query -W -f='${Depends}' dialogue-concert | grep -q "libvantelo1 (>= $version)" ||
    fail "dialogue-concert's Depends: $(dpkg-query -W -f='${Depends}' dialogue-concert)"
for f in $(grep '^/usr/share/man/' <<<"$installed_files"); do
    [ -d "$f" ] && continue
    case $f in *.gz) gzip -t "$f" || fail "$f is not a good gzip file" ;; *) fail "man page not compressed: $f" ;; esac
done
man -w dialogue-concert >/dev/null && man -w terminal-simulator >/dev/null && man -w concert >/dev/null ||
    fail "man pages"
[ "$(LANG=fr_FR.UTF-8 man -w -L fr dialogue-concert)" = /usr/share/man/fr/man1/dialogue-concert.1.gz ] ||
    fail "the French page of dialogue-concert"
for p in "${packages[@]}"; do
    # The system's Python, with python3-debian (-P: that module, not the
    # debian/ folder here).
    /usr/bin/python3 -P - "/usr/share/doc/$p/copyright" <<'PY' || fail "$p: the copyright file is not DEP-5"
import sys
from debian import copyright
with open(sys.argv[1], encoding="utf-8") as f:
    c = copyright.Copyright(f, strict=True)
assert c.header.format == copyright._CURRENT_FORMAT, c.header.format
paragraphs = list(c.all_files_paragraphs())
assert paragraphs and paragraphs[0].files == ("*",), "no Files: * paragraph"
assert all(p.license.synopsis == "Expat" for p in paragraphs), "a licence other than Expat"
assert [l.license.synopsis for l in c.all_license_paragraphs()] == ["Expat"], "no Expat licence text"
assert all(l.license.text.strip() for l in c.all_license_paragraphs()), "an empty licence text"
PY
done
desktop-file-validate /usr/share/applications/org.vantelo.DialogueConcert.desktop || fail "desktop entry"
appstreamcli validate --pedantic --no-net --explain /usr/share/metainfo/org.vantelo.DialogueConcert.metainfo.xml ||
    fail "the metainfo"

echo "== run once (debian/tests/installed-programs, as autopkgtest runs it)"
mkdir "$work/autopkgtest"
AUTOPKGTEST_TMP=$work/autopkgtest bash debian/tests/installed-programs || fail "debian/tests/installed-programs"
echo "check-packages: installed $version; files, symbols, man pages, copyright checked; the installed programs ran"

echo "== remove and purge"
trap - EXIT
"${sudo[@]}" apt-get remove -y -qq "${packages[@]}"
# Removed, a package with no configuration file left is forgotten by dpkg at
# once; any other is purged.
known=()
for p in "${packages[@]}"; do
    dpkg-query -W "$p" >/dev/null 2>&1 && known+=("$p")
done
[ ${#known[@]} -eq 0 ] || "${sudo[@]}" apt-get purge -y -qq "${known[@]}"
rm -rf "$work"
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    case $status in
    "" | "unknown ok not-installed" | "purge ok not-installed") ;;
    *) fail "$p after purge: $status" ;;
    esac
    info=$(find /var/lib/dpkg/info -maxdepth 1 \( -name "$p.*" -o -name "$p:*" \))
    [ -z "$info" ] || fail "$p left in dpkg's database: $info"
done
left=()
while IFS= read -r f; do
    [ -n "$f" ] && [ ! -d "$f" ] && [ -e "$f" -o -L "$f" ] && left+=("$f")
done <<<"$installed_files"
[ ${#left[@]} -eq 0 ] || fail "left after purge: ${left[*]}"
echo "check-packages: removed and purged; no file of the packages left"
