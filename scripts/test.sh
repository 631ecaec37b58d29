#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: a normal build and a
# build with AddressSanitizer and UndefinedBehaviorSanitizer, then the
# interoperability tests against the js-libp2p peer and short fuzz runs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${JOBS:-$(nproc)}
# Let ccache share results between checkouts in different folders.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

bash scripts/install-deps.sh

if [ -f tools/testpeer/package-lock.json ]; then
  (cd tools/testpeer && npm ci --no-audit --no-fund --loglevel=error)
fi
if [ -f tools/devproxy/package-lock.json ]; then
  (cd tools/devproxy && npm ci --no-audit --no-fund --loglevel=error)
  # The development proxy's own tests: quick, and independent of the C++ build.
  echo "== development proxy tests"
  (cd tools/devproxy && node --test --test-timeout 120000 test/*.test.mjs)
fi

run_suite() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja -DNORVANE_WERROR=ON -DNORVANE_BUILD_BENCH=OFF "$@"
  ninja -C "$dir" -j "$jobs"
  # Interop tests run once, in the normal build (see below).
  (cd "$dir" && ctest --output-on-failure -j "$jobs" -LE interop --timeout 300)
}

echo "== normal build"
# Line tables only (-g1): stack traces keep file:line and function names while
# the build stays within CI's time on two cores.
run_suite build-ci -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"

echo "== interop tests"
(cd build-ci && ctest --output-on-failure -L interop --timeout 600 --no-tests=ignore)

echo "== Debian package (from the normal build's program)"
bash tests/package/package_test.sh build-ci

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build-ci-asan -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" -DNORVANE_SANITIZE=ON

if ls fuzz/*_fuzz.cpp >/dev/null 2>&1; then
  echo "== short fuzz runs"
  CXX=clang++-14 cmake -S "$root" -B build-ci-fuzz -G Ninja -DNORVANE_BUILD_FUZZ=ON \
    -DNORVANE_BUILD_TESTS=OFF -DNORVANE_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
  # Only the fuzzers: the rest of the tree is built with g++ above.
  fuzzers=$(ninja -C build-ci-fuzz -t targets all | sed -n 's/^\([a-z_]*_fuzz\): .*/\1/p' | sort -u)
  ninja -C build-ci-fuzz -j "$jobs" $fuzzers
  for f in build-ci-fuzz/fuzz/*_fuzz; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    echo "-- $name"
    # A target's seeds (fuzz/corpus/NAME without _fuzz) follow a scratch
    # folder, where libFuzzer writes what it finds.
    corpus=()
    if [ -d "fuzz/corpus/${name%_fuzz}" ]; then
      rm -rf "$f.corpus" && mkdir -p "$f.corpus"
      corpus=("$f.corpus" "fuzz/corpus/${name%_fuzz}")
    fi
    "$f" "${corpus[@]}" -max_total_time="${FUZZ_SECONDS:-15}" -rss_limit_mb=2048 >/dev/null 2>"$f.log" ||
      { tail -40 "$f.log"; exit 1; }
    grep -o 'exec/s: [0-9]*' "$f.log" | tail -1 || true
  done
fi
echo "all test stages passed"
