#!/usr/bin/env bash
# The bash completion of brelo-keytool, sourced into bash and asked as bash asks it: for each
# command line (the cursor at its end) the words offered. Device names come from a stand-in
# brelo-keytool that prints two device lines.
set -uo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/keys one" "$work/keys two" "$work/other"
cat >"$work/brelo-keytool" <<'TOOL'
#!/bin/sh
[ "$1" = devices ] || exit 2
printf '%s\n' 'BRELO DEMO                      [0123456789ABCDEF]' \
  'Токен Ёлка                      [00A1-B2C3-D4E5-F607]'
TOOL
chmod +x "$work/brelo-keytool"
export LC_ALL=C.UTF-8

# shellcheck source=/dev/null
source "$script"
complete -p brelo-keytool | grep -q -- '-F _brelo_keytool' || {
  echo "completion: brelo-keytool is not bound to _brelo_keytool"
  exit 1
}

failures=0
# ask LINE EXPECTED: LINE is split as bash splits it (with "=" a word of its own).
ask() {
  local line=$1 expected=$2
  read -r -a COMP_WORDS <<<"${line//=/ = }"
  COMP_WORDS[0]=$work/brelo-keytool
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _brelo_keytool
  local got
  # bash shows the words sorted; folders come in the file system's order
  got=$(printf '%s\n' "${COMPREPLY[@]}" | { [[ $line == *--keys* ]] && sort || cat; } | tr '\n' '|')
  if [ "$got" != "$expected" ]; then
    echo "FAIL: '$line': expected '$expected', got '$got'"
    failures=$((failures + 1))
  fi
}

ask "brelo-keytool " "devices|transfer|show|doctor|help|--help|--version|"
ask "brelo-keytool d" "devices|doctor|"
ask "brelo-keytool --v" "--version|"
ask "brelo-keytool help " "devices|transfer|show|doctor|"
ask "brelo-keytool help show " "|"
ask "brelo-keytool transfer --" "--login|--keys|--device|--first|--replace|--help|"
ask "brelo-keytool transfer --login IVANOV --f" "--first|"
ask "brelo-keytool transfer --login " "|"
ask "brelo-keytool show --" "--device|--help|"
ask "brelo-keytool doctor --j" "--json|"
ask "brelo-keytool show --device " 'BRELO\ DEMO|Токен\ Ёлка|'
ask "brelo-keytool show --device b" 'BRELO\ DEMO|'
ask "brelo-keytool show --device ТОК" 'Токен\ Ёлка|'
ask "brelo-keytool transfer --device=" 'BRELO\ DEMO|Токен\ Ёлка|'
ask "brelo-keytool transfer --keys $work/keys" "$work/keys one|$work/keys two|"
ask "brelo-keytool transfer --keys=$work/o" "$work/other|"

if ((failures > 0)); then
  echo "completion: $failures case(s) failed"
  exit 1
fi
echo "completion: every case passed"
