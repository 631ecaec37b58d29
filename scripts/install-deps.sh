#!/usr/bin/env bash
# bash scripts/install-deps.sh [demo]
#
# Installs the Debian packages the build, the tests, the benchmarks and the
# Debian package need; with "demo", only what building the agent and running
# the demo need. Safe to run again: only what is missing is installed.
set -euo pipefail
pkgs=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libboost-stacktrace1.81-dev libboost-system1.81-dev
  libssl-dev libfmt-dev libcli11-dev libtomlplusplus-dev libjemalloc-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libminiupnpc-dev libnatpmp-dev
  curl openssh-client openssl coreutils
)
if [ "${1:-}" != "demo" ]; then
  pkgs+=(
    libgtest-dev libgmock-dev libbenchmark-dev
    clang-14 libclang-rt-14-dev
    systemd
    iperf3 nginx-light wrk time tzdata
    python3-jwt python3-cryptography
    python3 python3-sentry-sdk
    help2man lintian dpkg-dev man-db xz-utils
    miniupnpd-nftables nftables iproute2
  )
fi
missing=()
# Node and npm may come from outside Debian (a newer npm); only ask apt when absent.
command -v node >/dev/null 2>&1 || pkgs+=(nodejs)
command -v npm >/dev/null 2>&1 || pkgs+=(npm)
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
