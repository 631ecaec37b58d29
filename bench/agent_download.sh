#!/usr/bin/env bash
# 1 GiB downloads served by the agent over libp2p streams, each beside the
# bare libp2p stream of ours (/perf/1.0.0 between two p2p-peers) over the same
# transport, in the same run:
#
#   1. one download over TCP (Noise, yamux)  vs  /perf over TCP;
#   2. one download over QUIC v1             vs  /perf over QUIC v1;
#   3. PARALLEL (16) downloads at once over one TCP connection, with the
#      agent's peak RSS while they run (sampled every 50 ms).
# iperf3 (plain TCP, one stream) is printed for context.
#
#   bench/agent_download.sh [BUILD_DIR]      (default: build)
#
# Starts tools/devproxy and the agent (registered with it as usual, and also
# listening on loopback TCP and QUIC through its development listener
# setting), asks the proxy's driver API for a download_request job on the
# file, then has p2p-peer dial the agent directly and GET /downloads/<token>
# over "/libp2p-http". p2p-peer takes the proxy's identity (the agent serves
# HTTP only to its proxies). The time runs from the request to the last byte,
# connection set-up excluded; like /perf, the timed runs only count the bytes:
# a separate untimed run over each transport checks length and SHA-256. The
# proxy's JavaScript HTTP front door is not in the path. The token is minted
# without a client address, so the agent accepts it from any caller.
#
# Needs: norvane-agent and p2p-peer built in BUILD_DIR, `npm ci` done in
# tools/devproxy, iperf3, node, ssh-keygen, python3 and curl. SIZE_MB overrides
# the file size (MiB), PARALLEL the number of concurrent downloads (0 skips
# them); the file goes into /dev/shm when it exists. The ratios come last.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
AGENT="$BUILD/src/norvane-agent-server/norvane-agent"
PEER="$BUILD/src/tools/p2p-peer/p2p-peer"
DEVPROXY="$ROOT/tools/devproxy"
SIZE_MB="${SIZE_MB:-1024}"
PARALLEL="${PARALLEL:-16}"

die() { echo "agent_download: $*" >&2; exit 1; }
[[ -x "$AGENT" ]] || die "norvane-agent not found at $AGENT (build it first)"
[[ -x "$PEER" ]] || die "p2p-peer not found at $PEER (build it first)"
[[ -d "$DEVPROXY/node_modules" ]] || die "run npm ci in tools/devproxy first"
for tool in iperf3 node ssh-keygen python3 curl; do
  command -v "$tool" >/dev/null || die "$tool is not installed"
done

base=/dev/shm
[[ -d "$base" && -w "$base" ]] || base="${TMPDIR:-/tmp}"
TMP="$(mktemp -d "$base/norvane-dl-bench.XXXXXX")"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [[ -n "${KEEP:-}" ]] && echo "kept $TMP" >&2 || rm -rf "$TMP"
}
trap cleanup EXIT

# Waits up to $2 seconds for a line matching $3 in file $1 and prints it.
wait_line() {
  local file=$1 secs=$2 pattern=$3 i
  for ((i = 0; i < secs * 10; i++)); do
    if grep -m1 -E "$pattern" "$file" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}
# Prints field $1 (a Python expression over d) of the JSON object on stdin.
json() { python3 -c "import json,sys; d=json.loads(sys.stdin.read()); print($1)"; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# --- the file ----------------------------------------------------------------
mkdir -p "$TMP/files"
head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom >"$TMP/files/big.bin"
SIZE=$(stat -c %s "$TMP/files/big.bin")
WANT=$(sha256sum "$TMP/files/big.bin" | cut -d' ' -f1)

# --- proxy and agent -----------------------------------------------------------
ssh-keygen -t ed25519 -N '' -C norvane-bench -f "$TMP/agent_key" -q
AGENT_PORT=$(free_port)
python3 - "$TMP/agent.json" "$TMP/files" "$TMP/agent_key" "$TMP/agent.log" <<'EOF'
import json, os, sys
out, root, key, log = sys.argv[1:]
fd = os.open(out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
with os.fdopen(fd, "w") as f:
    json.dump({"id": 4242, "root": root, "permission_set": "read_write", "subdomain": "bench",
               "private_key": open(key).read(), "environment": "development",
               "log_file": log, "log_level": "warn", "prefer_protocol": "tcp",
               "graceful_shutdown_timeout": 5}, f)
EOF

node "$DEVPROXY/main.mjs" --key-file "$TMP/devproxy.key" --agent-config "$TMP/agent.json" \
  --listen /ip4/127.0.0.1/tcp/0 --public-port 0 --internal-port 0 --fixtures-port 0 \
  >"$TMP/devproxy.events" 2>"$TMP/devproxy.err" &
PIDS+=($!)
listening=$(wait_line "$TMP/devproxy.events" 30 '"event":"listening"') \
  || { cat "$TMP/devproxy.err" >&2; die "the development proxy did not start"; }
proxy_addr=$(json 'd["addrs"][0]' <<<"$listening")
proxy_peer=$(json 'd["peerId"]' <<<"$listening")
internal=$(json 'd["internal"]' <<<"$listening")
case "$proxy_addr" in */p2p/*) ;; *) proxy_addr="$proxy_addr/p2p/$proxy_peer" ;; esac

# The development listener binds 0.0.0.0:PORT, the address dialled below.
agent_cmd=("$AGENT" start --config "$TMP/agent.json" --custom_addrinfo "$proxy_addr"
  --allow_public_listeners --public_listener_port "$AGENT_PORT")
# The port mapper stays off: nothing of a bench leaves the machine.
NORVANE_DEV_LIMITS=port_mapping=off "${agent_cmd[@]}" >"$TMP/agent.out" 2>&1 &
PIDS+=($!)
registered=$(wait_line "$TMP/devproxy.events" 30 '"event":"registered".*"verified":true') \
  || { cat "$TMP/agent.out" >&2; die "the agent did not register (log: $TMP/agent.log)"; }
agent_peer=$(json 'd.get("peerId") or d.get("peer")' <<<"$registered")
AGENT_ADDR="/ip4/127.0.0.1/tcp/$AGENT_PORT/p2p/$agent_peer"

req=$(curl -sS --fail-with-body -X POST "$internal/dev/jobs" -H 'Content-Type: application/json' \
  -d '{"agent":"4242","job":"download_request","params":{"path":"big.bin"}}') \
  || die "download_request failed: $req"
url=$(json 'd["data"]["public"]["url"]' <<<"$req") || die "no download URL in: $req"
token="${url##*/downloads/}"
token="${token%%\?*}"
[[ -n "$token" ]] || die "no token in $url"

AGENT_PID=${PIDS[1]}
TCP_ADDR="/ip4/127.0.0.1/tcp/$AGENT_PORT/p2p/$agent_peer"
QUIC_ADDR="/ip4/127.0.0.1/udp/$AGENT_PORT/quic-v1/p2p/$agent_peer"
KEY="$TMP/devproxy.key"

# Downloads once from $1 with extra p2p-peer options $2..; prints the result line.
download() {
  local addr=$1; shift
  "$PEER" http "$addr" GET "/downloads/$token" --key "$KEY" "$@" >"$TMP/dl.out" 2>"$TMP/dl.err" \
    || { cat "$TMP/dl.out" "$TMP/dl.err" >&2; die "the download from $addr failed"; }
  grep '"mode":"http"' "$TMP/dl.out"
}
# Checks a download result: status 200, the whole length, and the hash if present.
check() {
  local result=$1 want_len=$2
  [[ "$(json 'd["status"]' <<<"$result")" == 200 ]] || die "the agent answered: $result"
  [[ "$(json 'd["length"]' <<<"$result")" == "$want_len" ]] || die "wrong length: $result"
  if [[ "$(json '"sha256" in d' <<<"$result")" == True ]]; then
    [[ "$(json 'd["sha256"]' <<<"$result")" == "$WANT" ]] || die "the downloaded bytes differ from the file"
  fi
}
# Starts a p2p-peer serving /perf on listen address $1; its dial address goes to file $2.
perf_server() {
  local listen=$1 out="$TMP/perf_$RANDOM.out" first addr
  "$PEER" listen --listen "$listen" >"$out" 2>/dev/null &
  PIDS+=($!)
  first=$(wait_line "$out" 10 '"event":"listening"') || die "p2p-peer listen did not start"
  addr=$(json 'd["addrs"][0]' <<<"$first")
  case "$addr" in */p2p/*) ;; *) addr="$addr/p2p/$(json 'd["peerId"]' <<<"$first")" ;; esac
  echo "$addr" >"$2"
}
perf_mbps() {
  local r
  r=$("$PEER" perf "$1" --download "$SIZE" | grep '"mode":"perf"') || die "p2p-peer perf over $1 failed"
  json 'd["downloadMBps"]' <<<"$r"
}
mbps() { json "d['length'] / d['seconds'] / 1e6" <<<"$1"; }

# --- the bytes checked once per transport (untimed) --------------------------------
check "$(download "$TCP_ADDR")" "$SIZE"
check "$(download "$QUIC_ADDR")" "$SIZE"

# --- TCP: the download, then the bare stream ----------------------------------------
tcp_result=$(download "$TCP_ADDR" --no-hash)
check "$tcp_result" "$SIZE"
tcp_ours=$(mbps "$tcp_result")
perf_server /ip4/127.0.0.1/tcp/0 "$TMP/perf_tcp.addr"
tcp_perf=$(perf_mbps "$(cat "$TMP/perf_tcp.addr")")

# --- QUIC v1: the same ---------------------------------------------------------------
quic_result=$(download "$QUIC_ADDR" --no-hash)
check "$quic_result" "$SIZE"
quic_ours=$(mbps "$quic_result")
perf_server /ip4/127.0.0.1/udp/0/quic-v1 "$TMP/perf_quic.addr"
quic_perf=$(perf_mbps "$(cat "$TMP/perf_quic.addr")")

# --- concurrent downloads over one TCP connection, with the agent's peak RSS ---------
par_ours=0 par_rss=0 idle_rss=0
if ((PARALLEL > 0)); then
  idle_rss=$(awk '/VmRSS/ {print $2}' "/proc/$AGENT_PID/status")
  : >"$TMP/rss"
  ( while kill -0 "$AGENT_PID" 2>/dev/null; do
      awk '/VmRSS/ {print $2}' "/proc/$AGENT_PID/status" >>"$TMP/rss" 2>/dev/null || true
      sleep 0.05
    done ) &
  sampler=$!
  par_result=$(download "$TCP_ADDR" --no-hash --parallel "$PARALLEL")
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  check "$par_result" $((SIZE * PARALLEL))
  par_ours=$(mbps "$par_result")
  par_rss=$(sort -n "$TMP/rss" | tail -1)
fi

# --- iperf3, for context ---------------------------------------------------------------
IPERF_PORT=$(free_port)
iperf3 -s -1 -B 127.0.0.1 -p "$IPERF_PORT" >/dev/null 2>&1 &
PIDS+=($!)
sleep 0.5
iperf_bps=$(iperf3 -c 127.0.0.1 -p "$IPERF_PORT" -t 3 -P 1 -J | json 'd["end"]["sum_received"]["bits_per_second"]')

python3 - "$SIZE" "$tcp_ours" "$tcp_perf" "$quic_ours" "$quic_perf" "$PARALLEL" "$par_ours" "$par_rss" "$idle_rss" \
  "$iperf_bps" <<'EOF'
import sys
size = int(sys.argv[1])
tcp, tcp_perf, quic, quic_perf = map(float, sys.argv[2:6])
par, par_mbps, par_rss, idle_rss = int(sys.argv[6]), float(sys.argv[7]), int(sys.argv[8]), int(sys.argv[9])
bps = float(sys.argv[10])
print(f"file: {size} bytes; length and SHA-256 checked in separate runs over TCP and QUIC")
print(f"iperf3 TCP single stream, loopback:             {bps / 8e6:.0f} MB/s")
print(f"agent download over libp2p TCP (Noise, yamux):  {tcp:.0f} MB/s")
print(f"p2p-peer to p2p-peer /perf over TCP:            {tcp_perf:.0f} MB/s")
print(f"agent download over libp2p QUIC v1:             {quic:.0f} MB/s")
print(f"p2p-peer to p2p-peer /perf over QUIC v1:        {quic_perf:.0f} MB/s")
if par:
    print(f"{par} downloads at once over one TCP connection: {par_mbps:.0f} MB/s in all")
    print(f"agent RSS before them / peak while they ran:    {idle_rss / 1024:.1f} MiB / {par_rss / 1024:.1f} MiB")
print(f"ratio agent/iperf3 (TCP):                       {tcp / (bps / 8e6):.2f}")
print(f"ratio agent/perf (QUIC v1):                     {quic / quic_perf:.2f}")
print(f"ratio agent/perf (TCP):                         {tcp / tcp_perf:.2f}")
EOF
