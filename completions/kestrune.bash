# bash completion for kestrune(1).
# Installed as share/bash-completion/completions/kestrune; bash-completion
# loads it on first use. It needs nothing from bash-completion itself and can
# also be sourced from ~/.bashrc.

# The words of the command line as kestrune sees them. Bash splits words at
# "=" and ":" (COMP_WORDBREAKS), so `--input=a.tar` and `/a:/b` arrive in
# pieces; glue them back. Sets __kestrune_words and __kestrune_cword.
__kestrune_reassemble() {
    __kestrune_words=()
    __kestrune_cword=0
    local i w n=-1 glue=0
    for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do
        w=${COMP_WORDS[i]}
        if ((i > 0)) && [[ -n $w && -z ${w//[=:]/} ]]; then
            __kestrune_words[n]+=$w
            glue=1
        elif ((glue)); then
            __kestrune_words[n]+=$w
            glue=0
        else
            __kestrune_words[++n]=$w
        fi
        ((i == COMP_CWORD)) && __kestrune_cword=$n
    done
    # Completing at the end of the line, after a space: a new, empty word.
    ((__kestrune_cword > n)) && __kestrune_words[__kestrune_cword]=
    return 0
}

# Appends to COMPREPLY the words of $2 (newline-separated) that begin with $1.
__kestrune_add() {
    local w
    while IFS= read -r w; do
        [[ -n $w && $w == "$1"* ]] && COMPREPLY+=("$w")
    done <<<"$2"
    return 0
}

__kestrune_files() {
    compopt -o filenames 2>/dev/null
    mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -f -- "$1")
}

__kestrune_dirs() {
    compopt -o filenames 2>/dev/null
    mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -d -- "$1")
}

# Archives that `load -i` takes (tar files, optionally compressed), and
# directories to reach them.
__kestrune_archives() {
    compopt -o filenames 2>/dev/null
    local f
    while IFS= read -r f; do
        if [[ -d $f ]]; then
            COMPREPLY+=("$f")
            continue
        fi
        case ${f,,} in
            *.tar | *.tgz | *.tbz | *.tbz2 | *.txz | *.tzst | *.gz | *.xz | *.bz2 | *.zst | *.lz | *.lzma)
                COMPREPLY+=("$f") ;;
        esac
    done < <(compgen -f -- "$1")
    return 0
}

__kestrune_images() {
    local prog=${COMP_WORDS[0]}
    command -v -- "$prog" >/dev/null 2>&1 || prog=kestrune
    __kestrune_add "$1" "$("$prog" images 2>/dev/null)"
}

# --- the flags, from the flag tables: scripts/completions.sh writes them ---
# Each command's flags as they are typed, each with what its value completes
# to: "-" for a flag that takes none, "bool" for false or true after "=".
__kestrune_flags_run='-v:volume --volume:volume --tmpfs:inside --device:files --cdi-spec-dir:dirs --writable-tmpfs:- -e:env --env:env --env-file:files -w:inside --workdir:inside --rm:- -i:- --interactive:- -t:- --tty:- -it:- -ti:-'
__kestrune_flags_load='-i:archives --input:archives --name:text --if-missing:- --replace:- --tls-verify:bool'
__kestrune_flags_save='-o:files --output:files'
# --- end of the flags ---

# Sets __kestrune_kind to what the value of flag $2 (typed with one dash or
# two, as the parser takes it) of command $1 completes to, as the table above
# says; fails for a word that is no flag of the command.
__kestrune_flag() {
    local table=__kestrune_flags_$1 name=${2#-} w spelled
    name=${name#-}
    for w in ${!table}; do
        spelled=${w%%:*}
        spelled=${spelled#-}
        if [[ ${spelled#-} == "$name" ]]; then
            __kestrune_kind=${w#*:}
            return 0
        fi
    done
    return 1
}

# Whether word $2 is a flag of command $1 that takes the next word as its value.
__kestrune_takes_value() {
    __kestrune_flag "$1" "$2" && [[ $__kestrune_kind != - && $__kestrune_kind != bool ]]
}

# Appends to COMPREPLY the flags of command $1, as they are typed, that begin with $2.
__kestrune_offer() {
    local table=__kestrune_flags_$1 w
    for w in ${!table}; do
        [[ ${w%%:*} == "$2"* ]] && COMPREPLY+=("${w%%:*}")
    done
    return 0
}

# The value of flag $2 of command $1, being typed as $3; $4 is bash's own
# current word, the part after the last "=" or ":".
__kestrune_value() {
    __kestrune_flag "$1" "$2" || return 0
    case $__kestrune_kind in
        volume)
            case $3 in
                *:*:*) __kestrune_add "$4" $'ro\nrw' ;;
                *:*) ;;  # a path inside the sandbox
                *) __kestrune_files "$4" ;;
            esac ;;
        files) __kestrune_files "$4" ;;  # for --device, a device node, or a CDI name VENDOR/CLASS=NAME typed out
        dirs) __kestrune_dirs "$4" ;;
        archives) __kestrune_archives "$4" ;;
        env) [[ $3 == *=* ]] || __kestrune_add "$4" "$(compgen -e)" ;;
        bool) __kestrune_add "$4" $'false\ntrue' ;;
    esac
    return 0
}

__kestrune_run() {
    local -a words=("${__kestrune_words[@]}")
    local cword=$__kestrune_cword cur=${__kestrune_words[__kestrune_cword]}
    local i w image=0 value_of=
    # Flags end at the first positional word (the image) or after "--".
    for ((i = 2; i < cword; i++)); do
        w=${words[i]}
        case $w in
            --) image=$((i + 1)); break ;;
            -?*)
                if __kestrune_takes_value run "$w"; then
                    if ((i + 1 == cword)); then value_of=$w; break; fi
                    ((i++))
                fi ;;
            *) image=$i; break ;;
        esac
    done
    if [[ -n $value_of ]]; then
        __kestrune_value run "$value_of" "$cur" "$1"
    elif ((image > 0 && image < cword)); then
        __kestrune_files "$1"  # the command's arguments
    elif ((image == 0)) && [[ $cur == -?*=* ]]; then
        __kestrune_value run "${cur%%=*}" "${cur#*=}" "$1"
    elif ((image == 0)) && [[ $cur == -* ]]; then
        __kestrune_offer run "$cur"
    else
        __kestrune_images "$cur"
    fi
}

__kestrune_load() {
    local -a words=("${__kestrune_words[@]}")
    local cword=$__kestrune_cword cur=${__kestrune_words[__kestrune_cword]}
    local i w value_of=
    for ((i = 2; i < cword; i++)); do
        w=${words[i]}
        case $w in
            -?*)
                if __kestrune_takes_value load "$w"; then
                    if ((i + 1 == cword)); then value_of=$w; break; fi
                    ((i++))
                fi ;;
            *) return 0 ;;  # load takes no positional argument
        esac
    done
    if [[ -n $value_of ]]; then
        __kestrune_value load "$value_of" "$cur" "$1"
    elif [[ $cur == -?*=* ]]; then
        __kestrune_value load "${cur%%=*}" "${cur#*=}" "$1"
    else
        __kestrune_offer load "$cur"
    fi
    return 0
}

# save NAME -o FILE: the flag before the name or after it.
__kestrune_save() {
    local -a words=("${__kestrune_words[@]}")
    local cword=$__kestrune_cword cur=${__kestrune_words[__kestrune_cword]}
    local i w named=0 value_of=
    for ((i = 2; i < cword; i++)); do
        w=${words[i]}
        case $w in
            -?*)
                if __kestrune_takes_value save "$w"; then
                    if ((i + 1 == cword)); then value_of=$w; break; fi
                    ((i++))
                fi ;;
            *) named=1 ;;
        esac
    done
    if [[ -n $value_of ]]; then
        __kestrune_value save "$value_of" "$cur" "$1"
    elif [[ $cur == -?*=* ]]; then
        __kestrune_value save "${cur%%=*}" "${cur#*=}" "$1"
    elif [[ $cur == -* ]]; then
        __kestrune_offer save "$cur"
    elif ((!named)); then
        __kestrune_images "$cur"
    fi
    return 0
}

_kestrune() {
    COMPREPLY=()
    __kestrune_reassemble
    local cur=${__kestrune_words[__kestrune_cword]}
    local real=${COMP_WORDS[COMP_CWORD]}
    [[ -z ${real//[=:]/} ]] && real=
    if ((__kestrune_cword == 1)); then
        __kestrune_add "$cur" $'run\nload\nsave\nimages\nrmi\ninspect\ndoctor\nversion\nhelp'
        return 0
    fi
    case ${__kestrune_words[1]} in
        run) __kestrune_run "$real" ;;
        load) __kestrune_load "$real" ;;
        save) __kestrune_save "$real" ;;
        rmi | inspect)
            # Every word is an image, unless it could be taken for a flag.
            [[ $cur != -* ]] && __kestrune_images "$cur" ;;
        doctor)
            ((__kestrune_cword == 2)) && [[ $cur != -* ]] && __kestrune_dirs "$real" ;;
    esac
    return 0
}

complete -F _kestrune kestrune
