#!/usr/bin/env bash
# bash scripts/demo.sh [DIR]
#
# Shows the agent's main job on one machine: builds what is missing, starts
# the development proxy (tools/devproxy) and the agent serving DIR (a small
# sample tree when none is given) over loopback, lists DIR and downloads a
# file through the proxy's front door, prints front-door URLs to open or
# curl, and keeps both running until Ctrl-C.
#
# Installs what it needs (scripts/install-deps.sh demo). Everything the demo
# makes (keys, configuration, logs, the sample tree) goes into a fresh
# temporary folder, printed at the start.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

say() { printf '\033[1m== %s\033[0m\n' "$*"; }
die() { printf 'demo: %s\n' "$*" >&2; exit 1; }

serve_dir=${1:-}
if [ -n "$serve_dir" ]; then
  [ -d "$serve_dir" ] || die "$serve_dir is not a folder"
  serve_dir=$(cd "$serve_dir" && pwd)
fi
# What the demo needs and the machine lacks is installed first (Debian's
# packages; sudo when not root).
bash scripts/install-deps.sh demo
for tool in node npm curl ssh-keygen cmake ninja sha256sum; do
  command -v "$tool" >/dev/null 2>&1 || die "$tool is still missing after installing the packages"
done

state=$(mktemp -d "${TMPDIR:-/tmp}/norvane-demo.XXXXXX")
say "working folder $state"

# --- build what is missing -------------------------------------------------
build=${NORVANE_BUILD_DIR:-build}
agent_bin=$build/src/norvane-agent-server/norvane-agent
export CCACHE_BASEDIR="$repo" CCACHE_NOHASHDIR=1
if [ ! -f "$build/build.ninja" ]; then
  say "configuring $build"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
    -DNORVANE_BUILD_TESTS=OFF -DNORVANE_BUILD_BENCH=OFF >"$state/cmake.log" 2>&1 \
    || { tail -30 "$state/cmake.log"; die "cmake failed (log: $state/cmake.log)"; }
fi
say "building norvane-agent (first time: a few minutes)"
ninja -C "$build" norvane-agent >"$state/build.log" 2>&1 || { tail -30 "$state/build.log"; die "build failed (log: $state/build.log)"; }
if [ ! -d tools/devproxy/node_modules ]; then
  say "installing the development proxy's packages (npm ci)"
  (cd tools/devproxy && npm ci --no-audit --no-fund --loglevel=error)
fi

# --- what to serve -----------------------------------------------------------
if [ -z "$serve_dir" ]; then
  serve_dir=$state/files
  mkdir -p "$serve_dir/docs" "$serve_dir/photos"
  printf 'Hello from the norvane agent!\n' >"$serve_dir/hello.txt"
  printf '# Notes\n\nServed through the development proxy.\n' >"$serve_dir/docs/notes.md"
  head -c 1048576 /dev/urandom >"$serve_dir/photos/random.bin"
fi
say "serving $serve_dir"

# --- identities and configuration -------------------------------------------
ssh-keygen -t ed25519 -N '' -C norvane-demo -f "$state/agent_key" -q
node -e '
const fs = require("fs")
const [out, root, key, log] = process.argv.slice(1)
fs.writeFileSync(out, JSON.stringify({
  id: 4242, root, permission_set: "read_write", subdomain: "demo",
  private_key: fs.readFileSync(key, "utf8"), environment: "development",
  log_file: log, log_level: "info", prefer_protocol: "tcp", graceful_shutdown_timeout: 5
}, null, 2), { mode: 0o600 })
' "$state/agent.json" "$serve_dir" "$state/agent_key" "$state/agent.log"

# --- processes ---------------------------------------------------------------
proxy_pid=""
agent_pid=""
cleanup() {
  trap - INT TERM EXIT
  echo
  say "stopping"
  [ -n "$agent_pid" ] && kill -TERM "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  [ -n "$proxy_pid" ] && kill -TERM "$proxy_pid" 2>/dev/null && wait "$proxy_pid" 2>/dev/null || true
  echo "logs and keys stay in $state"
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT TERM

# Waits up to $2 seconds for a line matching $3 in file $1 and prints it.
wait_line() {
  local file=$1 secs=$2 pattern=$3 i
  for ((i = 0; i < secs * 10; i++)); do
    if grep -m1 -E "$pattern" "$file" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}
json_get() { node -e 'let d="";process.stdin.on("data",c=>d+=c).on("end",()=>{let v=JSON.parse(d);for(const k of process.argv[1].split("."))v=v?.[k];process.stdout.write(typeof v==="string"?v:JSON.stringify(v??null))})' "$1"; }

say "starting the development proxy"
node tools/devproxy/main.mjs --key-file "$state/devproxy.key" --agent-config "$state/agent.json" \
  --listen /ip4/127.0.0.1/tcp/0 --public-port 0 --internal-port 0 --fixtures-port 0 \
  >"$state/devproxy.events" 2>"$state/devproxy.err" &
proxy_pid=$!
listening=$(wait_line "$state/devproxy.events" 30 '"event":"listening"') \
  || { cat "$state/devproxy.err" >&2; die "the development proxy did not start"; }
proxy_addr=$(json_get addrs.0 <<<"$listening")
proxy_peer=$(json_get peerId <<<"$listening")
public=$(json_get public <<<"$listening")
internal=$(json_get internal <<<"$listening")
case "$proxy_addr" in */p2p/*) ;; *) proxy_addr="$proxy_addr/p2p/$proxy_peer" ;; esac

say "starting the agent (log: $state/agent.log)"
"$agent_bin" start --config "$state/agent.json" --custom_addrinfo "$proxy_addr" \
  >"$state/agent.out" 2>&1 &
agent_pid=$!
if ! wait_line "$state/devproxy.events" 30 '"event":"registered".*"verified":true' >/dev/null; then
  cat "$state/agent.out" >&2
  die "the agent did not register (see $state/agent.log)"
fi
echo "registered with the development proxy (nonce signed and verified)"

job() { curl -sS --fail-with-body -X POST "$internal/dev/jobs" -H 'Content-Type: application/json' -d "$1"; }

say "listing / through the proxy (job \"list\")"
listing=$(job '{"agent":"4242","job":"list","params":{"path":""}}') || die "listing failed: $listing"
node -e '
const r = JSON.parse(process.argv[1])
if (r.status !== "complete") { console.error(JSON.stringify(r, null, 2)); process.exit(1) }
const entries = Array.isArray(r.data) ? r.data : (r.data?.files ?? r.data?.entries ?? [])
for (const f of entries) console.log(`  ${f.type === "folder" ? "d" : "-"} ${String(f.size ?? "").padStart(10)}  ${f.name}`)
' "$listing" || die "listing failed"

# The first regular file below the root, for the download.
file=$(cd "$serve_dir" && find . -type f -readable -print -quit | sed 's|^\./||')
[ -n "$file" ] || die "$serve_dir holds no readable file to download"
say "downloading $file through the public front door (job \"download_request\")"
req=$(job "$(node -e 'console.log(JSON.stringify({agent:"4242",job:"download_request",params:{path:process.argv[1]}}))' "$file")") \
  || die "download_request failed: $req"
url=$(json_get data.public.url <<<"$req")
[ -n "$url" ] && [ "$url" != null ] || die "no download URL in: $req"
curl -sS --fail -o "$state/downloaded" "$url" || die "download failed"
want=$(sha256sum <"$serve_dir/$file" | cut -d' ' -f1)
got=$(sha256sum <"$state/downloaded" | cut -d' ' -f1)
[ "$want" = "$got" ] || die "downloaded bytes differ from $file"
echo "  $(stat -c %s "$state/downloaded") bytes, SHA-256 $got (matches the file)"

say "front-door URLs (valid for a few minutes)"
echo "  download $file:"
echo "    curl -o downloaded '$url'"
echo "  list the root again:"
echo "    curl -X POST $internal/dev/jobs -H 'Content-Type: application/json' -d '{\"agent\":\"4242\",\"job\":\"list\",\"params\":{\"path\":\"\"}}'"
echo "  registered agents and connections:  $internal/dev/agents"
echo "  compliance entries received:        $internal/dev/compliance"
echo
say "running; press Ctrl-C to stop"
wait "$agent_pid" || true
agent_pid=""
die "the agent stopped; see $state/agent.log and $state/agent.out"
