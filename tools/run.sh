#!/usr/bin/env bash
# Builds Fernmarch and runs the server in memory with its defaults.
# Extra arguments are passed to the server (see `build/fernmarch -h`).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target fernmarch
exec build/fernmarch "$@"
