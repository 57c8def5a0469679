#!/usr/bin/env bash
# ruxo selftest through nginx with the deploy config of docs/nginx-ruxo.conf: PASS as
# written, and the buffering FAIL (status 4) with request buffering turned back on.
# The server trusts nginx's X-Forwarded-For as documented, and logs the real client.
# Then, with redis-server installed, the rolling restart of two instances on one Redis
# that the deploy guide describes, while a ruxo run streams through nginx.
#
# Usage: server_nginx_test.sh RUXO_SERVER_BINARY RUXO_BINARY NGINX_CONF DEPLOY_DOC
set -euo pipefail

server_bin=$1 client_bin=$2 conf=$3 doc=$4
work=$(mktemp -d)
server_pid="" nginx_pid="" redis_pid="" run_pid=""
declare -A instance_pid=()

cleanup() {
  if [[ -n $run_pid ]]; then
    kill "$run_pid" 2>/dev/null
    wait "$run_pid" 2>/dev/null || true
  fi
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  for pid in "${instance_pid[@]}"; do
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null || true
  done
  if [[ -n $redis_pid ]]; then
    kill "$redis_pid" 2>/dev/null
    wait "$redis_pid" 2>/dev/null || true
  fi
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
  sed -e "s|server 127.0.0.1:8737;|${upstream:-server 127.0.0.1:$server_port;}|" \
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

if ! command -v redis-server >/dev/null || ! command -v redis-cli >/dev/null; then
  echo "1 passed, 0 failed: nginx deploy config (no redis-server: rolling restart skipped)"
  exit 0
fi
kill "$server_pid" && wait "$server_pid" 2>/dev/null || true
server_pid=""

# 3. A rolling restart: two instances on one Redis behind nginx, the upstream naming
# both; each in turn gets SIGTERM, drains, exits, and starts again on its port, while
# a ruxo run streams through nginx all along.
redis_port=$(free_port)
redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no \
  --daemonize no --logfile "" >/dev/null 2>&1 &
redis_pid=$!
for _ in $(seq 100); do
  redis-cli -p "$redis_port" ping 2>/dev/null | grep -q PONG && break
  sleep 0.05
done
redis-cli -p "$redis_port" ping | grep -q PONG || fail "redis-server did not start"

# Starts instance $1 on port $2 (0: one the kernel picks); sets port_of[$1].
declare -A port_of=()
start_instance() {
  local name=$1 port=$2 log="$work/$1.log"
  : >"$log"
  "$server_bin" -listen "127.0.0.1:$port" -store "redis://127.0.0.1:$redis_port" \
    -trust-proxy 127.0.0.1/32 2>"$log" &
  instance_pid[$name]=$!
  for _ in $(seq 200); do
    grep -q "listening on" "$log" && break
    sleep 0.05
  done
  port_of[$name]=$(sed -n 's|^ruxo-server: listening on http://127.0.0.1:\([0-9]*\)$|\1|p' "$log")
  [[ -n ${port_of[$name]} ]] || fail "instance $name did not start: $(cat "$log")"
}

# Sends SIGTERM to instance $1 and waits (a minute at most) for it to exit by itself.
drain_instance() {
  local name=$1 pid=${instance_pid[$1]}
  kill -TERM "$pid"
  for _ in $(seq 600); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && fail "instance $name did not exit after its drain"
  local status=0
  wait "$pid" || status=$?
  unset "instance_pid[$name]"
  [[ $status -eq 0 ]] || fail "instance $name exited $status"
  grep -q "drained" "$work/$name.log" || fail "instance $name did not drain: $(cat "$work/$name.log")"
  mv "$work/$name.log" "$work/$name.drained.log"
}

start_instance a 0
start_instance b 0
upstream="server 127.0.0.1:${port_of[a]}; server 127.0.0.1:${port_of[b]};"
start_nginx ''
base="http://127.0.0.1:$nginx_port"
"$client_bin" run -server "$base" -- \
  sh -c 'for i in $(seq 1 30); do echo "line $i"; sleep 0.1; done; exit 7' \
  >"$work/run.out" 2>"$work/run.err" &
run_pid=$!
for _ in $(seq 200); do
  grep -q "/s/[0-9a-f]" "$work/run.err" && break
  sleep 0.05
done
id=$(grep -o "/s/[0-9a-f]*" "$work/run.err" | head -1 | cut -c4-)
[[ -n $id ]] || fail "ruxo run printed no stream: $(cat "$work/run.err")"
for _ in $(seq 200); do
  curl -fsS "$base/s/$id/raw" 2>/dev/null | grep -q "^line 3$" && break
  sleep 0.05
done
curl -fsS "$base/s/$id/raw" | grep -q "^line 3$" || fail "the run's output does not arrive"
for name in a b; do
  drain_instance "$name"
  start_instance "$name" "${port_of[$name]}"
done
status=0
wait "$run_pid" || status=$?
run_pid=""
[[ $status -eq 7 ]] || fail "ruxo run through a rolling restart exited $status, not 7: $(cat "$work/run.err")"
expected=$(seq 1 30 | sed 's/^/line /')
[[ "$(curl -fsS "$base/s/$id/raw")" == "$expected" ]] || fail "the stream lost lines"
feed=$(curl -sS -N --max-time 20 "$base/s/$id/events")
grep -q '^event: end$' <<<"$feed" || fail "the stream did not end: $feed"
grep -q '"exit":7' <<<"$feed" && grep -q '"reason":"eof"' <<<"$feed" ||
  fail "the stream did not end with the command's status: $(grep -A1 '^event: end' <<<"$feed")"
stop_nginx

echo "1 passed, 0 failed: nginx deploy config, and a rolling restart behind it"
