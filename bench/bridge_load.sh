#!/usr/bin/env bash
# Load benchmark of the bridge service: the real server under N simulated
# bridges (fernmarch-bridge-sim --clients N) making the game's calls back to
# back. Prints the simulator's summary: calls per second and p50/p99 latency
# per method.
#
#   bench/bridge_load.sh [clients] [seconds] [server cpus] [client cpus]
#
# e.g. bench/bridge_load.sh 8 20 10,11 12,13 pins the server to cores 10-11 and
# the simulator to 12-13 with taskset. Expects the plain build in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
clients=${1:-4}
seconds=${2:-10}
server_cpus=${3:-}
client_cpus=${4:-}

# Runs a command, pinned to `cpus` when they are given; taskset execs the
# command, so a background run's $! is the command's own pid.
pin() {
  local cpus=$1; shift
  if [[ -n "$cpus" ]]; then taskset -c "$cpus" "$@"; else "$@"; fi
}

port=$((20000 + RANDOM % 20000))
log=$(mktemp)
if [[ -n "$server_cpus" ]]; then
  taskset -c "$server_cpus" build/fernmarch --port "$port" --no-web 2>"$log" &
else
  build/fernmarch --port "$port" --no-web 2>"$log" &
fi
server=$!
trap 'kill -TERM $server 2>/dev/null || true; wait $server 2>/dev/null || true; rm -f "$log"' EXIT
for _ in $(seq 1 100); do
  grep -q " listening on " "$log" && break
  kill -0 "$server" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.1
done
echo "clients=$clients seconds=$seconds server_cpus=${server_cpus:-any} client_cpus=${client_cpus:-any} nproc=$(nproc)"
pin "$client_cpus" build/fernmarch-bridge-sim --addr "127.0.0.1:$port" --clients "$clients" \
  --duration "$seconds" --tick-ms 0 --speed 1 --quiet || true
