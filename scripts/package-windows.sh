#!/usr/bin/env bash
# Builds the Windows kits of the library, optimised and stripped (presets
# win64-release and win32-release), and writes build/windows-kit/
# vantelo-<version>-win64.zip and -win32.zip: Vantelo.dll, its import library,
# Vantelo.def, vantelo.h, LICENSE, README-Windows.txt and SHA256SUMS, in a
# folder vantelo-<version>-<arch>/. Each kit is then unpacked again and
# checked: exactly the expected files, the sums right, the DLL stripped and
# exporting exactly the names of vantelo/vantelo.map.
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
    kit=$work/$name
    mkdir -p "$kit"
    cp "$build/bin/Vantelo.dll" "$build/vantelo/Vantelo.dll.a" vantelo/include/vantelo.h "$kit/"
    cp "$def" "$kit/Vantelo.def"
    # Text files with Windows line ends.
    sed 's/$/\r/' LICENSE >"$kit/LICENSE"
    sed -e "s/@VERSION@/$version/; s/@ARCH@/$machine/; s/@MACHINE@/$machine/" -e 's/$/\r/' \
        data/windows/README-Windows.txt >"$kit/README-Windows.txt"
    (cd "$kit" && sha256sum Vantelo.dll Vantelo.dll.a Vantelo.def vantelo.h LICENSE README-Windows.txt >SHA256SUMS)
    rm -f "$out/$name.zip"
    (cd "$work" && TZ=UTC zip -q -X -r "$OLDPWD/$out/$name.zip" "$name")

    echo "== $name.zip: check"
    check=$work/check-$arch
    mkdir "$check"
    unzip -q "$out/$name.zip" -d "$check"
    listed=$(cd "$check" && find . -type f | sed 's|^\./||' | sort)
    expected=$(printf '%s\n' "$name/LICENSE" "$name/README-Windows.txt" "$name/SHA256SUMS" \
        "$name/Vantelo.def" "$name/Vantelo.dll" "$name/Vantelo.dll.a" "$name/vantelo.h" | sort)
    [ "$listed" = "$expected" ] || fail "$name.zip holds:"$'\n'"$listed"$'\n'"expected:"$'\n'"$expected"
    (cd "$check/$name" && sha256sum --quiet -c SHA256SUMS) || fail "$name.zip: sums"
    dll=$check/$name/Vantelo.dll
    # Stripped: no debug section, no symbol table.
    if "$triplet-objdump" -h "$dll" | grep -q '\.debug'; then fail "$name: Vantelo.dll has debug sections"; fi
    symbols=$("$triplet-objdump" -t "$dll" | sed -n '/^SYMBOL TABLE:/,$p' | sed '1d;/^$/d')
    [ "$symbols" = "no symbols" ] || fail "$name: Vantelo.dll has a symbol table"
    cmake -DDLL="$dll" -DMAP=vantelo/vantelo.map -DOBJDUMP="$triplet-objdump" \
        -P cmake/check-dll-exports.cmake || fail "$name: exports"
    echo "$name.zip: $(wc -l <<<"$listed") files as expected, sums right, Vantelo.dll stripped ($(stat -c %s "$dll") bytes)"
done
ls -l "$out"
