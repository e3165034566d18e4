# bash completion for quillo-spool-flush
#
# Completes the option names, directory names after --dir, and the log levels 1 to 6 after -d
# and --log-level (nothing after the numbers of --max, --time-limit, --warning and --critical); a value follows its option as the next word or, for a long option, after "=".
# The flusher takes no other words.

_quillo_spool_flush()
{
    local cword=$COMP_CWORD cur=${COMP_WORDS[COMP_CWORD]}
    local option="" prefix="" i w takes_value=""

    # Walk the words before the cursor: a word after an option that takes a value is that value.
    for ((i = 1; i < cword; i++)); do
        w=${COMP_WORDS[i]}
        if [[ -n $takes_value ]]; then
            # With "=" breaking words, "--dir=x" arrives as "--dir" "=" "x".
            [[ $w == "=" ]] || takes_value=""
            continue
        fi
        case $w in
        --dir | --max | --time-limit | --warning | --critical | --log-level | -d | -qd) takes_value=$w ;;
        esac
    done

    if [[ -n $takes_value ]]; then
        option=$takes_value
        [[ $cur == "=" ]] && cur=""
    elif [[ $cur == --*=* ]]; then
        # "=" does not break words: the whole "--name=value" word is replaced.
        option=${cur%%=*}
        prefix="$option="
        cur=${cur#*=}
    fi

    local IFS=$'\n'
    COMPREPLY=()
    case $option in
    --dir)
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -P "$prefix" -d -- "$cur"))
        ;;
    -d | -qd | --log-level)
        COMPREPLY=($(compgen -P "$prefix" -W $'1\n2\n3\n4\n5\n6' -- "$cur"))
        ;;
    "")
        case $cur in
        --*) COMPREPLY=($(compgen -W $'--dir\n--max\n--time-limit\n--quiet\n--check\n--list\n--warning\n--critical\n--log-level\n--help\n--version' -- "$cur")) ;;
        -* | "") COMPREPLY=($(compgen -W $'-q\n-d\n-h\n--dir\n--max\n--time-limit\n--quiet\n--check\n--list\n--warning\n--critical\n--log-level\n--help\n--version' -- "$cur")) ;;
        esac
        ;;
    esac
    return 0
}

complete -F _quillo_spool_flush quillo-spool-flush
