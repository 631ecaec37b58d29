#!/usr/bin/env bash
# Load benchmark of the HTTP layer on loopback, side by side with nginx in the
# same run:
#   1. nginx answering a static GET (the baseline),
#   2. devserver GET /ping,
#   3. devserver POST /norvane_rpc with the ping job and response_seconds
#      (submit and wait for the outcome).
# Prints requests per second and the ratio of each to nginx.
#
# usage: bench/http_load.sh [BUILD_DIR]   (default: build)
# env:   DURATION (10s), CONNECTIONS (64), WRK_THREADS (2), SERVER_THREADS (nproc),
#        REPEAT (3: runs of each case, taking turns; the median is shown)
#
# nginx runs from a private configuration in a temporary directory on a
# free port (as root in CI, so its master may switch users) and is stopped
# afterwards. Both servers log every request to a file in that directory.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
devserver="$build/src/tools/devserver/devserver"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-64}"
wrk_threads="${WRK_THREADS:-2}"
server_threads="${SERVER_THREADS:-$(nproc)}"

for tool in wrk nginx; do
  command -v "$tool" >/dev/null 2>&1 || { echo "http_load: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
[ -x "$devserver" ] || { echo "http_load: $devserver not built (ninja -C $build devserver)" >&2; exit 1; }

tmp="$(mktemp -d /tmp/norvane-http-load.XXXXXX)"
chmod 755 "$tmp"
nginx_pid=""
dev_pid=""
cleanup() {
  [ -n "$dev_pid" ] && kill -INT "$dev_pid" 2>/dev/null && wait "$dev_pid" 2>/dev/null || true
  if [ -n "$nginx_pid" ]; then
    kill -QUIT "$nginx_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

wait_for() {  # url
  for _ in $(seq 100); do
    curl -s -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "http_load: $1 did not answer" >&2
  return 1
}

# ---- nginx with a static answer of the same size as the ping answer
nginx_port="$(free_port)"
mkdir -p "$tmp/www" "$tmp/logs"
printf '{"message":"pong","server":"norvane-rpc-cpp"}' >"$tmp/www/ping"
cat >"$tmp/nginx.conf" <<CONF
worker_processes $server_threads;
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log $tmp/logs/access.log;
  keepalive_requests 1000000;
  default_type application/json;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/www;
  }
}
CONF
nginx -c "$tmp/nginx.conf" -p "$tmp" -g 'daemon off;' &
nginx_pid=$!
wait_for "http://127.0.0.1:$nginx_port/ping"

# ---- devserver
dev_port="$(free_port)"
# The queue must hold one job per connection, or submits are (rightly) refused.
"$devserver" --listen "127.0.0.1:$dev_port" --threads "$server_threads" --max-jobs-queued $((connections * 4)) \
  >"$tmp/logs/devserver.log" 2>&1 &
dev_pid=$!
wait_for "http://127.0.0.1:$dev_port/ping"

cat >"$tmp/submit.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"job":"ping","job_params":{},"job_settings":{"response_seconds":5}}'
wrk.headers["Content-Type"] = "application/json"
LUA

run() {  # label url [script]
  local label="$1" url="$2" script="${3:-}"
  local args=(-t "$wrk_threads" -c "$connections" -d "$duration" --latency)
  [ -n "$script" ] && args+=(-s "$script")
  local out
  out="$(wrk "${args[@]}" "$url")"
  local rps non2xx
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  non2xx="$(awk '/Non-2xx/ {print $5}' <<<"$out")"
  if [ -n "$non2xx" ]; then
    echo "http_load: $label had $non2xx answers outside 2xx" >&2
    exit 1
  fi
  local p50 p99
  p50="$(awk '$1=="50%" {print $2}' <<<"$out")"
  p99="$(awk '$1=="99%" {print $2}' <<<"$out")"
  echo "$label $rps $p50 $p99"
}

echo "loopback, $connections connections, $wrk_threads wrk threads, $server_threads server threads, $duration each, median of ${REPEAT:-3}"
# A short warm-up of each so caches and pools are in their steady state.
wrk -t1 -c8 -d2s "http://127.0.0.1:$nginx_port/ping" >/dev/null
wrk -t1 -c8 -d2s "http://127.0.0.1:$dev_port/ping" >/dev/null

# Each case runs REPEAT times, the three cases taking turns, so that drift of
# the machine's load hits them alike; the median run of each is reported.
repeat="${REPEAT:-3}"
declare -A runs
for ((i = 0; i < repeat; i++)); do
  runs[nginx]+="$(run nginx-static "http://127.0.0.1:$nginx_port/ping")"$'\n'
  runs[ping]+="$(run devserver-ping "http://127.0.0.1:$dev_port/ping")"$'\n'
  runs[submit]+="$(run devserver-submit-wait "http://127.0.0.1:$dev_port/norvane_rpc" "$tmp/submit.lua")"$'\n'
done
median() {  # lines "label rps p50 p99" -> the line with the median rps
  sort -k2,2 -g <<<"${1%$'\n'}" | awk -v n="$repeat" 'NR == int((n + 1) / 2)'
}
results=("$(median "${runs[nginx]}")" "$(median "${runs[ping]}")" "$(median "${runs[submit]}")")

base="$(awk '{print $2}' <<<"${results[0]}")"
printf '%-24s %12s %10s %10s %8s\n' "case" "requests/s" "p50" "p99" "x nginx"
for r in "${results[@]}"; do
  read -r label rps p50 p99 <<<"$r"
  ratio="$(awk -v a="$rps" -v b="$base" 'BEGIN {printf "%.2f", a / b}')"
  printf '%-24s %12s %10s %10s %8s\n' "$label" "$rps" "$p50" "$p99" "$ratio"
done
