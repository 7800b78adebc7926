#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test Fernmarch.
# Does nothing when everything is already there. Uses sudo when not root.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler grpc-proto
  libfmt-dev nlohmann-json3-dev libboost-dev libssl-dev libpq-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
# `--test`: what the test suite needs beyond the build: the PostgreSQL 15
# server (initdb, pg_ctl, postgres), whose throwaway clusters the persistence
# tests start. `--persist`: the same server, for tools/run.sh --persist.
for arg in "$@"; do
  case "$arg" in
    --test | --persist) packages+=(postgresql postgresql-15) ;;
  esac
done

missing=()
# The dashboard front end is built with Node.js and npm (Debian's packages
# when no other Node.js is installed).
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi
# `--test`: what the test suite needs beyond the build: Chromium for the
# dashboard's browser tests (found on PATH; no browser is ever downloaded),
# and prometheus for promtool, which checks the /metrics text format.
if [[ " $* " == *" --test "* ]]; then
  packages+=(chromium prometheus)
fi

for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  sudo=(sudo)
fi
echo "Installing: ${missing[*]}" >&2
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
