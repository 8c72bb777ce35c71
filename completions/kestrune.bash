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

# The value of flag $1 (spelled as typed), being typed as $2; $3 is bash's own
# current word, the part after the last "=" or ":".
__kestrune_value() {
    local name=${1#-}
    name=${name#-}
    case $name in
        v | volume)
            case $2 in
                *:*:*) __kestrune_add "$3" $'ro\nrw' ;;
                *:*) ;;  # a path inside the sandbox
                *) __kestrune_files "$3" ;;
            esac ;;
        device)
            __kestrune_files "$3" ;;  # a device node, or a CDI name VENDOR/CLASS=NAME typed out
        cdi-spec-dir)
            __kestrune_dirs "$3" ;;
        e | env)
            [[ $2 == *=* ]] || __kestrune_add "$3" "$(compgen -e)" ;;
        env-file)
            __kestrune_files "$3" ;;
        i | input)
            __kestrune_archives "$3" ;;
        o | output)
            __kestrune_files "$3" ;;
        tls-verify)
            __kestrune_add "$3" $'false\ntrue' ;;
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
            -v | --v | -volume | --volume | -tmpfs | --tmpfs | -device | --device | -cdi-spec-dir | --cdi-spec-dir | \
                -e | --e | -env | --env | -env-file | --env-file | -w | --w | -workdir | --workdir)
                if ((i + 1 == cword)); then value_of=$w; break; fi
                ((i++)) ;;
            -?*) ;;
            *) image=$i; break ;;
        esac
    done
    if [[ -n $value_of ]]; then
        __kestrune_value "$value_of" "$cur" "$1"
    elif ((image > 0 && image < cword)); then
        __kestrune_files "$1"  # the command's arguments
    elif ((image == 0)) && [[ $cur == -?*=* ]]; then
        __kestrune_value "${cur%%=*}" "${cur#*=}" "$1"
    elif ((image == 0)) && [[ $cur == -* ]]; then
        __kestrune_add "$cur" $'-v\n--volume\n--tmpfs\n--device\n--cdi-spec-dir\n--writable-tmpfs\n-e\n--env\n--env-file\n-w\n--workdir\n--rm\n-i\n--interactive\n-t\n--tty\n-it\n-ti'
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
            -i | --i | -input | --input | -name | --name)
                if ((i + 1 == cword)); then value_of=$w; break; fi
                ((i++)) ;;
            -?*) ;;
            *) return 0 ;;  # load takes no positional argument
        esac
    done
    if [[ -n $value_of ]]; then
        __kestrune_value "$value_of" "$cur" "$1"
    elif [[ $cur == -?*=* ]]; then
        __kestrune_value "${cur%%=*}" "${cur#*=}" "$1"
    else
        __kestrune_add "$cur" $'-i\n--input\n--name\n--if-missing\n--replace\n--tls-verify'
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
            -o | --o | -output | --output)
                if ((i + 1 == cword)); then value_of=$w; break; fi
                ((i++)) ;;
            -?*) ;;
            *) named=1 ;;
        esac
    done
    if [[ -n $value_of ]]; then
        __kestrune_value "$value_of" "$cur" "$1"
    elif [[ $cur == -?*=* ]]; then
        __kestrune_value "${cur%%=*}" "${cur#*=}" "$1"
    elif [[ $cur == -* ]]; then
        __kestrune_add "$cur" $'-o\n--output'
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
