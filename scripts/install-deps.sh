#!/usr/bin/env bash
# Installs the Debian packages that a script of this project needs, when
# missing, and no more: each script names the lists it needs.
#   scripts/install-deps.sh LIST...        install what LIST needs
#   scripts/install-deps.sh --have LIST... exit 0 when all of it is there (installs nothing)
#   scripts/install-deps.sh --lists        print every list with its packages
#   scripts/install-deps.sh --ser2net      print the path of the unpacked ser2net
# Lists (each adds to the ones it names first):
#   build           configure and build the tool, the library, the simulator and concert
#   tool            run the tool (build, and its translations and font)
#   wayland         the tool in a Wayland session without X
#   tests           build and run the tests (tool, GoogleTest, Xvfb, ...; ser2net, below)
#   bench           the benchmarks (tests, socat)
#   package         build the Debian packages (build-essential, debian/control's
#                   Build-Depends, lintian)
#   check-packages  check the built packages (hardening-check, python3-debian, man, ...)
#   windows-kit     the Windows kits (the mingw-w64 toolchains, zip)
#   windows-tests   the Windows build's tests under Wine (windows-kit, tests, Wine)
#   fuzz            the fuzz targets (build, clang and libFuzzer)
#
# ser2net, which the tests put in front of the simulator, is never installed
# as a package: Debian's package enables and starts a root service that serves
# /dev/ttyS0 and /dev/ttyS1 to every local user. Its program is unpacked into
# build/ser2net/ instead (apt-get download, dpkg-deb -x), its libraries
# installed as packages; nothing listens or runs as a daemon afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."

list_packages() {
    case $1 in
    build) echo cmake ninja-build g++ pkg-config qt6-base-dev qt6-base-dev-tools libgl-dev libxcb1-dev ;;
    tool) echo @build qt6-translations-l10n fonts-liberation ;;
    wayland) echo @tool qt6-wayland ;;
    tests) echo @tool libgtest-dev libgmock-dev gcc locales xvfb openbox x11-utils \
        desktop-file-utils appstream libxml2-utils groff-base man-db bash-completion dpkg-dev file passwd util-linux tshark nftables iproute2 @ser2net ;;
    bench) echo @tests socat ;;
    package) echo build-essential dpkg-dev debhelper lintian @build-depends ;;
    check-packages) echo build-essential dpkg-dev devscripts python3-debian man-db pkgconf desktop-file-utils appstream ;;
    windows-kit) echo cmake ninja-build g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix zip unzip ;;
    windows-tests) echo @tests @windows-kit googletest wine wine64 wine32:i386 ;;
    fuzz) echo @build clang libclang-rt-14-dev ;;
    *) return 1 ;;
    esac
}
all_lists=(build tool wayland tests bench package check-packages windows-kit windows-tests fuzz)

# The folder ser2net is unpacked into (the tests look for
# build/ser2net/usr/sbin/ser2net: tests/support/CMakeLists.txt).
ser2net_dir=build/ser2net

usage() {
    echo "usage: scripts/install-deps.sh [--have] LIST... (lists: ${all_lists[*]})" >&2
    exit 2
}

have_only=0
case ${1:-} in
--have) have_only=1; shift ;;
--ser2net) echo "$PWD/$ser2net_dir/usr/sbin/ser2net"; exit 0 ;;
--lists)
    for l in "${all_lists[@]}"; do echo "$l: $(list_packages "$l")"; done
    exit 0 ;;
esac
[ $# -gt 0 ] || usage

# Expands the lists into packages (and the markers @ser2net, @build-depends).
packages=()
want_ser2net=0
want_build_depends=0
seen=" "
expand() {
    local item
    for item in "$@"; do
        case $item in
        @ser2net) want_ser2net=1 ;;
        @build-depends) want_build_depends=1 ;;
        @*)
            case $seen in *" $item "*) continue ;; esac
            seen+="$item "
            local contents
            contents=$(list_packages "${item#@}") || { echo "install-deps: no list '${item#@}'" >&2; usage; }
            # shellcheck disable=SC2086
            expand $contents ;;
        *) case " ${packages[*]} " in *" $item "*) ;; *) packages+=("$item") ;; esac ;;
        esac
    done
}
for l in "$@"; do expand "@$l"; done

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}
missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p")
done
# The package build's own needs: debian/control's Build-Depends.
build_depends_met() { dpkg-checkbuilddeps debian/control >/dev/null 2>&1; }
ser2net_there() { [ -x "$ser2net_dir/usr/sbin/ser2net" ]; }
french_locale() { locale -a 2>/dev/null | grep -qix 'fr_FR.utf8'; }

need_build_depends=0
if [ $want_build_depends -eq 1 ] && ! { installed dpkg-dev && build_depends_met; }; then
    need_build_depends=1
fi
need_locale=0
case " ${packages[*]} " in
*" locales "*) { french_locale && grep -qx 'fr_FR.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; } ||
    need_locale=1 ;;
esac

if [ $have_only -eq 1 ]; then
    [ ${#missing[@]} -eq 0 ] && [ $need_build_depends -eq 0 ] && [ $need_locale -eq 0 ] &&
        { [ $want_ser2net -eq 0 ] || ser2net_there; }
    exit
fi

as_root=()
# Sets as_root to sudo when root is needed and this is not root; without sudo,
# says what to run as root instead and stops.
need_root_for() {
    [ "$(id -u)" -ne 0 ] || return 0
    if command -v sudo >/dev/null; then
        as_root=(sudo)
        return 0
    fi
    cat >&2 <<EOF
install-deps: missing: $1
Installing needs root, and there is no sudo on this machine. Run the install
step as root (su asks for root's password), then this command again:
    su -c '$PWD/scripts/install-deps.sh $lists'
EOF
    exit 1
}
lists="$*"
if [ ${#missing[@]} -gt 0 ] || [ $need_build_depends -eq 1 ] || [ $need_locale -eq 1 ]; then
    what=${missing[*]:-}
    [ $need_build_depends -eq 0 ] || what+=" debian/control's Build-Depends"
    [ $need_locale -eq 0 ] || what+=" the fr_FR.UTF-8 locale"
    need_root_for "$what"
fi

export DEBIAN_FRONTEND=noninteractive
updated=0
apt_update() {
    [ $updated -eq 1 ] || "${as_root[@]}" apt-get update -qq
    updated=1
}
if [ ${#missing[@]} -gt 0 ]; then
    case " ${missing[*]} " in
    *":i386 "*)
        dpkg --print-foreign-architectures | grep -qx i386 || "${as_root[@]}" dpkg --add-architecture i386 ;;
    esac
    echo "Installing: ${missing[*]}"
    apt_update
    "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ $need_build_depends -eq 1 ]; then
    echo "Installing debian/control's Build-Depends"
    apt_update
    "${as_root[@]}" apt-get build-dep -y -qq --no-install-recommends ./
fi

# A French locale, where the decimal separator is a comma: the library's tests
# read numbers from the environment under it.
if [ $need_locale -eq 1 ]; then
    # Named in /etc/locale.gen too: the locales package makes its locales anew
    # from that list whenever it is configured again (an upgrade of libc6, or
    # its :i386 copy that Wine brings), and would drop one made by localedef
    # alone.
    if ! grep -qx 'fr_FR.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
        echo "Adding fr_FR.UTF-8 to /etc/locale.gen"
        echo 'fr_FR.UTF-8 UTF-8' | "${as_root[@]}" tee -a /etc/locale.gen >/dev/null
    fi
fi
if [ $need_locale -eq 1 ] && ! french_locale; then
    echo "Generating the fr_FR.UTF-8 locale"
    "${as_root[@]}" localedef -i fr_FR -f UTF-8 fr_FR.UTF-8
fi

if [ $want_ser2net -eq 1 ] && ! ser2net_there; then
    echo "Unpacking ser2net's program into $ser2net_dir (not installed: no service)"
    apt_update
    download=$(mktemp -d /tmp/vantelo-ser2net.XXXXXX)
    trap 'rm -rf "$download"' EXIT
    # apt's download user writes into the folder.
    chmod 755 "$download"
    (cd "$download" && apt-get download -qq ser2net 2>&1 | grep -v 'unsandboxed' >&2 || true)
    deb=$(find "$download" -maxdepth 1 -name 'ser2net_*.deb' | head -n1)
    [ -n "$deb" ] || { echo "install-deps: apt-get download ser2net gave no package" >&2; exit 1; }
    # Its libraries, as packages (the names of its Depends).
    libraries=()
    for dep in $(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/[(|].*//; s/[[:space:]]//g'); do
        installed "$dep" || libraries+=("$dep")
    done
    if [ ${#libraries[@]} -gt 0 ]; then
        need_root_for "${libraries[*]} (ser2net's libraries)"
        echo "Installing ser2net's libraries: ${libraries[*]}"
        "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${libraries[@]}"
    fi
    rm -rf "$ser2net_dir.new"
    mkdir -p build
    dpkg-deb -x "$deb" "$ser2net_dir.new"
    rm -rf "$ser2net_dir"
    mv "$ser2net_dir.new" "$ser2net_dir"
    # Run as root for a tree of another user's: that user keeps the folders.
    if [ "$(id -u)" -eq 0 ] && [ "$(stat -c %u .)" -ne 0 ]; then
        chown -R --reference=. build/ser2net
        [ "$(stat -c %u build)" -ne 0 ] || chown --reference=. build
    fi
    "$ser2net_dir/usr/sbin/ser2net" -v
fi

# Debian's ser2net package, installed here by an earlier version of this
# script (or by hand), starts a root service that serves /dev/ttyS0 and
# /dev/ttyS1 on localhost to every user. With its configuration untouched (so
# nobody set it up for a real device server), it is disabled and stopped; a
# configuration of this machine's own is left alone.
if installed ser2net; then
    enabled=0
    for link in /etc/systemd/system/*.wants/ser2net.service /etc/rc[2-5].d/S[0-9][0-9]ser2net; do
        [ -L "$link" ] && enabled=1
    done
    running=0
    for pid in $(pgrep -x ser2net 2>/dev/null || true); do
        [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = /usr/sbin/ser2net ] &&
            [ "$(ps -o ppid= -p "$pid" | tr -d ' ')" = 1 ] && running=1
    done
    untouched=1
    while read -r file sum _; do
        [ -n "$file" ] || continue
        [ "$(md5sum <"$file" 2>/dev/null | cut -d' ' -f1)" = "$sum" ] || untouched=0
    done < <(dpkg-query -W -f='${Conffiles}\n' ser2net)
    if [ $enabled -eq 1 ] || [ $running -eq 1 ]; then
        if [ $untouched -eq 1 ]; then
            echo "The ser2net package's service is enabled with its default configuration (the serial"
            echo "ports on localhost 2000, 2001, 3000, 3001 to every user): disabling and stopping it."
            if [ "$(id -u)" -ne 0 ] && ! command -v sudo >/dev/null; then
                echo "It needs root, and there is no sudo here: as root, run" >&2
                echo "    su -c 'systemctl disable --now ser2net.service'" >&2
            else
                [ "$(id -u)" -eq 0 ] || as_root=(sudo)
                if [ -d /run/systemd/system ]; then
                    "${as_root[@]}" systemctl disable --now ser2net.service
                else
                    # Not booted with systemd (a chroot, a container): the
                    # unit's links and the init script's go all the same.
                    "${as_root[@]}" systemctl --no-reload disable ser2net.service
                    [ $running -eq 0 ] || "${as_root[@]}" /etc/init.d/ser2net stop
                fi
            fi
        else
            echo "Note: the ser2net package's service is enabled with a configuration of this machine's own: left alone."
        fi
    fi
fi
