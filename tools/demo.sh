#!/usr/bin/env bash
# Builds Fernmarch, starts the server (in memory) and the bridge simulator
# against it, and prints the dashboard's address: a living world in one
# command. Ctrl-C stops both.
#
#   tools/demo.sh [--port N] [--web-port N] [simulator flags...]
#
# --port and --web-port go to the server (defaults 50051 and 8080); every
# other argument goes to the simulator (see build/fernmarch-bridge-sim --help).
set -euo pipefail
cd "$(dirname "$0")/.."

port=50051
web_port=8080
# A game hour a tick (two ticks a second) keeps the demo lively; flags given
# on the command line come later and win.
sim_args=(--speed 1)
while [[ $# -gt 0 ]]; do
  case "$1" in
    --port|-port) port=$2; shift 2 ;;
    --port=*|-port=*) port=${1#*=}; shift ;;
    --web-port|-web-port) web_port=$2; shift 2 ;;
    --web-port=*|-web-port=*) web_port=${1#*=}; shift ;;
    *) sim_args+=("$1"); shift ;;
  esac
done

tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target fernmarch fernmarch-bridge-sim

log=build/demo-server.log
# In a session of its own, so Ctrl-C reaches only the simulator, which then
# finishes its run against a server that still answers.
setsid build/fernmarch --port "$port" --web-port "$web_port" 2>"$log" &
server=$!
stop_server() {
  if kill -0 "$server" 2>/dev/null; then
    kill -TERM "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
}
trap stop_server EXIT

# The server writes its banner once it accepts calls.
for _ in $(seq 1 100); do
  if grep -q " listening on " "$log" 2>/dev/null; then break; fi
  if ! kill -0 "$server" 2>/dev/null; then
    echo "the server did not start:" >&2
    cat "$log" >&2
    exit 1
  fi
  sleep 0.1
done
if ! grep -q " listening on " "$log"; then
  echo "the server did not report listening within 10 s; see $log" >&2
  exit 1
fi

echo "Fernmarch server on port $port (log: $log)"
echo "Dashboard: http://localhost:$web_port"
echo "Bridge simulator running; Ctrl-C stops both."
# Not exec: the trap above stops the server when the simulator ends.
build/fernmarch-bridge-sim --addr "127.0.0.1:$port" "${sim_args[@]}" || true
