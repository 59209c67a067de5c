#!/usr/bin/env bash
# Fails when what the project's scripts install, or run, has left an enabled
# service or a listening socket behind:
# - an enabled systemd service or socket unit (a link in
#   /etc/systemd/system/*.wants or *.requires) or a System V init script
#   started at boot (/etc/rc[2-5].d/S*), of a package that the project's
#   install lists name or pull in (scripts/install-deps.sh --lists, their
#   dependencies as installed, and ser2net, which earlier versions installed);
# - a listening TCP socket or a bound UDP socket of a daemon (a process whose
#   parent is PID 1) run from those packages, or of any program under this
#   tree's build/ folder.
# Both hold for a booted system and a chroot alike (the links are what
# enables a service, running or not). Other packages' services are not
# this project's doing and are left out. Reading other users' processes
# needs root: as another user, only that user's own are seen.
#   scripts/check-no-services.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# The packages of the lists, then every installed package they depend on.
roots=$(scripts/install-deps.sh --lists | cut -d: -f2- | tr ' ' '\n' | grep -v '^@' | sed 's/:.*//' | sort -u)
ours=$(
    {
        printf 'root\t%s\n' $roots ser2net
        dpkg-query -W -f='pkg\t${Package}\t${db:Status-Status}\t${Pre-Depends}, ${Depends}\t${Provides}\n'
    } | awk -F'\t' '
        $1 == "root" { want[$2] = 1; next }
        $3 != "installed" { next }
        {
            installed[$2] = 1
            deps[$2] = $4
            n = split($5, provided, ",")
            for (i = 1; i <= n; i++) {
                v = provided[i]; sub(/\(.*/, "", v); gsub(/[[:space:]]/, "", v)
                if (v != "") providers[v] = providers[v] " " $2
            }
        }
        END {
            for (p in want) queue[++tail] = p
            while (head < tail) {
                p = queue[++head]
                if (p in done) continue
                done[p] = 1
                if (p in installed) print p
                else if (p in providers) {
                    m = split(providers[p], names, " ")
                    for (i = 1; i <= m; i++) queue[++tail] = names[i]
                    continue
                } else continue
                n = split(deps[p], list, /[,|]/)
                for (i = 1; i <= n; i++) {
                    d = list[i]; sub(/\(.*/, "", d); sub(/:.*/, "", d); gsub(/[[:space:]]/, "", d)
                    if (d != "" && !(d in done)) queue[++tail] = d
                }
            }
        }' | sort -u
)
is_ours() { grep -qxF "$1" <<<"$ours"; }

# The package that holds a file (merged /usr: /bin is /usr/bin), from dpkg's
# file lists.
owner_of() {
    local path=$1 list
    list=$(grep -lxF -e "$path" -e "${path#/usr}" -e "/usr$path" /var/lib/dpkg/info/*.list 2>/dev/null | head -n1) || true
    [ -n "$list" ] || return 0
    list=${list##*/}
    list=${list%.list}
    echo "${list%%:*}"
}

problems=()
# Enabled units.
shopt -s nullglob
for link in /etc/systemd/system/*.wants/* /etc/systemd/system/*.requires/*; do
    [ -L "$link" ] || continue
    unit=${link##*/}
    case $unit in *.service | *.socket) ;; *) continue ;; esac
    target=$(readlink "$link")
    # A template's instance (getty@tty1.service) comes from the template.
    file=$target
    [ -e "$file" ] || file=${target%@*}@.${unit##*.}
    package=$(owner_of "$file")
    [ -n "$package" ] && is_ours "$package" &&
        problems+=("enabled: $unit ($link, package $package)")
done
# System V init scripts started at boot.
for link in /etc/rc[2-5].d/S*; do
    name=${link##*/S[0-9][0-9]}
    package=$(owner_of "/etc/init.d/$name")
    [ -n "$package" ] && is_ours "$package" &&
        problems+=("started at boot: /etc/init.d/$name ($link, package $package)")
done

# Listening sockets: their inodes, then the processes that hold them.
inodes=$(
    for table in /proc/net/tcp /proc/net/tcp6; do
        [ -r "$table" ] && awk 'NR > 1 && $4 == "0A" { print $10 }' "$table"
    done
    for table in /proc/net/udp /proc/net/udp6; do
        [ -r "$table" ] && awk 'NR > 1 && $4 == "07" { print $10 }' "$table"
    done
)
if [ -n "$inodes" ]; then
    declare -A listening=()
    for inode in $inodes; do listening[$inode]=1; done
    while IFS=$'\t' read -r folder target; do
        inode=${target#socket:[}
        inode=${inode%]}
        [ -n "${listening[$inode]:-}" ] || continue
        pid=${folder#/proc/}
        pid=${pid%%/*}
        exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
        exe=${exe% (deleted)}
        case $exe in
        "$root"/build/*) problems+=("listening: process $pid ($exe), left running from this tree's build folder") ;;
        *)
            # A daemon, or a program left running on its own (its parent
            # gone): the ones that a running program started are its own.
            [ "$(awk '{ print $4 }' "/proc/$pid/stat" 2>/dev/null)" = 1 ] || continue
            package=$(owner_of "$exe")
            [ -n "$package" ] && is_ours "$package" &&
                problems+=("listening: process $pid ($exe, package $package), a daemon or left on its own")
            ;;
        esac
    done < <(find /proc/[0-9]*/fd -maxdepth 1 -lname 'socket:\[*' -printf '%h\t%l\n' 2>/dev/null)
fi

if [ ${#problems[@]} -gt 0 ]; then
    echo "check-no-services: FAIL: left behind by what the project's scripts install or run:" >&2
    printf '  %s\n' "${problems[@]}" | sort -u >&2
    exit 1
fi
echo "check-no-services: no enabled service and no listening socket of the $(wc -l <<<"$ours") packages the project's lists install, nor of this tree's build folder"
