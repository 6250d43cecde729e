#!/usr/bin/env bash
# Installs the Debian packages that are missing: those that building and running the node
# needs, and with --tests also those of the tests, benchmarks and fuzz targets.
# Quick and silent when everything is already installed.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libsecp256k1-dev libcrypto++-dev libasio-dev nlohmann-json3-dev libfmt-dev
  libcurl4-openssl-dev libzip-dev zlib1g-dev
)
# wrk and strace: the cheap-routes benchmark (bench_http_cheap) drives and traces the node with them.
TEST_PACKAGES=(clang-14 libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev wrk strace)

case "${1:-}" in
  "") ;;
  --tests) PACKAGES+=("${TEST_PACKAGES[@]}") ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

# Without root, and without sudo that may be used, say what to install.
tell_user() {
  echo "bootstrap: these Debian packages are missing: ${missing[*]}" >&2
  echo "bootstrap: installing them needs root; run as root (or ask an administrator to run):" >&2
  echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
  exit 1
}

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then tell_user; fi
  if ! sudo -n true 2>/dev/null && ! { [ -t 0 ] && sudo -v; }; then tell_user; fi
  SUDO="sudo"
fi
echo "bootstrap: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null || tell_user
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || tell_user
