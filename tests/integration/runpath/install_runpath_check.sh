#!/usr/bin/env bash
# The same check on every file the build installs, in a scratch prefix.
set -euo pipefail
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$1" --prefix "$prefix" >/dev/null
"$(dirname "$0")/runpath_check.sh" "$prefix"
