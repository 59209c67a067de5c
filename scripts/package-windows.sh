#!/usr/bin/env bash
# Builds the Windows kits of the library, optimised and stripped (presets
# win64-release and win32-release), and writes build/windows-kit/
# vantelo-<version>-win64.zip and -win32.zip: Vantelo.dll, its import library,
# Vantelo.def, vantelo.h, LICENSE, THIRD-PARTY.txt, README-Windows.txt and
# SHA256SUMS, in a folder vantelo-<version>-<arch>/. Each kit is then unpacked
# again and checked: exactly the expected files, the sums right, the DLL
# stripped, exporting exactly the names of vantelo/vantelo.map, carrying the
# project's version information, and every library linked into it named in
# THIRD-PARTY.txt. The kits are reproducible: built with SOURCE_DATE_EPOCH
# (the last commit's time), the zip entries dated then; the DLL is linked a
# second time and the kit made again, and both must be identical.
#   scripts/package-windows.sh            both kits
#   scripts/package-windows.sh win64      one (win64 or win32)
set -euo pipefail
cd "$(dirname "$0")/.."

arches=("$@")
[ ${#arches[@]} -eq 0 ] && arches=(win64 win32)
scripts/install-deps.sh windows-kit
out=build/windows-kit
mkdir -p "$out"
fail() { echo "package-windows: FAIL: $*" >&2; exit 1; }
work=$(mktemp -d /tmp/vantelo-kit.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The time the kits carry: the last commit's, else the package's changelog's.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) ||
        SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -S Timestamp)
fi
export SOURCE_DATE_EPOCH
export TZ=UTC
echo "SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH ($(date -u -d "@$SOURCE_DATE_EPOCH" '+%F %T') UTC)"
copyright=$(grep -m1 '^Copyright ' LICENSE)
product=$(sed -n 's/.*applicationTitle = QStringLiteral("\([^"]*\)").*/\1/p' src/messageboxes.h)

# Makes the kit $1.zip in $out from the build folder $2.
make_kit() {
    local name=$1 build=$2 kit=$work/$1
    rm -rf "$kit"
    mkdir -p "$kit"
    cp "$build/bin/Vantelo.dll" "$build/vantelo/Vantelo.dll.a" vantelo/include/vantelo.h "$kit/"
    cp "$def" "$kit/Vantelo.def"
    # Text files with Windows line ends.
    sed 's/$/\r/' LICENSE >"$kit/LICENSE"
    sed -e "s/@ARCH@/$machine/" -e 's/$/\r/' data/windows/THIRD-PARTY.txt >"$kit/THIRD-PARTY.txt"
    sed -e "s/@VERSION@/$version/; s/@ARCH@/$machine/; s/@MACHINE@/$machine/" \
        -e 's/$/\r/' \
        data/windows/README-Windows.txt >"$kit/README-Windows.txt"
    (cd "$kit" && sha256sum Vantelo.dll Vantelo.dll.a Vantelo.def vantelo.h LICENSE THIRD-PARTY.txt \
        README-Windows.txt >SHA256SUMS)
    # Fixed entries: sorted, the same modes, dated SOURCE_DATE_EPOCH, no
    # extra fields (-X), no folder entries (-D).
    chmod 644 "$kit"/*
    touch -h -d "@$SOURCE_DATE_EPOCH" "$kit"/* "$kit"
    rm -f "$out/$name.zip"
    (cd "$work" && find "$name" -type f | LC_ALL=C sort | zip -q -X -D "$OLDPWD/$out/$name.zip" -@)
}

for arch in "${arches[@]}"; do
    case $arch in
    win64) triplet=x86_64-w64-mingw32 machine=x64 def=vantelo/vantelo.def ;;
    win32) triplet=i686-w64-mingw32 machine=x86 def=vantelo/vantelo-x86.def ;;
    *) fail "unknown kit '$arch' (win64 or win32)" ;;
    esac
    preset=$arch-release
    echo "== $preset: configure, build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    build=build/$preset
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
    [ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"
    name=vantelo-$version-$arch
    make_kit "$name" "$build"

    echo "== $name.zip: check"
    check=$work/check-$arch
    mkdir "$check"
    unzip -q "$out/$name.zip" -d "$check"
    listed=$(cd "$check" && find . -type f | sed 's|^\./||' | sort)
    expected=$(printf '%s\n' "$name/LICENSE" "$name/README-Windows.txt" "$name/SHA256SUMS" \
        "$name/THIRD-PARTY.txt" "$name/Vantelo.def" "$name/Vantelo.dll" "$name/Vantelo.dll.a" \
        "$name/vantelo.h" | sort)
    [ "$listed" = "$expected" ] || fail "$name.zip holds:"$'\n'"$listed"$'\n'"expected:"$'\n'"$expected"
    (cd "$check/$name" && sha256sum --quiet -c SHA256SUMS) || fail "$name.zip: sums"
    dll=$check/$name/Vantelo.dll
    # Stripped: no debug section, no symbol table.
    if "$triplet-objdump" -h "$dll" | grep -q '\.debug'; then fail "$name: Vantelo.dll has debug sections"; fi
    symbols=$("$triplet-objdump" -t "$dll" | sed -n '/^SYMBOL TABLE:/,$p' | sed '1d;/^$/d')
    [ "$symbols" = "no symbols" ] || fail "$name: Vantelo.dll has a symbol table"
    cmake -DDLL="$dll" -DMAP=vantelo/vantelo.map -DOBJDUMP="$triplet-objdump" \
        -P cmake/check-dll-exports.cmake || fail "$name: exports"

    # The version information, read back from the DLL's resources.
    info=$("$triplet-windres" -i "$dll" -O rc 2>&1) || fail "$name: no resources in Vantelo.dll: $info"
    numbers=${version//./, }
    for want in 'LANGUAGE 12, 1' "FILEVERSION $numbers" "PRODUCTVERSION $numbers" 'FILETYPE 0x2' 'BLOCK "040c04e4"' \
        "VALUE \"FileVersion\", \"$version\"" "VALUE \"ProductVersion\", \"$version\"" \
        "VALUE \"ProductName\", \"$product\"" "VALUE \"LegalCopyright\", \"$copyright\"" \
        "VALUE \"CompanyName\", \"${copyright#Copyright (c) [0-9]* }\"" \
        'VALUE "OriginalFilename", "Vantelo.dll"' 'VALUE "Translation", 0x40c, 1252'; do
        grep -qiF -- "$want" <<<"$info" || fail "$name: Vantelo.dll's version information lacks '$want':"$'\n'"$info"
    done

    # Every library of the toolchain that the link took code from is named in
    # THIRD-PARTY.txt (from the linker's map: archives and start-up objects
    # outside this build).
    used=$({
        sed -n '/^Archive member included/,/^Discarded input sections/p' "$build/Vantelo.dll.map" |
            sed -n 's|^\(/usr/[^ (]*\)(.*|\1|p'
        sed -n 's|^LOAD \(/usr/.*\.o\)$|\1|p' "$build/Vantelo.dll.map"
    } | xargs -r -n1 basename | sort -u)
    [ -n "$used" ] || fail "$name: no library of the toolchain in $build/Vantelo.dll.map"
    for library in $used; do
        grep -qF "$library" "$check/$name/THIRD-PARTY.txt" ||
            fail "$name: Vantelo.dll takes code from $library, which THIRD-PARTY.txt does not name"
    done

    # Reproducible: the DLL linked again (later, so any time stamp would
    # differ) and the kit made again are the same bytes.
    cp "$out/$name.zip" "$work/$name.first.zip"
    sleep 1
    rm -f "$build/bin/Vantelo.dll"
    cmake --build --preset "$preset" >/dev/null
    make_kit "$name" "$build"
    cmp -s "$out/$name.zip" "$work/$name.first.zip" ||
        fail "$name.zip differs when linked and made again: not reproducible"
    echo "$name.zip: $(wc -l <<<"$listed") files as expected, sums right, Vantelo.dll stripped" \
        "($(stat -c %s "$dll") bytes), version $version, notices for $(echo $used)," \
        "the same bytes when made again (sha256 $(sha256sum <"$out/$name.zip" | cut -c1-16)...)"
done
ls -l "$out"
