#!/usr/bin/env zsh
# ruxo's zsh completion, as zsh loads it from a folder on $fpath: compinit finds it and
# binds it to ruxo, and it completes in a real interactive zsh (on a pseudo-terminal):
# the subcommands after ruxo, and the flags of each mode.
#
#   completion_test.zsh COMPLETION_FILE
emulate -L zsh
setopt no_unset

file=${1:?usage: completion_test.zsh COMPLETION_FILE}
dir=$(mktemp -d)
trap 'rm -rf $dir' EXIT
cp $file $dir/_ruxo

zsh -n $dir/_ruxo || { print -u2 "FAIL: $file does not parse"; exit 1 }

# An interactive zsh on a pseudo-terminal, as a user has: each case types a line and
# Tab, and reads back what zsh shows (the word inserted, or the list of matches).
zmodload zsh/zpty
failures=0
zpty ruxo_test "zsh -f -i"
trap 'zpty -d ruxo_test 2>/dev/null; rm -rf $dir' EXIT

read_until() {  # PATTERN: reads into $out until PATTERN shows, for 30 s at most
  local chunk deadline=$(( SECONDS + 30 ))
  out=
  while (( SECONDS < deadline )); do
    if zpty -r -t ruxo_test chunk 2>/dev/null; then
      out+=$chunk
      [[ $out == *$~1* ]] && return 0
    else
      sleep 0.05
    fi
  done
  print -u2 "FAIL: zsh did not answer; it showed: ${(q+)out}"
  return 1
}

# Keys are typed only once the line editor waits at a prompt. Keys that arrive while
# zsh is busy wait for it in the terminal's cooked mode, where the kernel takes Ctrl-D
# and Ctrl-U as its own end-of-file and line-kill, and zsh reads what is left as text.
# The prompt is drawn once the editor has put the terminal in raw mode; the markers
# are computed, so that the echo of the typed command does not match.
# compinit binds the function to the command named on its #compdef line.
zpty -w ruxo_test "PS1='<ready> '; fpath=($dir \$fpath); autoload -Uz compinit; compinit -u -D; print READY\$((6*7)):\${_comps[ruxo]-none}:"
read_until 'READY42:*:*<ready> ' || exit 1
if [[ $out != *READY42:_ruxo:* ]]; then
  print -u2 "FAIL: compinit did not bind ruxo to _ruxo: ${(q+)out}"
  exit 1
fi

check() {  # KEY LINE WORD...: every WORD is shown after typing LINE and KEY
  local key=$1 line=$2 word
  shift 2
  zpty -w -n ruxo_test "$line$key"
  # Ctrl-U, taken after the completion like any key, clears the line; the marker
  # tells that everything shown has been read, and the prompt after it that the
  # editor waits for the next case.
  zpty -w ruxo_test $'\x15'"print DONE\$((6*7))"
  read_until 'DONE42*<ready> ' || { (( ++failures )); return }
  for word in $@; do
    if [[ $out != *$word* ]]; then
      print -u2 "FAIL: '$line' and ${(q+)key} do not offer $word; zsh showed: ${(q+)out}"
      (( ++failures ))
    fi
  done
}

# Tab inserts the only match; Ctrl-D lists the matches.
tab=$'\t' list=$'\x04'
check $tab "ruxo r" "ruxo run"
check $list "ruxo " run selftest version help
check $tab "ruxo -ti" "ruxo -title"
check $list "ruxo -t" -title -ttl
check $tab "ruxo selftest -l" "ruxo selftest -lines"
check $tab "ruxo run -no" "ruxo run -no-echo"
check $tab "ruxo run -q ech" "ruxo run -q echo"
exit $(( failures > 0 ))
