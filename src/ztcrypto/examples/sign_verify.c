/* Signs a file piece by piece with the customer's key and verifies the signature with the
 * public key of the customer's certificate, checked against the certification centre.
 *
 *   sign_verify KEY-PATH CERT-PATH CA-CERT-PATH PASSWORD FILE
 *
 * writes FILE.sig. Key paths follow the library's rules (a file name, "kreda:" + a name on the
 * key disks, or a login). Exit status: 0 verified, 1 a failure, 2 a wrong password (ask again),
 * 3 the certificate is not to be trusted. */
#define _POSIX_C_SOURCE 200809L /* fseeko, ftello */
#define _FILE_OFFSET_BITS 64
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <ztcrypto.h>

#include "example_stream.h"

enum { PIECE = 64 * 1024 };

/* Feeds the file to a signing (sign != 0) or verification run. */
static int feed(FILE* f, ZtDigestContext* run, int sign) {
    static unsigned char piece[PIECE];
    size_t n;
    rewind(f);
    while ((n = fread(piece, 1, sizeof piece, f)) > 0) {
        int rc = sign ? SignDataEx(run, piece, (int32_t)n)
                      : UpdateVerifySignEx(run, 0, piece, (int32_t)n);
        if (rc != ZT_OK)
            return rc;
    }
    return ferror(f) ? ZT_E_STREAM : ZT_OK;
}

int main(int argc, char** argv) {
    ZtKey *key = NULL, *publicKey = NULL;
    ZtCert *cert = NULL, *centre = NULL;
    ZtDigestContext run = ZT_DIGEST_CONTEXT_INIT;
    unsigned char* signature = NULL;
    int32_t size = 0, length = 0;
    int valid = 0, status = 1, rc;
    char sigPath[4096];
    FILE *data = NULL, *out = NULL;
    if (argc != 6) {
        fprintf(stderr, "usage: %s KEY-PATH CERT-PATH CA-CERT-PATH PASSWORD FILE\n", argv[0]);
        return 1;
    }
    if ((rc = LoadPrivateKey(argv[1], argv[4], ZT_FORMAT_PEM, &key)) != ZT_OK) {
        status = rc == ZT_E_WRONG_PASSWORD ? 2 : 1;
        report("LoadPrivateKey", rc);
        goto out;
    }
    if ((rc = LoadCert(argv[2], ZT_FORMAT_PEM, &cert)) != ZT_OK ||
        (rc = LoadCert(argv[3], ZT_FORMAT_PEM, &centre)) != ZT_OK) {
        report("LoadCert", rc);
        goto out;
    }
    if ((data = fopen(argv[5], "rb")) == NULL) {
        perror(argv[5]);
        goto out;
    }
    /* Sign piece by piece: the file is never held in memory as a whole. */
    if ((rc = InitSignDataEx(key, "SHA256", &size, &run)) != ZT_OK) {
        report("InitSignDataEx", rc);
        goto out;
    }
    signature = malloc((size_t)size);
    length = size;
    if ((rc = feed(data, &run, 1)) != ZT_OK) {
        report("SignDataEx", rc);
        goto out;
    }
    if ((rc = DoneSignDataEx(&run, key, &length, signature)) != ZT_OK) {
        report("DoneSignDataEx", rc);
        goto out;
    }
    snprintf(sigPath, sizeof sigPath, "%s.sig", argv[5]);
    if ((out = fopen(sigPath, "wb")) == NULL ||
        fwrite(signature, 1, (size_t)length, out) != (size_t)length) {
        perror(sigPath);
        goto out;
    }
    /* Verify with the certificate's key, once the centre vouches for the certificate. */
    if ((rc = GetTrustedPublicKey(cert, centre, &publicKey)) != ZT_OK) {
        status = rc == ZT_E_VERIFY_CERT ? 3 : 1;
        report("GetTrustedPublicKey", rc);
        goto out;
    }
    if ((rc = InitVerifySignEx("SHA256", &run)) != ZT_OK || (rc = feed(data, &run, 0)) != ZT_OK ||
        (rc = DoneVerifySignEx(&run, publicKey, signature, length, &valid)) != ZT_OK) {
        report("verification", rc);
        goto out;
    }
    printf("%s: %d-byte signature in %s, %s\n", argv[5], (int)length, sigPath,
           valid ? "verified" : "DOES NOT VERIFY");
    status = valid ? 0 : 1;
out:
    /* Cleanup like free(): NULL handles are fine, and the record keeps the real failure. */
    AbortDigestContext(&run);
    FreeKey(publicKey);
    FreeKey(key);
    FreeCert(cert);
    FreeCert(centre);
    free(signature);
    if (data)
        fclose(data);
    if (out && fclose(out) != 0)
        status = 1;
    if (ZtGetLiveHandleCount() != 0) {
        fprintf(stderr, "handles left: %d\n", ZtGetLiveHandleCount());
        status = 1;
    }
    return status;
}
