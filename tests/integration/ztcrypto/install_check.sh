#!/bin/sh
# Installs the ztcrypto components (library, development files with the man pages and the
# examples) into a scratch prefix and builds a C program against them with pkg-config only, as
# a client would; the program runs against the installed soname.
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
for component in ztcrypto ztcrypto_dev; do
  cmake --install "$build" --component "$component" --prefix "$prefix" >/dev/null
done
pc=$(find "$prefix" -name ztcrypto.pc)
test -n "$pc" || { echo "ztcrypto.pc not installed"; exit 1; }
libdir=$(dirname "$(dirname "$pc")")
test -L "$libdir/libztcrypto.so" && test -e "$libdir/libztcrypto.so.1" || { echo "soname links missing"; exit 1; }
for page in ztcrypto ztcrypto_keys ztcrypto_certs ztcrypto_requests ztcrypto_cipher ztcrypto_errors; do
  zcat "$prefix/share/man/man3/$page.3.gz" | grep -q '^\.TH' || { echo "man page $page(3) missing"; exit 1; }
done
for example in sign_verify.c package_open.c example_stream.h; do
  test -f "$prefix/share/doc/libztcrypto-dev/examples/$example" || { echo "example $example missing"; exit 1; }
done
export PKG_CONFIG_PATH="$(dirname "$pc")"
cat > "$prefix/client.c" <<'SRC'
#include <stdio.h>
#include <ztcrypto.h>
int main(void) {
    int32_t count = -1;
    ZtName* name = NULL;
    if (CreateDistinguishedName(&name) != ZT_OK || GetDistinguishedNameEntryCount(name, &count) != ZT_OK) return 1;
    FreeDistinguishedName(name);
    printf("%d %d\n", ZtGetVersion(), count);
    return count == 0 ? 0 : 1;
}
SRC
cc -std=c99 -Wall -Werror $(pkg-config --cflags ztcrypto) "$prefix/client.c" -o "$prefix/client" $(pkg-config --libs ztcrypto)
objdump -p "$prefix/client" | grep -q 'NEEDED *libztcrypto.so.1' || { echo "client does not need the soname"; exit 1; }
LD_LIBRARY_PATH="$libdir" "$prefix/client"
