#!/usr/bin/env bash
# bash tests/package/package_test.sh BUILD_DIR
#
# Builds the Debian package from a build tree that already holds the program
# (no second compile), then checks it without touching this machine's /usr:
# lintian (inside package.sh), the dependencies resolve (apt's simulation),
# the files unpacked into a scratch root give a program that runs and a man
# page that renders, the version is the program's, and packing again gives
# the same file list.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$1
fail() { echo "package test: $*" >&2; exit 1; }

deb=$(bash scripts/package.sh "$build")
echo "package: $deb"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

apt-get install --simulate -qq "$deb" >"$scratch/simulate.log" 2>&1 || { cat "$scratch/simulate.log"; fail "dependencies do not resolve"; }
dpkg-deb -x "$deb" "$scratch/root"
agent="$scratch/root/usr/bin/norvane-agent"
[ -x "$agent" ] || fail "no /usr/bin/norvane-agent"
want_version=$(dpkg-deb -f "$deb" Version)
"$agent" --version | grep -qF "$want_version" || fail "program version $("$agent" --version) is not the package's $want_version"
"$agent" --help >/dev/null || fail "--help failed"
man_out=$(MANWIDTH=80 man --warnings -l "$scratch/root/usr/share/man/man1/norvane-agent.1.gz" 2>&1 >/dev/null) ||
  fail "man page does not render"
[ -z "$man_out" ] || fail "man page renders with warnings: $man_out"
MANWIDTH=80 man -l "$scratch/root/usr/share/man/man1/norvane-agent.1.gz" | grep -q "norvane-agent" ||
  fail "man page does not name the program"
for f in usr/share/doc/norvane-agent/copyright usr/share/doc/norvane-agent/changelog.gz \
         usr/share/doc/norvane-agent/norvane_agent_config.example.toml; do
  [ -f "$scratch/root/$f" ] || fail "missing /$f"
done
if dpkg-deb -c "$deb" | grep -Eq 'devserver|p2p-peer|devproxy'; then fail "development tools in the package"; fi

# The same commit packs into the same files.
dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' | sort >"$scratch/first"
again=$(bash scripts/package.sh "$build")
dpkg-deb -c "$again" | awk '{print $1, $2, $6}' | sort >"$scratch/second"
diff -u "$scratch/first" "$scratch/second" || fail "a rebuild gives another file list"
echo "package test: passed ($(wc -l <"$scratch/first") entries)"
