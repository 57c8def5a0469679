#!/usr/bin/env bash
# ruxo selftest through nginx with the deploy config of docs/nginx-ruxo.conf: PASS as
# written, and the buffering FAIL (status 4) with request buffering turned back on.
# The server trusts nginx's X-Forwarded-For as documented, and logs the real client.
#
# Usage: server_nginx_test.sh RUXO_SERVER_BINARY RUXO_BINARY NGINX_CONF DEPLOY_DOC
set -euo pipefail

server_bin=$1 client_bin=$2 conf=$3 doc=$4
work=$(mktemp -d)
server_pid="" nginx_pid=""

cleanup() {
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The documentation shows the very config that is tested here.
grep -qF "$(sed -n '/^server {/,/^}/p' "$conf")" "$doc" || fail "$doc does not hold $conf"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for_port() {
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.05
  done
  fail "nothing answers on port $1"
}

"$server_bin" -listen 127.0.0.1:0 -trust-proxy 127.0.0.1/32 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do
  grep -q "listening on" "$work/server.log" 2>/dev/null && break
  sleep 0.05
done
server_port=$(sed -n 's|^ruxo-server: listening on http://127.0.0.1:\([0-9]*\)$|\1|p' "$work/server.log")
[[ -n $server_port ]] || fail "ruxo-server did not start: $(cat "$work/server.log")"

# Runs nginx with the deploy config, made to listen on loopback without TLS and to pass
# to this test's server; `extra` is a sed script applied to the config.
start_nginx() {
  local extra=$1
  nginx_port=$(free_port)
  mkdir -p "$work/nginx"
  sed -e "s|server 127.0.0.1:8737;|server 127.0.0.1:$server_port;|" \
      -e "s|listen 443 ssl;|listen 127.0.0.1:$nginx_port;|" \
      -e '/ssl_certificate/d' -e "$extra" "$conf" >"$work/nginx/site.conf"
  cat >"$work/nginx/nginx.conf" <<CONF
user root;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 256; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  include $work/nginx/site.conf;
}
CONF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
  nginx_pid=$!
  wait_for_port "$nginx_port"
}

stop_nginx() {
  kill "$nginx_pid"
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
}

# 1. As documented: the pipeline is live.
start_nginx ''
status=0
timeout 120 "$client_bin" selftest -server "http://127.0.0.1:$nginx_port" >"$work/pass.out" 2>&1 || status=$?
cat "$work/pass.out"
[[ $status -eq 0 ]] || fail "selftest through nginx exited $status"
grep -q "selftest: PASS" "$work/pass.out" || fail "no PASS line"
# nginx appends the address it sees to what the client sent: the server takes the
# right-most address that is not nginx's.
curl -sS -o /dev/null -H "X-Forwarded-For: 203.0.113.7" "http://127.0.0.1:$nginx_port/landing-check" ||
  fail "no answer through nginx"
for _ in $(seq 100); do
  grep -q " 203\.0\.113\.7 GET /landing-check 404 " "$work/server.log" && break
  sleep 0.05
done
grep -q " 203\.0\.113\.7 GET /landing-check 404 " "$work/server.log" ||
  fail "the log does not show the forwarded client: $(tail -3 "$work/server.log")"
stop_nginx

# 2. With request buffering left on, nginx holds the upload back: the buffering FAIL.
start_nginx 's|proxy_request_buffering off;|proxy_request_buffering on;|'
status=0
timeout 120 "$client_bin" selftest -server "http://127.0.0.1:$nginx_port" >"$work/fail.out" 2>&1 || status=$?
cat "$work/fail.out"
[[ $status -eq 4 ]] || fail "selftest through a buffering nginx exited $status, not 4"
grep -q "selftest: FAIL" "$work/fail.out" || fail "no FAIL line"
stop_nginx

echo "1 passed, 0 failed: nginx deploy config"
