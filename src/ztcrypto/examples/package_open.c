/* Packages a file for the recipient's certificate (PKCS#7 enveloped data, DER) and opens the
 * package again with the recipient's private key.
 *
 *   package_open CERT-PATH KEY-PATH PASSWORD FILE
 *
 * writes FILE.p7 and FILE.opened, which equals FILE. Exit status: 0 done, 1 a failure, 2 a
 * wrong password. */
#define _POSIX_C_SOURCE 200809L /* fseeko, ftello */
#define _FILE_OFFSET_BITS 64
#include <stdio.h>
#include <string.h>
#include <ztcrypto.h>

#include "example_stream.h"

/* Runs Step (0 package, 1 open) from file In to file Out. */
static int step(int open, const char* in, const char* out, ZtCert* cert, ZtKey* key) {
    FILE* source = fopen(in, "rb");
    FILE* target = fopen(out, "wb");
    int rc = ZT_E_STREAM;
    if (source && target) {
        ZtStream s = file_stream(source), t = file_stream(target);
        rc = open ? DecryptStream(&s, &t, key, cert, ZT_FORMAT_DER)
                  : EncryptStream(&s, &t, cert, "AES-256-CBC", ZT_FORMAT_DER);
        if (rc != ZT_OK)
            report(open ? "DecryptStream" : "EncryptStream", rc);
    } else {
        perror(source ? out : in);
    }
    if (source)
        fclose(source);
    if (target && fclose(target) != 0 && rc == ZT_OK)
        rc = ZT_E_STREAM;
    return rc;
}

int main(int argc, char** argv) {
    ZtCert* cert = NULL;
    ZtKey* key = NULL;
    char package[4096], opened[4096];
    int status = 1, rc;
    if (argc != 5) {
        fprintf(stderr, "usage: %s CERT-PATH KEY-PATH PASSWORD FILE\n", argv[0]);
        return 1;
    }
    snprintf(package, sizeof package, "%s.p7", argv[4]);
    snprintf(opened, sizeof opened, "%s.opened", argv[4]);
    if ((rc = LoadCert(argv[1], ZT_FORMAT_PEM, &cert)) != ZT_OK) {
        report("LoadCert", rc);
        goto out;
    }
    if ((rc = LoadPrivateKey(argv[2], argv[3], ZT_FORMAT_PEM, &key)) != ZT_OK) {
        status = rc == ZT_E_WRONG_PASSWORD ? 2 : 1;
        report("LoadPrivateKey", rc);
        goto out;
    }
    if (step(0, argv[4], package, cert, key) != ZT_OK ||
        step(1, package, opened, cert, key) != ZT_OK)
        goto out;
    printf("%s: packaged in %s, opened in %s\n", argv[4], package, opened);
    status = 0;
out:
    FreeKey(key);
    FreeCert(cert);
    return status;
}
