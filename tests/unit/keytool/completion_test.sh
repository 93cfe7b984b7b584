#!/usr/bin/env bash
# The bash completion of brelo-keytool, sourced into bash and asked as bash asks it: for each
# command line (the cursor at its end) the words offered. Device names come from a stand-in
# brelo-keytool that prints the device lines of $work/lines.
set -uo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/keys one" "$work/keys two" "$work/other"
cat >"$work/brelo-keytool" <<TOOL
#!/bin/sh
[ "\$1" = devices ] || exit 2
cat "$work/lines"
TOOL
chmod +x "$work/brelo-keytool"
export LC_ALL=C.UTF-8
printf '%s\n' 'BRELO DEMO                      [0123456789ABCDEF]' \
  'brelo demo 2                    [0123456789ABCDE2]' \
  'Токен Ёлка                      [00A1-B2C3-D4E5-F607]' >"$work/lines"

# shellcheck source=/dev/null
source "$script"
complete -p brelo-keytool | grep -q -- '-F _brelo_keytool' || {
  echo "completion: brelo-keytool is not bound to _brelo_keytool"
  exit 1
}

failures=0
# check LINE EXPECTED: compares the offered words (joined with "|") with EXPECTED.
check() {
  local line=$1 expected=$2 got
  COMPREPLY=()
  _brelo_keytool
  # bash shows the words sorted; folders come in the file system's order
  got=$(printf '%s\n' "${COMPREPLY[@]}" | { [[ $line == *--keys* ]] && sort || cat; } | tr '\n' '|')
  if [ "$got" != "$expected" ]; then
    echo "FAIL: '$line': expected '$expected', got '$got'"
    failures=$((failures + 1))
  fi
}
# ask LINE EXPECTED: LINE is split as bash splits it (with "=" a word of its own).
ask() {
  read -r -a COMP_WORDS <<<"${1//=/ = }"
  COMP_WORDS[0]=$work/brelo-keytool
  [[ $1 == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  check "$1" "$2"
}
# ask_words EXPECTED WORD...: the words as bash hands them over, quotes and backslashes kept;
# the last one is completed.
ask_words() {
  local expected=$1
  shift
  COMP_WORDS=("$work/brelo-keytool" "$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  check "${*}" "$expected"
}

ask "brelo-keytool " "devices|transfer|show|doctor|help|--help|--version|"
ask "brelo-keytool d" "devices|doctor|"
ask "brelo-keytool --v" "--version|"
ask "brelo-keytool help " "devices|transfer|show|doctor|"
ask "brelo-keytool help show " "|"
ask "brelo-keytool transfer --" "--login|--keys|--device|--first|--replace|--quiet|--help|"
ask "brelo-keytool transfer --login IVANOV --f" "--first|"
ask "brelo-keytool transfer --login " "|"
ask "brelo-keytool show --" "--device|--login|--quiet|--help|"
ask "brelo-keytool doctor --j" "--json|"
ask "brelo-keytool show --device " 'BRELO DEMO|brelo demo 2|Токен Ёлка|'
ask "brelo-keytool show --device b" 'BRELO DEMO|brelo demo 2|'
ask "brelo-keytool show --device ТОК" 'Токен Ёлка|'
ask "brelo-keytool transfer --device=" 'BRELO DEMO|brelo demo 2|Токен Ёлка|'
ask "brelo-keytool transfer --keys $work/keys" "$work/keys one|$work/keys two|"
ask "brelo-keytool transfer --keys=$work/o" "$work/other|"

# Options given are not offered again; --device and --first exclude each other.
ask "brelo-keytool transfer --login IVANOV --" "--keys|--device|--first|--replace|--quiet|--help|"
ask "brelo-keytool transfer --login=IVANOV --device X -q --" "--keys|--replace|--help|"
ask "brelo-keytool transfer --first --login U --" "--keys|--replace|--quiet|--help|"
ask "brelo-keytool show --login U --" "--device|--quiet|--help|"

# Names typed in quotes or with backslashes: the name as the command will get it.
ask_words 'BRELO DEMO|brelo demo 2|' show --device '"br'
ask_words 'brelo demo 2|' show --device 'brelo\ demo\ '
ask_words 'Токен Ёлка|' show --device "'Ток"
ask_words "$work/keys one|$work/keys two|" transfer --keys "\"$work/keys"

# Hostile names are compared, never expanded: "*" is not the folder's files, and a name that
# --device would not take (cut to 32 characters, escaped, or shared) is offered as its line.
cut='ABCDEFGHIJKLMNOPQRSTUVWXYZ012345[03]'
evil='EVIL\x1B                         [04]'
printf '%-32s[01]\n' '*' >"$work/lines"
printf '%-32s[02]\n' '/*/*/*/*/*' >>"$work/lines"
printf '%s\n' "$cut" "$evil" >>"$work/lines"
printf '%-32s[%s]\n' TWIN 05 twin 06 07 08 SEVEN 07 >>"$work/lines"
touch "$work/file-a" "$work/file-b"
cd "$work" || exit 1
ask "brelo-keytool show --device " \
  "*|/*/*/*/*/*|$cut|$evil|$(printf '%-32s[05]' TWIN)|$(printf '%-32s[06]' twin)|$(printf '%-32s[08]' 07)|SEVEN|"
ask "brelo-keytool show --device /*/" "/*/*/*/*/*|"
ask "brelo-keytool show --device ABC" "$cut|"

if ((failures > 0)); then
  echo "completion: $failures case(s) failed"
  exit 1
fi
echo "completion: every case passed"
