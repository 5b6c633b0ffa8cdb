# SPDX-License-Identifier: MIT
# bash completion for qcsv: commands, each command's options, the values of
# -d and -e, and file names.

_qcsv_options() {
    local loading="-d --delimiter -e --encoding -n --no-header --na --na-default --comment --skip"
    loading+=" --trim -h --help"
    local parts="-j --jobs --part-size"
    local forms="--pretty --ndjson --table --json"
    local rows="-l --limit --offset --csv --all"
    case $1 in
    headers) echo "$loading $parts $forms --all-records" ;;
    rows | select) echo "$loading $parts $forms $rows" ;;
    search) echo "$loading $parts $forms $rows -i --ignore-case" ;;
    sort) echo "$loading $parts $forms $rows --desc" ;;
    freq) echo "$loading $parts $forms -l --limit --csv" ;;
    csv) echo "$loading $parts -l --limit --offset" ;;
    view) echo "$loading $parts --port --bind --open" ;;
    help) echo "-h --help" ;;
    *) echo "$loading $parts $forms -V --version" ;;
    esac
}

_qcsv() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local commands="summary headers count rows select search sort stats freq warnings csv view help"
    COMPREPLY=()
    case $prev in
    -d | --delimiter)
        COMPREPLY=($(compgen -W "auto tab , ; |" -- "$cur"))
        return
        ;;
    -e | --encoding)
        COMPREPLY=($(compgen -W "auto utf8 utf16le utf16be latin1 cp1252" -- "$cur"))
        return
        ;;
    -l | --limit | --offset | --port | --na | --comment | --skip | -j | --jobs | --part-size) return ;;
    --bind)
        COMPREPLY=($(compgen -W "127.0.0.1 ::1 0.0.0.0 ::" -- "$cur"))
        return
        ;;
    esac
    # The command is the first word that is neither an option nor its value.
    local i cmd=
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
        -d | --delimiter | -e | --encoding | -l | --limit | --offset | --port | --bind | --na | \
            --comment | --skip | -j | --jobs | --part-size)
            ((i++))
            ;;
        -*) ;;
        *)
            cmd=${COMP_WORDS[i]}
            break
            ;;
        esac
    done
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(_qcsv_options "$cmd")" -- "$cur"))
    elif [[ -z $cmd ]]; then
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -W "$commands" -- "$cur") $(compgen -f -- "$cur"))
    elif [[ $cmd == help ]]; then
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    else
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -F _qcsv qcsv
