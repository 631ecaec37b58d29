#!/usr/bin/env bash
# Single-stream throughput over loopback with /perf/1.0.0, in one run, over
# TCP (Noise, yamux) and QUIC v1: ours->ours, js->js, ours->js, beside the
# machine's limits (iperf3 plain TCP and UDP, openssl ChaCha20-Poly1305 at
# 16 KiB on one core), and connection set-up time (dial to first stream)
# ours->ours over TCP and over QUIC.
#
#   bench/p2p_perf.sh [BUILD_DIR]      (default: build)
# Needs: the p2p-peer program built in BUILD_DIR, `npm ci` done in
# tools/testpeer, iperf3 and openssl.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
PEER="$BUILD/src/tools/p2p-peer/p2p-peer"
TESTPEER="$ROOT/tools/testpeer"
OURS_BYTES=$((4 * 1024 * 1024 * 1024))   # per direction, ours: about as long as the 3 s iperf3 run
JS_BYTES=$((256 * 1024 * 1024))      # js is slower; keep the run short
QUIC_BYTES=$((1024 * 1024 * 1024))   # ours over QUIC

[[ -x "$PEER" ]] || { echo "p2p-peer not found at $PEER (build it first)" >&2; exit 1; }
[[ -d "$TESTPEER/node_modules" ]] || { echo "run npm ci in tools/testpeer first" >&2; exit 1; }
command -v iperf3 >/dev/null || { echo "iperf3 is not installed" >&2; exit 1; }

TMP="$(mktemp -d)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

json() { python3 -c "import json,sys; d=json.loads(sys.stdin.readline()); print($1)"; }

# Waits for a listener's first JSON line in $1 and prints its first address
# containing $2 ("/tcp/" or "/quic-v1").
first_addr() {
  local out="$1" kind="$2"
  for _ in $(seq 1 100); do
    if [[ -s "$out" ]]; then head -1 "$out" | json "[a for a in d['addrs'] if '$kind' in a][0]"; return; fi
    sleep 0.1
  done
  echo "listener did not start" >&2; exit 1
}

"$PEER" listen --listen /ip4/127.0.0.1/tcp/0 --listen /ip4/127.0.0.1/udp/0/quic-v1 \
  >"$TMP/ours.out" 2>"$TMP/ours.err" &
PIDS+=($!)
OURS_ADDR="$(first_addr "$TMP/ours.out" /tcp/)"
OURS_QUIC="$(first_addr "$TMP/ours.out" /quic-v1)"

(cd "$TESTPEER" && exec node --import ./polyfill.mjs main.mjs --listen /ip4/127.0.0.1/tcp/0 \
  --listen /ip4/127.0.0.1/udp/0/quic-v1 --no-stdin) >"$TMP/js.out" 2>"$TMP/js.err" &
PIDS+=($!)
JS_ADDR="$(first_addr "$TMP/js.out" /tcp/)"
JS_QUIC="$(first_addr "$TMP/js.out" /quic-v1)"

# The result line of a p2p-peer run (it also prints its own address and
# connection events).
result() { grep '"mode"' | json "$1"; }

ours_perf() {  # target, bytes -> download MB/s
  "$PEER" perf "$1" --download "$2" 2>/dev/null | result 'd["downloadMBps"]'
}
js_perf() {  # target, bytes -> download MB/s
  (cd "$TESTPEER" && node --import ./polyfill.mjs main.mjs --exit \
    --exec "{\"cmd\":\"perf\",\"addr\":\"$1\",\"upload\":0,\"download\":$2}") |
    grep '"cmd":"perf"' | json 'd["download"]/(d["seconds"]-d["uploadSeconds"])/1e6'
}

OURS_OURS="$(ours_perf "$OURS_ADDR" "$OURS_BYTES")"
OURS_JS="$(ours_perf "$JS_ADDR" "$JS_BYTES")"
JS_JS="$(js_perf "$JS_ADDR" "$JS_BYTES")"
JS_OURS="$(js_perf "$OURS_ADDR" "$JS_BYTES")"
OURS_UP="$("$PEER" perf "$OURS_ADDR" --upload "$OURS_BYTES" 2>/dev/null | result 'd["uploadMBps"]')"
Q_OURS_OURS="$(ours_perf "$OURS_QUIC" "$QUIC_BYTES")"
Q_OURS_JS="$(ours_perf "$JS_QUIC" "$JS_BYTES")"
Q_JS_JS="$(js_perf "$JS_QUIC" "$JS_BYTES")"
Q_JS_OURS="$(js_perf "$OURS_QUIC" "$JS_BYTES")"

PORT=$((20000 + RANDOM % 20000))
iperf3 -s -1 -p "$PORT" >/dev/null 2>&1 &
PIDS+=($!)
sleep 0.5
IPERF="$(iperf3 -c 127.0.0.1 -p "$PORT" -t 3 -J | python3 -c 'import json,sys; print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/8/1e6)')"
# UDP without a rate cap, 1400-byte datagrams (QUIC's size): what arrives.
iperf3 -s -1 -p "$PORT" >/dev/null 2>&1 &
PIDS+=($!)
sleep 0.5
IPERF_UDP="$(iperf3 -c 127.0.0.1 -p "$PORT" -u -b 0 -l 1400 -t 3 -J | python3 -c 'import json,sys; e=json.load(sys.stdin)["end"]; s=e.get("sum_received", e["sum"]); print(s["bits_per_second"]/8/1e6)')"

# "chacha20-poly1305 ... <16384-byte column>k" in thousands of bytes per second.
CHACHA="$(taskset -c 0 openssl speed -evp chacha20-poly1305 -bytes 16384 -seconds 3 2>/dev/null |
  awk '/^[Cc][Hh][Aa][Cc][Hh][Aa]20-[Pp]oly1305/ {v=$NF; sub(/k$/,"",v); print v*1000/1e6}')"

SETUP="$("$PEER" connect-time "$OURS_ADDR" --count 50 2>/dev/null | result '"%.3f %.3f" % (d["meanMs"], d["medianMs"])')"
Q_SETUP="$("$PEER" connect-time "$OURS_QUIC" --count 50 2>/dev/null | result '"%.3f %.3f" % (d["meanMs"], d["medianMs"])')"
# js-libp2p's own figure, js -> js, the same way (dial, one ping, hang up).
JS_SETUP="$(cd "$TESTPEER" && node --import ./polyfill.mjs main.mjs --exit \
  --exec "{\"cmd\":\"connectTime\",\"addr\":\"$JS_ADDR\",\"count\":50}" |
  grep '"cmd":"connectTime"' | json '"%.3f %.3f" % (d["meanMs"], d["medianMs"])')"

python3 - "$OURS_OURS" "$OURS_UP" "$OURS_JS" "$JS_OURS" "$JS_JS" "$IPERF" "$CHACHA" $SETUP \
  "$Q_OURS_OURS" "$Q_OURS_JS" "$Q_JS_OURS" "$Q_JS_JS" "$IPERF_UDP" $Q_SETUP $JS_SETUP <<'PY'
import sys
(oo, oup, oj, jo, jj, iperf, chacha, setup_mean, setup_median,
 qoo, qoj, qjo, qjj, iperf_udp, qsetup_mean, qsetup_median,
 js_setup_mean, js_setup_median) = map(float, sys.argv[1:])
rows = [
    ("perf ours -> ours (download)", oo),
    ("perf ours -> ours (upload)", oup),
    ("perf ours -> js (download)", oj),
    ("perf js -> ours (download)", jo),
    ("perf js -> js (download)", jj),
    ("QUIC perf ours -> ours (download)", qoo),
    ("QUIC perf ours -> js (download)", qoj),
    ("QUIC perf js -> ours (download)", qjo),
    ("QUIC perf js -> js (download)", qjj),
    ("iperf3 plain TCP, 1 stream", iperf),
    ("iperf3 UDP, 1400-byte datagrams received", iperf_udp),
    ("openssl chacha20-poly1305 16 KiB, 1 core", chacha),
]
print(f"{'measurement':44} {'MB/s':>10}")
for name, v in rows:
    print(f"{name:44} {v:10.1f}")
print()
print(f"{'ours->ours / iperf3 (aim >= 0.5)':44} {oo / iperf:10.2f}")
print(f"{'ours->ours / js->js (aim >= 5)':44} {oo / jj:10.2f}")
print(f"{'ours->ours / chacha20-poly1305 one core':44} {oo / chacha:10.2f}")
print(f"{'QUIC ours->ours / iperf3 TCP (aim >= 0.4)':44} {qoo / iperf:10.2f}")
print(f"{'QUIC ours->ours / QUIC js->js (aim >= 3)':44} {qoo / qjj:10.2f}")
print(f"{'connection set-up ours->ours, mean ms':44} {setup_mean:10.3f}")
print(f"{'connection set-up ours->ours, median ms':44} {setup_median:10.3f}")
print(f"{'QUIC set-up ours->ours, mean ms':44} {qsetup_mean:10.3f}")
print(f"{'QUIC set-up ours->ours, median ms':44} {qsetup_median:10.3f}")
print(f"{'connection set-up js->js, mean ms':44} {js_setup_mean:10.3f}")
print(f"{'connection set-up js->js, median ms':44} {js_setup_median:10.3f}")
PY
