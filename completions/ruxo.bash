# bash completion for ruxo                                  -*- shell-script -*-

# Completes the subcommands, each mode's flags, a few sample values, and in run mode
# the command after the flags.
_ruxo()
{
    local cur prev words cword
    if declare -F _init_completion >/dev/null; then
        _init_completion -n = || return
    else
        # Without bash-completion: join a flag and its value, which readline splits
        # at "=", back into one word.
        words=() cword=0
        local j
        for ((j = 0; j < ${#COMP_WORDS[@]}; j++)); do
            if ((j > 0)) && [[ ${COMP_WORDS[j]} == = || ${COMP_WORDS[j - 1]} == = ]] &&
                [[ ${words[-1]} == -* ]]; then
                words[-1]+=${COMP_WORDS[j]}
            else
                words+=("${COMP_WORDS[j]}")
            fi
            ((j == COMP_CWORD)) && cword=$((${#words[@]} - 1))
        done
        cur=${words[cword]} prev=${words[cword - 1]-}
    fi

    # Only the first word picks the mode; any other first word starts pipe mode.
    local mode=pipe start=1
    case ${words[1]-} in
        run | selftest) mode=${words[1]} start=2 ;;
        version | help | -v | --version | -h | --help) ((cword > 1)) && return ;;
    esac

    # Walk the words before the cursor as ruxo's flag parser does: flags end at the
    # first word that is not one, a lone dash, or after "--"; a flag that takes a
    # value takes the next word whatever it is.
    local i word expecting= ended=
    for ((i = start; i < cword; i++)); do
        word=${words[i]}
        if [[ -n $expecting ]]; then
            expecting=
            continue
        fi
        case $word in
            --)
                ended=1
                i=$((i + 1))
                break
                ;;
            -*=*) ;;
            -?*) [[ $word =~ ^--?(server|title|ttl|lines|gap)$ ]] && expecting=1 ;;
            *)
                ended=1
                break
                ;;
        esac
    done

    if [[ -n $expecting ]]; then
        case $prev in
            -ttl | --ttl) COMPREPLY=($(compgen -W "30m 1h 2h 24h" -- "$cur")) ;;
            -gap | --gap) COMPREPLY=($(compgen -W "100ms 400ms 1s" -- "$cur")) ;;
        esac
        return
    fi

    if [[ -n $ended || ($mode == run && $cur != -*) ]]; then
        # Past the flags pipe mode and the self-test ignore the words; run mode
        # completes the command in words[i] and its arguments.
        [[ $mode == run ]] || return
        ((i > cword)) && return
        _ruxo_command_at "$i"
        return
    fi

    if [[ $cur == -* ]]; then
        local flags="-no-echo -q -server -title -ttl"
        [[ $mode == selftest ]] && flags+=" -gap -lines"
        [[ $cur == --* ]] && flags=$(printf -- '-%s ' $flags)
        COMPREPLY=($(compgen -W "$flags" -- "$cur"))
        ((cword == 1)) && COMPREPLY+=($(compgen -W "-h --help -v --version" -- "$cur"))
    elif ((cword == 1)); then
        COMPREPLY=($(compgen -W "run selftest version help" -- "$cur"))
    fi
}

# Completes a command line that starts at words[$1], with that command's own
# completion when bash-completion is loaded.
_ruxo_command_at()
{
    if ! declare -F _command_offset >/dev/null; then
        COMPREPLY=($(compgen -c -- "$cur"))
        return
    fi
    # words joins what COMP_WORDS splits at "="; find where words[$1] starts there.
    local k j=0 joined
    for ((k = 0; k < $1; k++)); do
        joined=
        while [[ $joined != "${words[k]}" ]] && ((j < ${#COMP_WORDS[@]})); do
            joined+=${COMP_WORDS[j++]}
        done
    done
    if ((j <= COMP_CWORD)); then
        _command_offset "$j"
    else
        COMPREPLY=($(compgen -c -- "$cur"))
    fi
} &&
    complete -F _ruxo ruxo

# ex: filetype=sh
