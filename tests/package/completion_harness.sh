# Sourced by the completion checks: runs a completion function outside an interactive shell and
# prints what it offers, one per line, sorted.

# bash_offers <file> <function> <word breaks> word...: sources <file> in a fresh bash and calls
# <function> the way bash does, with COMP_WORDS as given (already split at the word breaks) and
# the cursor on the last word.
bash_offers() {
    local file=$1 function=$2 breaks=$3
    shift 3
    bash --norc --noprofile -c '
        source "$1" || exit 3
        function=$2 COMP_WORDBREAKS=$3
        shift 3
        COMP_WORDS=("$@")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        "$function"
        printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort' bash "$file" "$function" "$breaks" "$@"
}

# zsh_offers <folder> <function> word...: loads <function> from <folder> the way compinit does and
# calls it for the command line, with the completion builtins replaced by functions that print
# what would be offered (file completion prints FILES(<arguments>:<prefix>), message completion
# MESSAGE), so that no terminal is needed.
zsh_offers() {
    local dir=$1 function=$2
    shift 2
    zsh -f -c '
        dir=$1 function=$2; shift 2
        starts() { [[ ${1[1,${#2}]} == "$2" ]]; }
        compadd() {
            while (( $# )); do
                case $1 in
                    --) shift; break ;;
                    -[dJVPSXxWpsiIr]) shift 2 ;;
                    -*) shift ;;
                    *) break ;;
                esac
            done
            local w
            for w in "$@"; do starts "$w" "$PREFIX" && print -r -- "$w"; done
        }
        compset() {
            [[ $1 == -P && $PREFIX == *=* ]] || return 1
            IPREFIX+=${PREFIX%%=*}=
            PREFIX=${PREFIX#*=}
        }
        _files() { print -r -- "FILES($*:$PREFIX)"; }
        _message() { print -r -- "MESSAGE"; }
        words=("$@")
        CURRENT=$#
        PREFIX=${words[CURRENT]}
        IPREFIX= SUFFIX=
        fpath=("$dir" $fpath)
        autoload -Uz "$function"
        "$function"
        true' zsh "$dir" "$function" "$@" 2>&1 | LC_ALL=C sort
}

# zsh_registered <folder> <command>: the function compinit registers for <command>.
zsh_registered() {
    zsh -f -c 'fpath=("$1" $fpath); autoload -Uz compinit; compinit -u -D; print -r -- ${_comps[$2]}' zsh "$1" "$2" 2>&1
}
