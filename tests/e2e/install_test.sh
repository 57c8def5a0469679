#!/usr/bin/env bash
# cmake --install as a user or a packager runs it, into temporary folders only:
# every file lands where its tools look for it, the unit names paths that the same
# install created, the installed programs run, each component holds its own files,
# and --prefix moves everything that lives under the prefix.
#
#   install_test.sh BUILD_DIR
set -uo pipefail

build=$(cd "${1:?usage: install_test.sh BUILD_DIR}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
prefix=$(cache CMAKE_INSTALL_PREFIX)
bash_dir=$(cache RUXO_BASH_COMPLETION_DIR)
zsh_dir=$(cache RUXO_ZSH_COMPLETION_DIR)
unit_dir=$(cache RUXO_SYSTEMD_UNIT_DIR)
[[ $unit_dir == /* ]] || unit_dir=$prefix/$unit_dir

install_into() {  # DESTDIR [cmake --install arguments]
  local dest=$1
  shift
  if ! DESTDIR=$dest cmake --install "$build" "$@" >"$work/install.log" 2>&1; then
    fail "cmake --install $* failed:"
    cat "$work/install.log" >&2
    return 1
  fi
}

# Everything, as a packager stages it.
root=$work/all
install_into "$root" || exit 1
client_files=(
  "$prefix/bin/ruxo"
  "$prefix/share/man/man1/ruxo.1.gz"
  "$prefix/$bash_dir/ruxo"
  "$prefix/$zsh_dir/_ruxo"
  "$prefix/share/doc/ruxo/README.md"
)
server_files=(
  "$prefix/bin/ruxo-server"
  "$prefix/share/man/man8/ruxo-server.8.gz"
  "$unit_dir/ruxo-server.service"
  "$prefix/share/doc/ruxo-server/nginx-ruxo.conf"
)
for file in "${client_files[@]}" "${server_files[@]}"; do
  [ -f "$root$file" ] || fail "not installed: $file"
done
for program in ruxo ruxo-server; do
  [ -x "$root$prefix/bin/$program" ] || fail "$program is not executable"
done

# The installed client is the built one.
want=$("$build/ruxo" version)
got=$("$root$prefix/bin/ruxo" version 2>&1) || fail "installed ruxo version failed: $got"
[ "$got" = "$want" ] || fail "installed ruxo version printed '$got', want '$want'"

# The man pages are valid gzip files that man reads.
for page in man1/ruxo.1.gz man8/ruxo-server.8.gz; do
  gzip -t "$root$prefix/share/man/$page" || fail "$page is not gzip"
  gzip -dc "$root$prefix/share/man/$page" | grep -q '^\.TH' || fail "$page is not a man page"
done

# The unit starts the installed program with the flags from the installed defaults
# file, and that file sets them.
unit=$root$unit_dir/ruxo-server.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
environment_file=$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$unit")
[ "$exec_start" = "$prefix/bin/ruxo-server \$RUXO_SERVER_OPTS" ] ||
  fail "ExecStart is '$exec_start'"
[ -x "$root${exec_start%% *}" ] || fail "ExecStart names ${exec_start%% *}, which was not installed"
[ -f "$root$environment_file" ] || fail "EnvironmentFile names $environment_file, which was not installed"
grep -q '^RUXO_SERVER_OPTS=' "$root$environment_file" 2>/dev/null ||
  fail "$environment_file does not set RUXO_SERVER_OPTS"
grep -q '^User=ruxo$' "$unit" || fail "the unit does not run as the user ruxo"
if ! command -v systemd-analyze >/dev/null; then
  fail "systemd-analyze is missing: install the Debian package systemd"
else
  # The unit's syntax (the program path is checked above, in the staging root), and
  # its hardening: systemd rates the exposure from 0 to 10; the unit scores about 1.4.
  sed "s|^ExecStart=[^ ]*|ExecStart=/bin/true|; s|^EnvironmentFile=.*|EnvironmentFile=-$root$environment_file|" \
    "$unit" >"$work/ruxo-server.service"
  if ! out=$(systemd-analyze verify --man=no "$work/ruxo-server.service" 2>&1); then
    fail "systemd-analyze verify: $out"
  elif [ -n "$out" ]; then
    fail "systemd-analyze verify warns: $out"
  fi
  if ! out=$(systemd-analyze security --offline=true --threshold=20 "$work/ruxo-server.service" 2>&1); then
    fail "the unit's exposure is above 2.0: $(tail -n 1 <<<"$out")"
  fi
fi

# Each component holds its own files and none of the other's.
install_into "$work/client" --component ruxo || exit 1
install_into "$work/server" --component ruxo-server || exit 1
for file in "${client_files[@]}"; do
  [ -f "$work/client$file" ] || fail "component ruxo lacks $file"
  [ -e "$work/server$file" ] && fail "component ruxo-server holds $file"
done
for file in "${server_files[@]}"; do
  [ -f "$work/server$file" ] || fail "component ruxo-server lacks $file"
  [ -e "$work/client$file" ] && fail "component ruxo holds $file"
done

# --prefix moves what lives under the prefix.
other=$work/prefix
install_into "" --prefix "$other" --component ruxo || exit 1
for file in bin/ruxo share/man/man1/ruxo.1.gz "$bash_dir/ruxo" "$zsh_dir/_ruxo"; do
  [ -f "$other/$file" ] || fail "--prefix: not installed: $other/$file"
done

if ((failures)); then
  exit 1
fi
echo "install: all checks passed"
