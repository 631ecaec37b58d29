#!/usr/bin/env bash
# One 1 GiB download served by the agent over a libp2p stream, beside
# iperf3 (plain TCP, one stream) on loopback in the same run.
#
#   bench/agent_download.sh [BUILD_DIR]      (default: build)
#
# Starts tools/devproxy and the agent (registered with it as usual, and also
# listening on loopback TCP through its development listener setting), asks
# the proxy's driver API for a download_request job on a 1 GiB file, then
# has p2p-peer dial the agent directly and GET /downloads/<token> over
# "/libp2p-http" (Noise, yamux), counting and hashing the bytes (the time runs
# from the request to the last byte, connection set-up excluded, the client's
# SHA-256 included). The proxy's JavaScript HTTP front door is not in the
# path. The token is minted without a client address, so the agent accepts it
# from any caller. For context it also runs /perf/1.0.0 between two p2p-peers
# over the same size.
#
# Needs: norvane-agent and p2p-peer built in BUILD_DIR, `npm ci` done in
# tools/devproxy, iperf3, node, ssh-keygen, python3 and curl. SIZE_MB overrides the file size
# (MiB); the file goes into /dev/shm when it exists.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
AGENT="$BUILD/src/norvane-agent-server/norvane-agent"
PEER="$BUILD/src/tools/p2p-peer/p2p-peer"
DEVPROXY="$ROOT/tools/devproxy"
SIZE_MB="${SIZE_MB:-1024}"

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
  rm -rf "$TMP"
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

# --- the download over libp2p ----------------------------------------------------
"$PEER" http "$AGENT_ADDR" GET "/downloads/$token" >"$TMP/dl.out" 2>"$TMP/dl.err" \
  || { cat "$TMP/dl.out" "$TMP/dl.err" >&2; die "the download failed"; }
result=$(grep '"mode":"http"' "$TMP/dl.out")
status=$(json 'd["status"]' <<<"$result")
got_len=$(json 'd["length"]' <<<"$result")
got_sha=$(json 'd["sha256"]' <<<"$result")
secs=$(json 'd["seconds"]' <<<"$result")
[[ "$status" == 200 ]] || die "the agent answered $status: $result"
[[ "$got_len" == "$SIZE" ]] || die "got $got_len bytes, want $SIZE"
[[ "$got_sha" == "$WANT" ]] || die "the downloaded bytes differ from the file"

# --- the same bytes over /perf/1.0.0 between two p2p-peers ------------------------
# No file, no HTTP and no hashing: what one libp2p stream of ours carries here,
# to tell the agent's share of the gap from the transport's.
"$PEER" listen --listen /ip4/127.0.0.1/tcp/0 >"$TMP/perf_listen.out" 2>"$TMP/perf_listen.err" &
PIDS+=($!)
perf_first=$(wait_line "$TMP/perf_listen.out" 10 '"event":"listening"') || die "p2p-peer listen did not start"
perf_addr=$(json '[a for a in d["addrs"] if "/tcp/" in a][0]' <<<"$perf_first")
case "$perf_addr" in */p2p/*) ;; *) perf_addr="$perf_addr/p2p/$(json 'd["peerId"]' <<<"$perf_first")" ;; esac
perf_result=$("$PEER" perf "$perf_addr" --download "$SIZE" | grep '"mode":"perf"') || die "p2p-peer perf failed"
perf_mbps=$(json 'd["downloadMBps"]' <<<"$perf_result")

# --- iperf3 baseline ----------------------------------------------------------------
IPERF_PORT=$(free_port)
iperf3 -s -1 -B 127.0.0.1 -p "$IPERF_PORT" >/dev/null 2>&1 &
PIDS+=($!)
sleep 0.5
iperf_bps=$(iperf3 -c 127.0.0.1 -p "$IPERF_PORT" -t 3 -P 1 -J | json 'd["end"]["sum_received"]["bits_per_second"]')

python3 - "$SIZE" "$secs" "$iperf_bps" "$perf_mbps" <<'EOF'
import sys
size, secs, bps, perf = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
ours = size / secs / 1e6
base = bps / 8 / 1e6
print(f"agent download over libp2p (TCP, Noise, yamux): {size} bytes in {secs:.2f} s = {ours:.0f} MB/s (length and SHA-256 checked)")
print(f"iperf3 TCP single stream, loopback:             {base:.0f} MB/s")
print(f"p2p-peer to p2p-peer /perf, same size:          {perf:.0f} MB/s (no file, no HTTP, no hashing)")
print(f"ratio agent/iperf3:                             {ours / base:.2f}")
print(f"ratio agent/perf:                               {ours / perf:.2f}")
EOF
