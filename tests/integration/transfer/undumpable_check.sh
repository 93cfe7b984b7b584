#!/usr/bin/env bash
# Starts a program as an unprivileged user and checks that it made itself undumpable: the
# kernel then gives the program's /proc entries to root instead of to the user. A plain
# program started the same way shows that the check can see the difference.
#   undumpable_check.sh PROGRAM [ARGS...]
# Needs root to change users (CI runs as root); otherwise it reports a skip (77).
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: changing to an unprivileged user needs root (CI runs as root)"
  exit 77
fi
user=nobody
uid=$(id -u "$user")
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"

# Starts "$@" as the user, its standard input a pipe kept open, and sets $started to its pid.
started=""
start() {
  local fifo=$work/in.${#pids[@]}
  mkfifo "$fifo"
  setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups -- "$@" \
    <"$fifo" >"$work/out.${#pids[@]}" 2>&1 &
  started=$!
  pids+=("$started")
  exec {writer}>"$fifo"
}

# The owner of the process's /proc entries once it runs PROGRAM; with "settle", after giving
# the program up to 5 s to change it.
owner_when_running() {
  local pid=$1 program=$2 settle=${3:-} owner=""
  for _ in $(seq 50); do
    if [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$program" ]; then
      owner=$(stat -c %u "/proc/$pid/status")
      [ -z "$settle" ] || [ "$owner" != "$uid" ] && break
    fi
    sleep 0.1
  done
  echo "$owner"
}

start /usr/bin/sleep 30
[ "$(owner_when_running "$started" /usr/bin/sleep)" = "$uid" ] || {
  echo "FAILED: a plain program's /proc entries do not belong to $user; cannot check here"
  exit 1
}

program=$(readlink -f "$1")
shift
start "$program" "$@"
owner=$(owner_when_running "$started" "$program" settle)
if [ "$owner" != 0 ]; then
  echo "FAILED: $program is dumpable (its /proc entries belong to uid ${owner:-?}, not root)"
  cat "$work"/out.* || true
  exit 1
fi
echo "$program made itself undumpable"
