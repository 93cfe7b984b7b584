#!/usr/bin/env bash
# The manual pages of brelo-keytool, set by man at several widths: an option name is never
# broken with a hyphen, so what is read can be typed as it stands.
set -uo pipefail
command -v man >/dev/null || {
  echo "manpage: man is needed (Debian package man-db)"
  exit 1
}
export LC_ALL=C.UTF-8
failures=0
for page in "$@"; do
  for width in 40 41 42 50 60 70 80; do
    # A line that ends in a hyphen inside a word that begins with a dash.
    broken=$(MANWIDTH=$width man -l "$page" 2>/dev/null | grep -E '(^|[[:space:][(])--?[[:alnum:]-]*‐$')
    if [ -n "$broken" ]; then
      echo "FAIL: $page at $width columns: $broken"
      failures=$((failures + 1))
    fi
  done
done
if ((failures > 0)); then
  echo "manpage: $failures width(s) break an option name"
  exit 1
fi
echo "manpage: no option name is broken"
