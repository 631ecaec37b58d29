#!/usr/bin/env bash
# Listing speed and memory: the `list` job (limit -1, answer encoded as JSON)
# against find(1) reading the same 250,000-entry directory, in one run.
#
#   bench/list_bench.sh [BUILD_DIR] [ENTRIES]
#
# The directory is made below $LIST_BENCH_BASE (default: the system's
# temporary directory) and removed afterwards. Prints the time of both, their
# ratio (medians of three runs; aim: at most 1.5) and the peak RSS of one
# listing of each.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
entries=${2:-250000}
bin=$build/bench/list_bench
[ -x "$bin" ] || { echo "missing $bin: build the list_bench target first" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "missing /usr/bin/time (scripts/install-deps.sh)" >&2; exit 1; }

base=${LIST_BENCH_BASE:-${TMPDIR:-/tmp}}
dir=$(mktemp -d "$base/list-bench-XXXXXX")
trap 'rm -rf "$dir"' EXIT
echo "making $entries files in $dir" >&2
python3 - "$dir" "$entries" <<'PY'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    with open(os.path.join(d, f"file-{i:07d}.txt"), "wb") as f:
        f.write(b"x" * (i % 64))
    if i % 1000 == 0:
        os.mkdir(os.path.join(d, f"dir-{i:07d}"))
PY
sync

json=$(mktemp)
trap 'rm -rf "$dir" "$json"' EXIT
LIST_BENCH_DIR=$dir "$bin" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true --benchmark_format=console --benchmark_out="$json" --benchmark_out_format=json >&2

rss() {  # peak RSS in KiB and elapsed time of one command
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {r=$2} /Elapsed \(wall clock\)/ {e=$2} END {print r, e}'
}
read -r list_rss list_elapsed < <(rss "$bin" --list-once "$dir")
read -r find_rss find_elapsed < <(rss find "$dir" -maxdepth 1 -printf '%s %T@ %y\n')

python3 - "$json" "$list_rss" "$find_rss" "$list_elapsed" "$find_elapsed" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
times, entries = {}, None
for b in data["benchmarks"]:
    if b.get("run_type") != "aggregate" or b.get("aggregate_name") != "median":
        continue
    name = b["name"].split("/")[0]
    times[name] = b["real_time"]
    if name == "BM_ListJob":
        entries = b.get("entries")
lj, fd = times["BM_ListJob"], times["BM_Find"]
print(f"entries listed:            {int(entries) if entries else '?'}")
print(f"list job + JSON:           {lj:8.1f} ms   peak RSS {int(sys.argv[2]) / 1024:7.1f} MiB  (one run: {sys.argv[4]})")
print(f"find -maxdepth 1 -printf:  {fd:8.1f} ms   peak RSS {int(sys.argv[3]) / 1024:7.1f} MiB  (one run: {sys.argv[5]})")
print(f"time ratio list/find:      {lj / fd:8.2f}   (aim: at most 1.5)")
PY
