#!/usr/bin/env bash
# bash scripts/package.sh [BUILD_DIR]
#
# Builds the Debian package of norvane-agent on a Debian 12 machine:
# installs what it needs, builds the program (in BUILD_DIR, default
# build-package; an existing build tree is reused, not compiled again),
# makes the man page, completion and changelog from the built program,
# packs it with CPack, checks it with lintian and prints the .deb's path.
# Install it with: sudo apt install ./norvane-agent_VERSION_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build-package}
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

bash scripts/install-deps.sh >&2
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
    -DNORVANE_BUILD_TESTS=OFF -DNORVANE_BUILD_BENCH=OFF >&2
fi
ninja -C "$build" norvane-agent norvane-agent-package-files >&2
rm -rf "$build/package"
(cd "$build" && cpack -G DEB >&2)
deb=$(ls "$build"/package/norvane-agent_*.deb)
# Errors and warnings fail the build; see packaging/ for the package's files.
lintian --fail-on error,warning --tag-display-limit 0 "$deb" >&2
realpath "$deb"
