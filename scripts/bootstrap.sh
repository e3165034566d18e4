#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when any is missing.
# Usage: scripts/bootstrap.sh [--build-only] [extra-package ...]
# With --build-only, only what a Release build without the tests needs (scripts/package.sh).
set -euo pipefail

# What building needs.
packages=(cmake ninja-build g++ libboost1.74-dev libssl-dev zlib1g-dev)
if [ "${1:-}" = --build-only ]; then
  shift
else
  # What the tests need.
  packages+=(libgtest-dev libgmock-dev openssl
    dpkg-dev file  # the package test computes dependencies from the binary
    zsh  # the zsh completion test
    monit  # the examples' test runs monit-notify.sh under monit itself, with a control file of its own
    systemd  # systemd-analyze and systemd-tmpfiles check the units offline; no running systemd is needed
    nginx-light  # the proxy tests run nginx in front of the stand-in, as a child of the test on its own ports
    clang-14 libclang-rt-14-dev llvm-14)  # the sanitized build and the fuzz targets (llvm-14: the symbolizer)
fi
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "bootstrap: these packages are missing: ${missing[*]}" >&2
  echo "bootstrap: run as root, or install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "bootstrap: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
