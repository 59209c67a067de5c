#!/usr/bin/env bash
# concert's bash completion: the commands, the options, their values, and the
# COM numbers that concert ports names (here from the environment).
#   completion_test.sh <completion file> <folder of concert>
set -euo pipefail
completion=$1
PATH=$2:$PATH
fail() { echo "completion: FAIL: $*" >&2; exit 1; }
# shellcheck disable=SC1091
source /usr/share/bash-completion/bash_completion
# shellcheck disable=SC1090
source "$completion"
for n in $(seq 1 99); do unset "VANTELO_COM$n"; done
export VANTELO_COM3=/tmp/completion-com3 VANTELO_COM12=/tmp/completion-com12
export HOME=$(mktemp -d) XDG_CONFIG_HOME=
trap 'rm -rf "$HOME"' EXIT

# Completes the words of $1 (the last one, possibly empty, under the cursor).
complete_line() {
    read -r -a COMP_WORDS <<<"$1"
    [[ $1 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$1
    COMP_POINT=${#1}
    COMPREPLY=()
    _concert concert "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}
while IFS='|' read -r line expected; do
    got=$(complete_line "$line")
    [ "$got" = "$expected" ] || fail "'$line': '$got', expected '$expected'"
done <<'CASES'
concert |batch cancel cheque credit debit duplicate ports replay spy test
concert --json d|debit duplicate
concert --parity |even mark none odd space
concert --stop-bits |1 1.5 2
concert --data-bits |5 6 7 8
concert --speed 1152|115200
concert --port |12 3
concert debit 12.50 --card |0 1 2 3 4 5 6 7 8 9 A C F M O P X
concert ports --|--help --json
concert spy --ter|--terminal --terminal-link
concert --stop|--stop-bits --stop-on-failure
CASES
echo "completion: every case completes as expected"
