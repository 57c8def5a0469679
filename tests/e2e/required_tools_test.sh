#!/usr/bin/env bash
# The programs that the end-to-end tests run, and the Debian package of each: when
# one is missing, this test fails naming the package to install (scripts/setup
# installs them all), so that no test goes without its tool unnoticed.
set -uo pipefail

# program  package  the tests that need it
tools=(
  "nginx nginx-light server_nginx"
  "chromium chromium server_browser"
  "node nodejs server_browser"
  "tinyproxy tinyproxy Peers"
  "openssl openssl Peers"
  "python3 python3 server_e2e_*,man_pages"
  "curl curl server_nginx"
  "man man-db man_pages"
  "scdoc scdoc man_pages"
  "zsh zsh completion_zsh"
  "systemd-analyze systemd install"
)
missing=0
for entry in "${tools[@]}"; do
  read -r program package tests <<<"$entry"
  if ! command -v "$program" >/dev/null; then
    echo "FAIL: $program is missing (needed by $tests): install the Debian package $package" >&2
    missing=$((missing + 1))
  fi
done
if [ ! -r /usr/share/bash-completion/bash_completion ]; then
  echo "FAIL: bash_completion is missing (needed by completion_bash): install the Debian package bash-completion" >&2
  missing=$((missing + 1))
fi
exit $((missing > 0))
