#!/bin/sh
# Runs the two example clients as a developer would: a key, certificates and a 10 MiB file made
# with the openssl tool; the signature checked by the tool too; a wrong password and a foreign
# centre give their exit statuses; the package opens to the same bytes.
#   examples_check.sh SIGN_VERIFY PACKAGE_OPEN
# With PKG_CONFIG_PATH set, the examples are first built from their sources (EXAMPLES_DIR) with
# pkg-config against the build tree, as a client that builds against it would.
set -eu
sign_verify=$1
package_open=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
if [ -n "${EXAMPLES_DIR:-}" ]; then
  for example in sign_verify package_open; do
    cc -std=c99 -Wall -Wextra -Werror $(pkg-config --cflags ztcrypto) \
      "$EXAMPLES_DIR/$example.c" -o "$example" $(pkg-config --libs ztcrypto)
  done
  sign_verify=./sign_verify package_open=./package_open
  export LD_LIBRARY_PATH="$(pkg-config --variable=libdir ztcrypto)"
fi
q() { "$@" >/dev/null 2>&1; }
q openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.cer -subj '/CN=Example CA' -days 30
q openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.cer -subj '/CN=Other CA' -days 30
q openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out plain.key
q openssl rsa -in plain.key -traditional -des3 -passout pass:secret -out user.key
q openssl req -new -key plain.key -subj '/CN=USER01' -out user.req
q openssl x509 -req -in user.req -CA ca.cer -CAkey ca.key -days 30 -out user.cer
head -c 10485760 /dev/urandom > order.bin

"$sign_verify" "$work/user.key" "$work/user.cer" "$work/ca.cer" secret order.bin
openssl x509 -in user.cer -pubkey -noout > user.pub
openssl dgst -sha256 -verify user.pub -signature order.bin.sig order.bin
status=0
"$sign_verify" "$work/user.key" "$work/user.cer" "$work/ca.cer" wrong order.bin 2>/dev/null || status=$?
[ "$status" = 2 ] || { echo "a wrong password gave exit status $status, not 2"; exit 1; }
status=0
"$sign_verify" "$work/user.key" "$work/user.cer" "$work/other.cer" secret order.bin 2>/dev/null || status=$?
[ "$status" = 3 ] || { echo "a foreign centre gave exit status $status, not 3"; exit 1; }

"$package_open" "$work/user.cer" "$work/user.key" secret order.bin
cmp order.bin order.bin.opened
openssl smime -decrypt -binary -inform DER -in order.bin.p7 -recip user.cer -inkey plain.key \
  -out tool.bin
cmp order.bin tool.bin
echo "examples: signed, verified, packaged and opened 10 MiB"
