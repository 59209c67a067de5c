#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tool need, when missing.
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config
          qt6-base-dev qt6-base-dev-tools libgl-dev libxcb1-dev
          qt6-translations-l10n xvfb openbox x11-utils
          libgtest-dev libgmock-dev libbenchmark-dev
          fonts-liberation locales
          gcc desktop-file-utils appstream groff-base dpkg-dev file
          passwd util-linux libxml2-utils socat ser2net nftables iproute2
          "$@")

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get update -qq
    "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A French locale, where the decimal separator is a comma: the library's tests
# read numbers from the environment under it.
if ! locale -a 2>/dev/null | grep -qix 'fr_FR.utf8'; then
    echo "Generating the fr_FR.UTF-8 locale"
    "${sudo[@]}" localedef -i fr_FR -f UTF-8 fr_FR.UTF-8
fi
