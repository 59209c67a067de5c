#!/usr/bin/env bash
# Installs what the Windows build and its tests under Wine need, when missing:
# the mingw-w64 toolchains (posix thread model), GoogleTest's sources, and Wine
# (64-bit, and 32-bit through the i386 architecture).
set -euo pipefail

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${sudo[@]}" dpkg --add-architecture i386
fi
exec "$(dirname "$0")/install-deps.sh" g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix \
    googletest wine wine64 wine32:i386
