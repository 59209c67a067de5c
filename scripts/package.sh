#!/usr/bin/env bash
# Builds the Debian packages the Debian way (debian/: debhelper, dh with its
# CMake build system) from a clean copy of the tree, the source package and
# the binary ones, and checks both with lintian (any error or warning fails).
# Everything lands in build/package/: libvantelo1, libvantelo-dev and
# dialogue-concert (.deb), their -dbgsym (.ddeb), the source package (.dsc,
# .tar.xz), and the .changes and .buildinfo files. Install with
#   sudo apt-get install ./build/package/*.deb     (in a root shell: no sudo)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh package
sh scripts/check-version.sh .
version=$(dpkg-parsechangelog -S Version)
source=$(dpkg-parsechangelog -S Source)
work=build/package-build
out=build/package
rm -rf "$work" "$out"
tree=$work/$source-$version
mkdir -p "$tree" "$out"

# dpkg-buildpackage writes beside the tree it builds, and the source package
# takes the whole tree: a copy without build/ and VCS files, made of what git
# tracks or would track (not what it ignores), or of everything outside a
# git checkout.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
        tar --null -T - -cf - | tar -C "$tree" -xf -
else
    tar --exclude=./build --exclude=./.git -cf - . | tar -C "$tree" -xf -
fi

(cd "$tree" && dpkg-buildpackage -us -uc -S)
# At most four jobs: build machines are often shared.
(cd "$tree" && dpkg-buildpackage -us -uc -b -J"$(( $(nproc) < 4 ? $(nproc) : 4 ))")

changes=("$work/${source}_${version}_source.changes" "$work/${source}_${version}_$(dpkg --print-architecture).changes")
echo "== lintian --pedantic"
root=()
[ "$(id -u)" -ne 0 ] || root=(--allow-root)
lintian "${root[@]}" --pedantic --info --display-experimental --fail-on error,warning "${changes[@]}"
echo "== lintian: no error, no warning"

find "$work" -maxdepth 1 -type f -exec mv -t "$out" {} +
rm -rf "$work"
ls -l "$out"
