#!/usr/bin/env bash
# brelo-keytool asks for the password only once the key folder holds the login's files and a
# token is plugged in: both are made here (empty key files, a software native token), so that
# the undumpable check finds the program waiting for the password.
#   undumpable_keytool.sh BRELO_KEYTOOL
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/keys" "$work/devices/native one"
for file in CA.CER TRANSPORT.CER UNDUMPABLE.CER UNDUMPABLE.KEY; do : >"$work/keys/$file"; done
printf '%s\n' 'nkicnt-device 1' 'uid 00A1B2C3D4E5F607' 'pin 3132333435363738' \
  'puk 4142434430313233' 'pin-tries 3 3' 'puk-tries 10 10' \
  'file 1 16 00000000000000000000000000000000' 'file 2 -1' 'file 3 -1' 'file 4 -1' \
  >"$work/devices/native one/device.txt"
chmod -R a+rX "$work"
NKICNT_DEVICES="$work/devices" "$(dirname "$0")/undumpable_check.sh" "$1" \
  transfer --login UNDUMPABLE --keys "$work/keys" --first
