/* A ztcrypto client as a developer writes one: signs a text with the customer's key and
 * verifies the signature with the public key of the customer's certificate. */
#include <stdio.h>
#include <string.h>
#include <ztcrypto.h>

static int Fail(const char* what) {
    char message[512] = "";
    int32_t size = (int32_t)sizeof message;
    if (ZtGetLastErrorMessage(message, &size) != ZT_OK)
        message[0] = '\0';
    fprintf(stderr, "%s failed: %s\n", what, message);
    return 1;
}

int main(int argc, char** argv) {
    static const char text[] = "payment order 42";
    const int32_t length = (int32_t)strlen(text);
    unsigned char signature[2048];
    int32_t signatureLength = (int32_t)sizeof signature;
    ZtKey* key = NULL;
    ZtKey* publicKey = NULL;
    ZtCert* cert = NULL;
    int valid = -1;
    if (argc != 4) {
        fprintf(stderr, "usage: %s KEY-FILE CERT-FILE PASSWORD\n", argv[0]);
        return 2;
    }
    if (LoadPrivateKey(argv[1], argv[3], ZT_FORMAT_PEM, &key) != ZT_OK)
        return Fail("LoadPrivateKey");
    if (LoadCert(argv[2], ZT_FORMAT_PEM, &cert) != ZT_OK)
        return Fail("LoadCert");
    if (GetPublicKey(cert, &publicKey) != ZT_OK)
        return Fail("GetPublicKey");
    if (SignData(key, "SHA256", text, length, signature, &signatureLength) != ZT_OK)
        return Fail("SignData");
    if (VerifySignature(publicKey, "SHA256", text, length, signature, signatureLength, &valid) !=
            ZT_OK ||
        valid != 1)
        return Fail("VerifySignature of the signature");
    signature[signatureLength / 2] ^= 1;
    if (VerifySignature(publicKey, "SHA256", text, length, signature, signatureLength, &valid) !=
            ZT_OK ||
        valid != 0)
        return Fail("VerifySignature of a damaged signature");
    FreeKey(publicKey);
    FreeKey(key);
    FreeCert(cert);
    printf("ztcrypto %d: signed and verified (%d bytes)\n", ZtGetVersion(), (int)signatureLength);
    return 0;
}
