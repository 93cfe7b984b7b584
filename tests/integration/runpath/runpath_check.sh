#!/usr/bin/env bash
# Every ELF program and library in the given folders: no RPATH or RUNPATH entry that is empty
# or relative. Either means a folder that depends on where the program was started, so a
# library of the right name there would be loaded in place of ours.
set -euo pipefail
checked=0
bad=0
while IFS= read -r -d '' file; do
  [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  checked=$((checked + 1))
  while IFS= read -r line; do
    kind=$(sed -n 's/.*(\(RUNPATH\|RPATH\)).*/\1/p' <<<"$line")
    path=$(sed -n 's/.*\[\(.*\)\]$/\1/p' <<<"$line")
    IFS=: read -r -a entries <<<"$path:"
    for entry in "${entries[@]}"; do
      case "$entry" in
        /* | '$ORIGIN' | '$ORIGIN/'*) ;;
        *) echo "$file: $kind [$path] has the entry '$entry'"; bad=$((bad + 1)) ;;
      esac
    done
  done < <(readelf -d "$file" 2>/dev/null | grep -E '\((RUNPATH|RPATH)\)' || true)
done < <(find "$@" -type f \( -perm -u+x -o -name '*.so' -o -name '*.so.*' \) \
           ! -path '*/CMakeFiles/*' -print0)
echo "runpath: $checked ELF files checked, $bad bad entries"
[ "$checked" -gt 0 ] && [ "$bad" -eq 0 ]
