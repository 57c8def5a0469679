#!/usr/bin/env bash
# Completes command lines with ruxo's bash completion, as bash does on Tab, and
# compares the candidates offered: once with bash-completion loaded (as on a Debian
# machine), once without it.
#
#   completion_test.sh COMPLETION_SCRIPT
set -uo pipefail

script=${1:?usage: completion_test.sh COMPLETION_SCRIPT}
bash_completion=/usr/share/bash-completion/bash_completion
if [ ! -r "$bash_completion" ]; then
  echo "FAIL: $bash_completion is missing: install the Debian package bash-completion" >&2
  exit 1
fi

failures=0

# Commands are completed from a small PATH of its own: a few real tools, so that
# the cases know what to expect and no time goes into listing large folders.
bin=$(mktemp -d)
rm=$(command -v rm)
trap '"$rm" -rf "$bin"' EXIT
for tool in bash sed sort tr grep cat head tail cut uniq awk basename dirname; do
  ln -s "$(command -v "$tool")" "$bin/$tool" || exit 1
done
PATH=$bin

# complete LINE: sets COMPREPLY to what Tab at the end of LINE offers. COMP_WORDS is
# split as readline splits it, also at "=".
complete_line() {
  local line=$1
  COMP_LINE=$line
  COMP_POINT=${#line}
  local spaced=${line//=/ = }
  read -r -a COMP_WORDS <<<"$spaced"
  [[ $line == *" " || $line == *"=" ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _ruxo ruxo "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
}

# check MODE LINE EXPECTED: MODE "is" wants exactly the words of EXPECTED (any order),
# "has" wants them among the candidates, "lacks" wants none of them there.
check() {
  local mode=$1 line=$2 expected=$3 word ok=1
  complete_line "$line"
  local -A got=() want=()
  for word in "${COMPREPLY[@]}"; do [[ -n $word ]] && got[$word]=1; done
  for word in $expected; do want[$word]=1; done
  case $mode in
    is)
      ((${#got[@]} == ${#want[@]})) || ok=
      for word in "${!want[@]}"; do [[ -n ${got[$word]-} ]] || ok=; done
      ;;
    has) for word in "${!want[@]}"; do [[ -n ${got[$word]-} ]] || ok=; done ;;
    lacks) for word in "${!want[@]}"; do [[ -z ${got[$word]-} ]] || ok=; done ;;
  esac
  if [[ -z $ok ]]; then
    echo "FAIL${label:+ ($label)}: '$line<Tab>' $mode [$expected], got [${!got[*]}]" >&2
    failures=$((failures + 1))
  fi
}

run_cases() {
  # Subcommands, only as the first word.
  check is "ruxo r" "run"
  check is "ruxo s" "selftest"
  check is "ruxo " "run selftest version help"
  check is "ruxo -q r" ""
  check is "ruxo version " ""
  # Flags of pipe mode, with one or two dashes.
  check is "ruxo -ti" "-title"
  check is "ruxo -t" "-title -ttl"
  check is "ruxo --ti" "--title"
  check is "ruxo -q -n" "-no-echo"
  check is "ruxo --v" "--version"
  check lacks "ruxo -" "-lines -gap"
  # The self-test's own flags come only after selftest.
  check is "ruxo selftest -l" "-lines"
  check is "ruxo selftest -g" "-gap"
  # A flag's value is not completed as a flag or a subcommand.
  check is "ruxo -title " ""
  check is "ruxo -title -" ""
  check is "ruxo -ttl " "30m 1h 2h 24h"
  check is "ruxo selftest -gap 1" "100ms 1s"
  # Run mode: flags before the command, then the command and its own arguments.
  check is "ruxo run -ti" "-title"
  check is "ruxo run -title x -t" "-title -ttl"
  check is "ruxo run -title=x -t" "-title -ttl"
  check is "ruxo run bas" "bash basename"
  check is "ruxo run -q -- bas" "bash basename"
  check is "ruxo run -title -q bas" "bash basename"
  check lacks "ruxo run bash -" "-title -ttl -q"
  check lacks "ruxo run -- -" "-title -ttl"
}

# With bash-completion loaded, run mode hands over to the command's own completion.
(
  label="with bash-completion"
  # shellcheck disable=SC1090
  . "$bash_completion"
  # Outside a real completion compopt has nothing to set options on.
  compopt() { :; }
  . "$script"
  complete -p ruxo >/dev/null || { echo "FAIL: $script did not register ruxo" >&2; exit 1; }
  run_cases
  check has "ruxo run -q bash --nor" "--norc"
  exit $((failures > 0))
) || failures=$((failures + 1))

# Without it, the script still works on its own.
(
  label="without bash-completion"
  . "$script"
  run_cases
  exit $((failures > 0))
) || failures=$((failures + 1))

if ((failures)); then
  exit 1
fi
echo "completion: all cases passed"
