#!/usr/bin/env bash
# Installs a build into a temporary prefix and checks what an operator gets:
# the binary runs; the systemd unit names the installed binary and
# environment file and passes `systemd-analyze verify` (where that tool
# exists); every flag the unit passes is one the binary knows; a reinstall
# keeps an edited environment file; the container's runtime packages cover
# every shared library the binary names (where dpkg exists).
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1
source=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
passed=0
failed=0
skipped=0
check() {  # check NAME COMMAND...
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); else echo "FAILED: $name" >&2; failed=$((failed + 1)); fi
}

cmake --install "$build" --prefix "$tmp/usr/local" >"$tmp/install.log" 2>&1 || {
  cat "$tmp/install.log" >&2; echo "0 passed, 1 failed"; exit 1; }
bin=$tmp/usr/local/bin/fernmarch
unit=$tmp/usr/local/lib/systemd/system/fernmarch.service
env=$tmp/usr/local/etc/fernmarch/fernmarch.env

check "binary installed and runs" bash -c "'$bin' -h 2>'$tmp/usage'"
check "unit starts the installed binary" grep -q "^ExecStart=$bin " "$unit"
check "unit reads the installed environment file" grep -qx "EnvironmentFile=$env" "$unit"
check "unit restarts on failure" grep -qx "Restart=on-failure" "$unit"
check "unit stops with SIGTERM" grep -qx "KillSignal=SIGTERM" "$unit"
check "environment file is private" test "$(stat -c %a "$env")" = 600

# Every --flag of ExecStart and of the environment file's example is known.
flags=$( (grep '^ExecStart=' "$unit"; grep -- '--' "$env") | grep -o -- '--[a-z-]*' | sort -u)
for flag in $flags; do
  check "flag $flag is known" grep -q -- "^  -${flag#--}\b" "$tmp/usage"
done

echo "FERNMARCH_FLAGS=--no-web" >>"$env"
cmake --install "$build" --prefix "$tmp/usr/local" >/dev/null 2>&1
check "reinstall keeps the environment file" grep -qx "FERNMARCH_FLAGS=--no-web" "$env"

if command -v systemd-analyze >/dev/null 2>&1; then
  out=$(systemd-analyze verify "$unit" 2>&1)
  rc=$?
  [[ -n $out ]] && echo "$out" >&2
  check "systemd-analyze verify" test "$rc" -eq 0 -a -z "$out"
else
  echo "skipped: systemd-analyze is not installed" >&2
  skipped=$((skipped + 1))
fi

if command -v dpkg >/dev/null 2>&1; then
  runtime=$(sed -n 's/^ARG RUNTIME_PACKAGES="\(.*\)"$/\1/p' "$source/Containerfile")
  check "Containerfile lists runtime packages" test -n "$runtime"
  # The libraries the binary names itself; apt brings what they need.
  libs=$(readelf -d "$bin" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p')
  # One pass over dpkg's file lists for all of them; libraries from no
  # package (a local build) have no owner and are left out.
  pattern="/($(sed -e 's/[.+]/\\&/g' <<<"$libs" | paste -sd'|'))\$"
  owners=$(grep -lE "$pattern" /var/lib/dpkg/info/*.list 2>/dev/null | xargs -n1 basename \
    | sed 's/\.list$//; s/:.*//' | grep -v -e '-dev$' -e '^lib32' -e '-i386$' | sort -u)
  check "the binary's libraries come from packages" test -n "$owners"
  for owner in $owners; do
    check "runtime package $owner" grep -qw -- "$owner" <<<"$runtime"
  done
else
  echo "skipped: dpkg is not installed" >&2
  skipped=$((skipped + 1))
fi

echo "$passed passed, $failed failed, $skipped skipped"
[[ $failed -eq 0 ]]
