/* What version 1.1 promises a client: no success without the work, texts written at exactly
 * their capacity (run under ASan in the sanitizer build), the empty message, codes to act on,
 * cleanup like free(), and a count of live handles. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fixture.h"

/* ---- No success without the work: every format-taking call x {-1, 2, 7} ---------------- */

/* One call with a format: returns its result; the streams and the out handle show what it did. */
typedef int (*FormatCall)(int format, MemStream* source, MemStream* target, void** out);

static int load_key(int format, MemStream* source, MemStream* target, void** out) {
    return zt.LoadPrivateKey(path_of("user.key"), USER_PASSWORD, format, (ZtKey**)out);
}
static int load_cert(int format, MemStream* source, MemStream* target, void** out) {
    return zt.LoadCert(path_of("user.cer"), format, (ZtCert**)out);
}
static int load_cert_stream(int format, MemStream* source, MemStream* target, void** out) {
    return zt.LoadCertFromStream(&source->stream, format, (ZtCert**)out);
}
static int save_cert(int format, MemStream* source, MemStream* target, void** out) {
    return zt.SaveCertToStream(user_cert, &target->stream, format);
}
static int encrypt_stream(int format, MemStream* source, MemStream* target, void** out) {
    return zt.EncryptStream(&source->stream, &target->stream, user_cert, "", format);
}
static int decrypt_stream(int format, MemStream* source, MemStream* target, void** out) {
    return zt.DecryptStream(&source->stream, &target->stream, user_key, user_cert, format);
}

static void test_formats(void) {
    static const struct {
        const char* name;
        FormatCall call;
    } calls[] = {
        {"LoadPrivateKey", load_key},
        {"LoadCert", load_cert},
        {"LoadCertFromStream", load_cert_stream},
        {"SaveCertToStream", save_cert},
        {"EncryptStream", encrypt_stream},
        {"DecryptStream", decrypt_stream},
    };
    static const int formats[] = {-1, 2, 7};
    size_t pem_size = 0;
    unsigned char* pem = read_file(path_of("user.cer"), &pem_size);
    for (size_t c = 0; c < sizeof calls / sizeof calls[0]; c++) {
        for (size_t f = 0; f < 3; f++) {
            MemStream source, target;
            mem_init(&source, pem, pem_size);
            mem_init(&target, NULL, 0);
            void* out = (void*)&source;
            const int rc = calls[c].call(formats[f], &source, &target, &out);
            char what[128];
            snprintf(what, sizeof what, "%s with format %d: nothing done, ZT_E_INVALID_ARGUMENT",
                     calls[c].name, formats[f]);
            check_at(rc == ZT_E_INVALID_ARGUMENT && source.position == 0 && target.size == 0 &&
                         out == (void*)&source && contains(last_message(), "format"),
                     __FILE__, __LINE__, what);
            mem_free(&source);
            mem_free(&target);
        }
    }
    free(pem);
    /* DER where the call takes only PEM. */
    ZtKey* key = NULL;
    CHECK_RC(zt.LoadPrivateKey(path_of("user.key"), USER_PASSWORD, ZT_FORMAT_DER, &key),
             ZT_E_INVALID_ARGUMENT);
    CHECK(key == NULL);
}

/* ---- Texts at exactly their capacity -------------------------------------------------- */

/* A text call: Size in capacity, out length + 1 (GetDistinguishedNameEntry's value: length). */
typedef int (*TextCall)(char* buffer, int32_t* size);

static const ZtName* subject;
static int last_message_call(char* buffer, int32_t* size) {
    return zt.ZtGetLastErrorMessage(buffer, size);
}
static int entry_call(char* buffer, int32_t* size) {
    uint32_t code = 0;
    return zt.ZtGetLastErrorEntry(0, &code, buffer, size);
}
static int describe_call(char* buffer, int32_t* size) {
    uint32_t usize = (uint32_t)*size;
    const int rc = zt.DescribeOpenSSLError(buffer, &usize);
    *size = (int32_t)usize;
    return rc;
}
static int serial_call(char* buffer, int32_t* size) {
    return zt.GetCertSerialNumberHex(user_cert, buffer, size);
}
static int entry_ex_field_call(char* buffer, int32_t* size) {
    int32_t value = 0;
    return zt.GetDistinguishedNameEntryEx(subject, 0, buffer, size, NULL, &value);
}
static int entry_ex_value_call(char* buffer, int32_t* size) {
    int32_t field = 0;
    return zt.GetDistinguishedNameEntryEx(subject, 0, NULL, &field, buffer, size);
}
static int entry_field_call(char* buffer, int32_t* size) {
    int32_t value = 0;
    return zt.GetDistinguishedNameEntry(subject, 0, buffer, size, NULL, &value);
}
/* 1.0's value length counts no zero: its capacity is the reported length + 1. */
static int entry_value_call(char* buffer, int32_t* size) {
    int32_t field = 0, length = *size - 1;
    const int rc = zt.GetDistinguishedNameEntry(subject, 0, NULL, &field, buffer, &length);
    *size = length + 1;
    return rc;
}

static void test_capacities(void) {
    static const struct {
        const char* name;
        TextCall call;
    } calls[] = {
        {"ZtGetLastErrorMessage", last_message_call},
        {"ZtGetLastErrorEntry", entry_call},
        {"DescribeOpenSSLError", describe_call},
        {"GetCertSerialNumberHex", serial_call},
        {"GetDistinguishedNameEntryEx field", entry_ex_field_call},
        {"GetDistinguishedNameEntryEx value", entry_ex_value_call},
        {"GetDistinguishedNameEntry field", entry_field_call},
        {"GetDistinguishedNameEntry value", entry_value_call},
    };
    CHECK_OK(zt.GetCertSubject(user_cert, &subject));
    int32_t fieldSize = 0, valueSize = 0;
    CHECK_RC(zt.GetDistinguishedNameEntryEx(subject, 1, NULL, &fieldSize, NULL, &valueSize),
             ZT_E_INVALID_ARGUMENT);
    CHECK_RC(zt.GetDistinguishedNameEntry(subject, 1, NULL, &fieldSize, NULL, &valueSize),
             ZT_E_FAILURE);
    for (size_t c = 0; c < sizeof calls / sizeof calls[0]; c++) {
        /* An OpenSSL failure with entries stands in the record for the error calls. */
        ZtCert* cert = NULL;
        zt.LoadCert(path_of("user.der"), ZT_FORMAT_PEM, &cert);
        char what[128];
        int32_t size = 0;
        CHECK_OK(calls[c].call(NULL, &size));
        snprintf(what, sizeof what, "%s: a text of %d bytes", calls[c].name, (int)size);
        check_at(size > 1, __FILE__, __LINE__, what);
        /* Exactly the capacity, in a block of its own: one byte more would be a heap overflow. */
        char* exact = malloc((size_t)size);
        int32_t in = size;
        snprintf(what, sizeof what, "%s at exactly its capacity", calls[c].name);
        check_at(
            calls[c].call(exact, &in) == ZT_OK && in == size && strlen(exact) == (size_t)size - 1,
            __FILE__, __LINE__, what);
        free(exact);
        /* One byte less: too small, untouched. */
        char* shorter = malloc((size_t)size);
        memset(shorter, 'x', (size_t)size);
        in = size - 1;
        snprintf(what, sizeof what, "%s one byte short", calls[c].name);
        check_at(calls[c].call(shorter, &in) == ZT_E_BUFFER_TOO_SMALL && in == size &&
                     shorter[0] == 'x' && shorter[size - 2] == 'x',
                 __FILE__, __LINE__, what);
        free(shorter);
    }
}

/* ---- The empty message: NULL with length 0 ----------------------------------------------- */

static void test_empty_message(void) {
    unsigned char signature[128], pieces[128];
    int32_t length = sizeof signature;
    CHECK_OK(zt.SignData(user_key, "SHA256", NULL, 0, signature, &length));
    CHECK(length == 128);
    write_file(path_of("empty.sig"), signature, (size_t)length);
    write_file(path_of("empty.bin"), "", 0);
    CHECK(run("openssl dgst -sha256 -verify user.pub -signature empty.sig empty.bin "
              ">/dev/null") == 0);
    int valid = -1;
    CHECK_OK(zt.VerifySignature(user_key, "SHA256", NULL, 0, signature, length, &valid));
    CHECK(valid == 1);
    /* The same piece by piece. */
    ZtDigestContext ctx = ZT_DIGEST_CONTEXT_INIT;
    int32_t size = 0, plength = sizeof pieces;
    CHECK_OK(zt.InitSignDataEx(user_key, "SHA256", &size, &ctx));
    CHECK_OK(zt.SignDataEx(&ctx, NULL, 0));
    CHECK_OK(zt.DoneSignDataEx(&ctx, user_key, &plength, pieces));
    CHECK(plength == length && memcmp(pieces, signature, 128) == 0);
    CHECK_OK(zt.InitVerifySignEx("SHA256", &ctx));
    CHECK_OK(zt.UpdateVerifySignEx(&ctx, 0, NULL, 0));
    CHECK_OK(zt.DoneVerifySignEx(&ctx, user_key, signature, length, &valid));
    CHECK(valid == 1);
    /* The size query of 1.0 (no data, no buffer) still reports the size. */
    length = 0;
    CHECK_OK(zt.SignData(user_key, "", NULL, 0, NULL, &length));
    CHECK(length == 128);
    CHECK_RC(zt.SignData(user_key, "", NULL, 5, signature, &length), ZT_E_INVALID_ARGUMENT);
}

/* ---- Codes a program can act on ------------------------------------------------------------ */

/* LoadPrivateKey of a file made by Command (in the work folder) with Password. */
static void expect_key(const char* command, const char* file, const char* password, int rc,
                       const char* message) {
    if (command)
        CHECK(run("%s", command) == 0);
    ZtKey* key = NULL;
    char what[256];
    snprintf(what, sizeof what, "LoadPrivateKey(%s) gives %d with \"%s\"", file, rc, message);
    const int got = zt.LoadPrivateKey(path_of(file), password, ZT_FORMAT_PEM, &key);
    check_at(got == rc && key == NULL && strcmp(last_message(), message) == 0 &&
                 strcmp(last_description(), message) == 0,
             __FILE__, __LINE__, what);
    if (got != rc)
        fprintf(stderr, "  got %d: %s\n", got, last_message());
}

static void test_codes(void) {
    expect_key(NULL, "user.key", "неверный", ZT_E_WRONG_PASSWORD,
               "Указан неверный пароль для секретного ключа.");
    /* A certificate given as a key, an empty file, a file cut short. */
    expect_key(NULL, "user.cer", USER_PASSWORD, ZT_E_DAMAGED, "Нарушена структура. Нет заголовка.");
    expect_key(": > empty.key", "empty.key", USER_PASSWORD, ZT_E_DAMAGED,
               "Нарушена структура. Нет заголовка.");
    expect_key("head -c 400 user.key > cut.key", "cut.key", USER_PASSWORD, ZT_E_DAMAGED,
               "Нарушена структура.");
    /* One byte of the private exponent changed, the file encrypted again: it decrypts and
     * decodes, and only the check of its numbers finds it. */
    expect_key(
        "openssl rsa -in user_plain.key -traditional -outform DER -out plain.der "
        "2>/dev/null && cp plain.der damaged.der && "
        "b=$(od -An -tu1 -j200 -N1 plain.der | tr -d ' ') && "
        "if [ \"$b\" = 85 ]; then v='\\126'; else v='\\125'; fi && "
        "printf \"$v\" | dd of=damaged.der bs=1 seek=200 conv=notrunc 2>/dev/null && "
        "! cmp -s plain.der damaged.der && "
        "openssl rsa -inform DER -in damaged.der -traditional -des3 -passout file:pw1251 "
        "-out damaged.key 2>/dev/null",
        "damaged.key", USER_PASSWORD, ZT_E_DAMAGED, "Нарушена структура.");
    ZtKey* key = NULL;
    CHECK_RC(zt.LoadPrivateKey("kreda:Nobody", "", ZT_FORMAT_PEM, &key), ZT_E_FILE_NOT_FOUND);
    ZtCert* cert = NULL;
    CHECK_RC(zt.LoadCert("kreda:Nobody", ZT_FORMAT_PEM, &cert), ZT_E_FILE_NOT_FOUND);
    CHECK_RC(zt.LoadCert(path_of("user.key"), ZT_FORMAT_PEM, &cert), ZT_E_DAMAGED);
    CHECK(contains(last_description(), "При чтении сертификата"));
    /* A forgery: the centre's name, another key's signature. */
    ZtCert* fake = NULL;
    CHECK_OK(zt.LoadCert(path_of("fake_ca.cer"), ZT_FORMAT_PEM, &fake));
    CHECK_RC(zt.VerifyCert(user_cert, fake), ZT_E_VERIFY_CERT);
    CHECK(zt.ZtGetLastErrorCode() == ZT_VERIFY_BAD_SIGNATURE);
    CHECK(contains(last_description(), "При проверке подлинности сертификата"));
    zt.FreeCert(fake);
    /* Names: an unknown field is named, a value that is not UTF-8 is an encoding failure. */
    ZtName* name = NULL;
    CHECK_OK(zt.CreateDistinguishedName(&name));
    CHECK_RC(zt.AddDistinguishedNameEntry(name, "commonNme", "USER01"), ZT_E_INVALID_ARGUMENT);
    CHECK(contains(last_message(), "\"commonNme\""));
    CHECK_RC(zt.AddDistinguishedNameEntry(name, "CN", "\xC8\xE2\xE0\xED"), ZT_E_ENCODING);
    int32_t count = -1;
    CHECK_OK(zt.GetDistinguishedNameEntryCount(name, &count));
    CHECK(count == 0);
    zt.FreeDistinguishedName(name);
    /* Every code has an English description; an unknown one says so. */
    for (int code = ZT_E_DAMAGED; code <= ZT_OK; code++) {
        const char* text = zt.ZtGetErrorDescription(code);
        char what[64];
        snprintf(what, sizeof what, "a description of code %d", code);
        check_at(text && *text && strcmp(text, "unknown result code") != 0, __FILE__, __LINE__,
                 what);
    }
    CHECK(strcmp(zt.ZtGetErrorDescription(-99), "unknown result code") == 0);
    CHECK(strcmp(zt.ZtGetErrorDescription(ZT_E_WRONG_PASSWORD),
                 "wrong password for the private key") == 0);
}

/* ---- Serial numbers of any size ----------------------------------------------------------- */

static void test_serials(void) {
    /* A current openssl CA gives random 159-bit serials. */
    CHECK(run("openssl x509 -req -in user.req -CA ca.cer -CAkey ca.key -days 30 -out random.cer "
              "2>/dev/null && openssl x509 -in random.cer -noout -serial > random.serial") == 0);
    size_t size = 0;
    char* expected = (char*)read_file(path_of("random.serial"), &size);
    expected[size - 1] = '\0'; /* "serial=HEX\n" */
    ZtCert* cert = NULL;
    CHECK_OK(zt.LoadCert(path_of("random.cer"), ZT_FORMAT_PEM, &cert));
    int32_t serial = 0;
    CHECK_RC(zt.GetCertSerialNumber(cert, &serial), ZT_E_CRYPTO);
    char hex[64];
    int32_t length = sizeof hex;
    CHECK_OK(zt.GetCertSerialNumberHex(cert, hex, &length));
    const char* tool = expected + strlen("serial=");
    while (*tool == '0' && tool[1]) tool++;
    CHECK(strcmp(hex, tool) == 0 && length == (int32_t)strlen(hex) + 1);
    zt.FreeCert(cert);
    free(expected);
    const struct {
        const char* file;
        const char* hex;
    } known[] = {{"user.cer", "4D"}, {"big_serial.cer", "112233445566"}};
    for (int i = 0; i < 2; i++) {
        CHECK_OK(zt.LoadCert(path_of(known[i].file), ZT_FORMAT_PEM, &cert));
        length = sizeof hex;
        CHECK_OK(zt.GetCertSerialNumberHex(cert, hex, &length));
        CHECK(strcmp(hex, known[i].hex) == 0);
        zt.FreeCert(cert);
    }
}

/* ---- Ciphers: a tag cannot be had, and lengths are checked ------------------------------ */

static void test_ciphers(void) {
    unsigned char key[32] = {1}, iv[16] = {2};
    ZtCipherContext* ctx = NULL;
    const char* aead[] = {"AES-128-GCM", "AES-256-CCM", "ChaCha20-Poly1305", "AES-128-OCB"};
    for (int i = 0; i < 4; i++) {
        char what[96];
        snprintf(what, sizeof what, "InitCipher refuses %s", aead[i]);
        check_at(zt.InitCipher(aead[i], key, iv, 1, &ctx) == ZT_E_INVALID_ARGUMENT && !ctx,
                 __FILE__, __LINE__, what);
        check_at(zt.InitCipherEx(aead[i], key, 16, iv, 12, 1, &ctx) == ZT_E_INVALID_ARGUMENT,
                 __FILE__, __LINE__, what);
    }
    /* A 16-byte key given to AES-256 is refused, never read past. */
    unsigned char* short_key = malloc(16);
    memset(short_key, 3, 16);
    CHECK_RC(zt.InitCipherEx("AES-256-CBC", short_key, 16, iv, 16, 1, &ctx), ZT_E_INVALID_ARGUMENT);
    CHECK(contains(last_message(), "keyLength"));
    CHECK_RC(zt.InitCipherEx("AES-256-CBC", key, 32, iv, 8, 1, &ctx), ZT_E_INVALID_ARGUMENT);
    CHECK(contains(last_message(), "ivLength"));
    CHECK_RC(zt.InitCipherEx("AES-128-ECB", short_key, 16, NULL, 0, 1, &ctx), ZT_OK);
    zt.DoneCipher(ctx);
    free(short_key);
    /* InitCipherEx and InitCipher give the same cipher text. */
    unsigned char a[64], b[64];
    int32_t alen = sizeof a, blen = sizeof b;
    ZtCipherContext *one = NULL, *two = NULL;
    CHECK_OK(zt.InitCipherEx("", key, 24, iv, 8, 1, &one));
    CHECK_OK(zt.InitCipher("", key, iv, 1, &two));
    CHECK_OK(zt.CipherData(one, "ten bytes!", 10, 1, a, &alen));
    CHECK_OK(zt.CipherData(two, "ten bytes!", 10, 1, b, &blen));
    CHECK(alen == 16 && blen == 16 && memcmp(a, b, 16) == 0);
    zt.DoneCipher(one);
    zt.DoneCipher(two);
}

/* ---- Cleanup like free(), abandoned runs, live handles ------------------------------------ */

static void test_cleanup(void) {
    ZtKey* key = NULL;
    zt.LoadPrivateKey("kreda:Nobody", "", ZT_FORMAT_PEM, &key);
    const int before = zt.ZtGetLiveHandleCount();
    CHECK_OK(zt.FreeKey(NULL));
    CHECK_OK(zt.FreeCert(NULL));
    CHECK_OK(zt.FreeCertRequest(NULL));
    CHECK_OK(zt.FreeDistinguishedName(NULL));
    CHECK_OK(zt.DoneCipher(NULL));
    /* The real failure survives the cleanup. */
    CHECK(zt.ZtGetLastError() == ZT_E_FILE_NOT_FOUND && contains(last_message(), "kreda:Nobody"));

    /* Handles made and freed leave the count where it was; an abandoned run counts until
     * it is aborted. */
    ZtCert* cert = NULL;
    ZtName* name = NULL;
    const ZtName* borrowed = NULL;
    CHECK_OK(zt.LoadCert(path_of("user.cer"), ZT_FORMAT_PEM, &cert));
    CHECK_OK(zt.GetCertSubject(cert, &borrowed));
    CHECK_OK(zt.CreateDistinguishedName(&name));
    CHECK(zt.ZtGetLiveHandleCount() == before + 2);
    ZtDigestContext sign = ZT_DIGEST_CONTEXT_INIT, verify = ZT_DIGEST_CONTEXT_INIT;
    int32_t size = 0;
    CHECK_OK(zt.InitSignDataEx(user_key, "", &size, &sign));
    CHECK_OK(zt.SignDataEx(&sign, "abc", 3));
    CHECK_OK(zt.InitVerifySignEx("", &verify));
    CHECK(zt.ZtGetLiveHandleCount() == before + 4);
    CHECK_OK(zt.AbortDigestContext(&sign));
    CHECK_OK(zt.AbortDigestContext(&verify));
    CHECK(sign.state == NULL && verify.state == NULL);
    CHECK_RC(zt.SignDataEx(&sign, "abc", 3), ZT_E_INVALID_HANDLE);
    CHECK_OK(zt.AbortDigestContext(&sign)); /* nothing to abort */
    CHECK_RC(zt.AbortDigestContext(NULL), ZT_E_INVALID_ARGUMENT);
    zt.FreeCert(cert);
    zt.FreeDistinguishedName(name);
    CHECK(zt.ZtGetLiveHandleCount() == before);
}

void test_version_1_1(void) {
    test_formats();
    test_capacities();
    test_empty_message();
    test_codes();
    test_serials();
    test_ciphers();
    test_cleanup();
}
