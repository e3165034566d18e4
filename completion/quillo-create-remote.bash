# bash completion for quillo-create-remote
#
# Completes the option names (one or two dashes), file names after -path, the log levels 1 to 6
# after -d, and true/false after -v=, -q= and -version=. Boolean options take their value only after "=", so nothing is offered
# as a separate word after them. Once option parsing has ended (a word that does not begin with
# a dash, a lone "-", or "--"), the remaining words are the event's key=value words and nothing
# is offered.

_quillo_create_remote()
{
    local -a words=()
    local i w joined=0

    # Readline splits "-q=false" into "-q", "=" and "false" when "=" is a word break: join the
    # pieces again so that each entry is one command-line word.
    for ((i = 0; i <= COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        if ((i > 0)) && [[ $w == "=" ]]; then
            words[${#words[@]}-1]+="="
            joined=1
        elif ((joined)); then
            words[${#words[@]}-1]+=$w
            joined=0
        else
            words+=("$w")
        fi
    done
    local cword=$((${#words[@]} - 1))
    local cur=${words[cword]}

    COMPREPLY=()

    # Walk the words before the cursor the way the tool parses them.
    local takes_value=""
    for ((i = 1; i < cword; i++)); do
        w=${words[i]}
        if [[ -n $takes_value ]]; then
            takes_value=""
            continue
        fi
        case $w in
        --) return 0 ;;
        ? | "" | [!-]*) return 0 ;;
        -*=*) ;;
        -s | -u | -p | -t | -path | -d | -retry | --s | --u | --p | --t | --path | --d | --retry)
            takes_value=$w
            ;;
        esac
    done

    local IFS=$'\n'
    if [[ -n $takes_value ]]; then
        # The word under the cursor is the value of a text or integer option.
        case $takes_value in
        -path | --path)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            ;;
        -d | --d) COMPREPLY=($(compgen -W $'1\n2\n3\n4\n5\n6' -- "$cur")) ;;
        esac
        return 0
    fi

    case $cur in
    -*=*)
        local name=${cur%%=*} value=${cur#*=} prefix=""
        # When "=" does not break words, the whole "-name=value" word is replaced.
        [[ $COMP_WORDBREAKS == *=* ]] || prefix="$name="
        case $name in
        -v | --v | -q | --q | -version | --version)
            COMPREPLY=($(compgen -P "$prefix" -W $'true\nfalse' -- "$value"))
            ;;
        -path | --path)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -P "$prefix" -f -- "$value"))
            ;;
        -d | --d) COMPREPLY=($(compgen -P "$prefix" -W $'1\n2\n3\n4\n5\n6' -- "$value")) ;;
        esac
        ;;
    --*)
        COMPREPLY=($(compgen -W $'--s\n--u\n--p\n--t\n--path\n--v\n--d\n--q\n--retry\n--version\n--h\n--help' -- "$cur"))
        ;;
    -* | "")
        COMPREPLY=($(compgen -W $'-s\n-u\n-p\n-t\n-path\n-v\n-d\n-q\n-retry\n-version\n-h\n-help' -- "$cur"))
        ;;
    esac
    return 0
}

complete -F _quillo_create_remote quillo-create-remote
