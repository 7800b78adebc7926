#!/usr/bin/env bash
# Builds Fernmarch and runs the server with its defaults, in memory.
#
#   tools/run.sh [--persist] [server flags...]
#
# --persist keeps the world in a PostgreSQL cluster of your own: created on
# first use (initdb, a free loopback port, a random password kept in a file
# only you can read), started when it is not running, and handed to the
# server with --db. Its folder is ${XDG_DATA_HOME:-~/.local/share}/fernmarch,
# or /var/lib/fernmarch when run as root (the cluster then runs as the
# postgres user). Other arguments go to the server (see `build/fernmarch -h`).
set -euo pipefail
cd "$(dirname "$0")/.."

persist=false
args=()
for arg in "$@"; do
  if [[ $arg == --persist ]]; then persist=true; else args+=("$arg"); fi
done

if $persist; then tools/install-deps.sh --persist; else tools/install-deps.sh; fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target fernmarch

if ! $persist; then
  exec build/fernmarch "${args[@]}"
fi

bin=/usr/lib/postgresql/15/bin
if [[ $(id -u) -eq 0 ]]; then
  base=/var/lib/fernmarch
  owner=postgres
  as_owner=(runuser -u postgres --)
else
  base=${XDG_DATA_HOME:-$HOME/.local/share}/fernmarch
  owner=$(id -un)
  as_owner=()
fi
data=$base/pgdata
passfile=$base/pgpass
portfile=$base/port

# A loopback port nothing answers on.
free_port() {
  local port
  for _ in $(seq 1 100); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
  echo "no free loopback port found" >&2
  exit 1
}

# Points the cluster, and the password file, at `port`.
use_port() {
  local port=$1 password
  password=$(cut -d: -f5- "$passfile")
  printf "port = %s\n" "$port" | "${as_owner[@]}" tee -a "$data/postgresql.conf" >/dev/null
  (umask 077 && printf "127.0.0.1:%s:*:fernmarch:%s\n" "$port" "$password" >"$passfile")
  echo "$port" >"$portfile"
}

if [[ ! -f $data/PG_VERSION ]]; then
  echo "Creating a PostgreSQL cluster in $data" >&2
  mkdir -p "$base"
  install -d -m 700 -o "$owner" "$data"
  password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  pwfile=$(mktemp "$base/pw.XXXXXX")
  printf "%s\n" "$password" >"$pwfile"
  chown "$owner" "$pwfile"
  "${as_owner[@]}" "$bin/initdb" -D "$data" -U fernmarch --pwfile="$pwfile" \
    -A scram-sha-256 -E UTF8 --locale=C >"$base/initdb.log"
  rm -f "$pwfile"
  # Loopback only; the socket stays inside the cluster's own folder.
  printf "listen_addresses = '127.0.0.1'\nunix_socket_directories = '%s'\n" "$data" |
    "${as_owner[@]}" tee -a "$data/postgresql.conf" >/dev/null
  (umask 077 && printf "127.0.0.1:0:*:fernmarch:%s\n" "$password" >"$passfile")
  use_port "$(free_port)"
fi

port=$(cat "$portfile")
if ! "${as_owner[@]}" "$bin/pg_ctl" -D "$data" status >/dev/null 2>&1; then
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    use_port "$(free_port)"  # Something else took the port meanwhile.
    port=$(cat "$portfile")
  fi
  "${as_owner[@]}" "$bin/pg_ctl" -D "$data" -l "$data/server.log" -w start >/dev/null
fi

export PGPASSFILE=$passfile
if ! "$bin/psql" -h 127.0.0.1 -p "$port" -U fernmarch -d postgres -tAc \
  "SELECT 1 FROM pg_database WHERE datname = 'fernmarch'" | grep -q 1; then
  "$bin/createdb" -h 127.0.0.1 -p "$port" -U fernmarch fernmarch
fi
unset PGPASSFILE

# The password stays in the file: libpq reads it through passfile=.
exec build/fernmarch --db "host=127.0.0.1 port=$port dbname=fernmarch user=fernmarch passfile=$passfile sslmode=disable" "${args[@]}"
