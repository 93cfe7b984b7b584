#include <cstring>
#include <utility>

#include <openssl/asn1err.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/pemerr.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509err.h>

#include "core/CryptoErrors.h"
#include "core/Messages.h"
#include "openssl/OpenSSLCryptoFunc.h"
#include "openssl/OpenSSLFuncCommon.h"
#include "openssl/OpenSSLStreamBIO.h"

namespace brelo {

using detail::CheckResult;

namespace {

int SslPasswordCallback(char* buffer, int size, int, void* userData) {
    const auto* password = static_cast<const SecureString*>(userData);
    // A password longer than OpenSSL's buffer is refused, never cut: a cut one could open a key
    // made under its first part.
    if (password == nullptr || size <= 0 || password->size() > static_cast<std::size_t>(size)) {
        return -1;
    }
    const int n = static_cast<int>(password->size());
    std::memcpy(buffer, password->data(), static_cast<std::size_t>(n));
    return n;
}

/// PEM block fields that OpenSSL allocated; the data may be a decrypted key, so it is wiped.
struct TPemBlock {
    char* Name = nullptr;
    char* Header = nullptr;
    unsigned char* Data = nullptr;
    long Length = 0;
    ~TPemBlock() { Reset(); }
    void Reset() {
        OPENSSL_free(Name);
        OPENSSL_free(Header);
        if (Data != nullptr) {
            OPENSSL_clear_free(Data, static_cast<std::size_t>(Length));
        }
        Name = Header = nullptr;
        Data = nullptr;
        Length = 0;
    }
};

bool IsPrivateKeyName(const char* name) {
    static constexpr std::string_view Suffix = "PRIVATE KEY";
    const std::string_view text(name);
    return text.size() >= Suffix.size() && text.substr(text.size() - Suffix.size()) == Suffix;
}

// The first PEM block whose name ends with "PRIVATE KEY", as PEM_read_bio finds it; false
// with OpenSSL's error (no start line, bad base64, bad end line) queued.
bool ReadPrivateKeyBlock(BIO* bio, TPemBlock& block) {
    for (;;) {
        block.Reset();
        if (PEM_read_bio(bio, &block.Name, &block.Header, &block.Data, &block.Length) == 0) {
            return false;
        }
        if (IsPrivateKeyName(block.Name)) {
            return true;
        }
    }
}

EVP_PKEY* DecodePkcs8(const unsigned char* data, long length, const SecureString* password,
                      bool& decrypted) {
    const unsigned char* p = data;
    if (password == nullptr) {
        Pkcs8InfoPtr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length));
        return info ? EVP_PKCS82PKEY(info.get()) : nullptr;
    }
    X509SigPtr sealed(d2i_X509_SIG(nullptr, &p, length));
    if (!sealed) {
        return nullptr;
    }
    decrypted = true;
    Pkcs8InfoPtr info(
        PKCS8_decrypt(sealed.get(), password->c_str(), static_cast<int>(password->size())));
    return info ? EVP_PKCS82PKEY(info.get()) : nullptr;
}

EVP_PKEY* DecodeTraditional(const char* name, const unsigned char* data, long length) {
    const std::string_view text(name);
    const std::string_view algorithm = text.substr(0, text.size() - std::strlen(" PRIVATE KEY"));
    const unsigned char* p = data;
    int type = EVP_PKEY_NONE;
    if (const EVP_PKEY_ASN1_METHOD* method =
            EVP_PKEY_asn1_find_str(nullptr, algorithm.data(), static_cast<int>(algorithm.size()))) {
        EVP_PKEY_asn1_get0_info(&type, nullptr, nullptr, nullptr, nullptr, method);
    }
    return type != EVP_PKEY_NONE ? d2i_PrivateKey(type, nullptr, &p, length)
                                 : d2i_AutoPrivateKey(nullptr, &p, length);
}

// Decrypted tells whether a pass phrase was applied to the data on the way.
EVP_PKEY* DecodeKeyBlock(const TPemBlock& block, const SecureString& password, bool& decrypted) {
    const std::string_view name(block.Name);
    if (name == "ENCRYPTED PRIVATE KEY") {
        return DecodePkcs8(block.Data, block.Length, &password, decrypted);
    }
    if (name == "PRIVATE KEY") {
        return DecodePkcs8(block.Data, block.Length, nullptr, decrypted);
    }
    return DecodeTraditional(block.Name, block.Data, block.Length);
}

// With the right password a damaged key file still decrypts to the start of an RSA key's DER
// (its SEQUENCE header with a length that fits, or its version 0 and the modulus tag); a wrong
// password gives such bytes about once in 2^28 tries.
bool LooksLikeKeyDer(const unsigned char* data, std::size_t size) {
    if (size >= 4 && data[0] == 0x30 && data[1] == 0x82) {
        const std::size_t total = 4 + (static_cast<std::size_t>(data[2]) << 8 | data[3]);
        if (total <= size && size - total <= EVP_MAX_BLOCK_LENGTH) {
            return true;
        }
    }
    return size >= 8 && data[4] == 0x02 && data[5] == 0x01 && data[6] == 0x00 && data[7] == 0x02;
}

// Decrypts Sealed as PEM_do_header does, but without looking at the padding, and tells
// whether the password was right for bytes that failed to decrypt or decode.
bool SealedKeyLooksDamaged(const EVP_CIPHER_INFO& cipher, const SecureString& sealed,
                           const SecureString& password) {
    const int blockSize = EVP_CIPHER_get_block_size(cipher.cipher);
    if (blockSize <= 0) {
        return false;
    }
    if (sealed.empty() || sealed.size() % static_cast<std::size_t>(blockSize) != 0) {
        return true;  // cut short or lengthened: no password makes such a file
    }
    unsigned char key[EVP_MAX_KEY_LENGTH];
    const int keyLength = EVP_BytesToKey(cipher.cipher, EVP_md5(), cipher.iv,
                                         reinterpret_cast<const unsigned char*>(password.data()),
                                         static_cast<int>(password.size()), 1, key, nullptr);
    SecureString plain(sealed.size() + EVP_MAX_BLOCK_LENGTH, '\0');
    int length = 0;
    EvpCipherCtxPtr context(EVP_CIPHER_CTX_new());
    const bool ok =
        keyLength > 0 && context != nullptr &&
        EVP_DecryptInit_ex(context.get(), cipher.cipher, nullptr, key, cipher.iv) == 1 &&
        EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1 &&
        EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                          reinterpret_cast<const unsigned char*>(sealed.data()),
                          static_cast<int>(sealed.size())) == 1;
    OPENSSL_cleanse(key, sizeof key);
    return ok && LooksLikeKeyDer(reinterpret_cast<const unsigned char*>(plain.data()),
                                 static_cast<std::size_t>(length));
}

[[noreturn]] void RaiseDamagedKey() {
    ClearOpenSSLErrors();
    throw EZTCryptoError(OpenSSLText(TOpenSSLTextId::BadStruct), 40);
}

// Reads and decrypts like PEM_read_bio_PrivateKey, but step by step, so that each condition
// keeps OpenSSL's own PEM error (OpenSSL 3's decoder would report all of them as one).
EvpPKeyPtr ReadKey(BIO* bio, const SecureString& password) {
    TPemBlock block;
    if (!ReadPrivateKeyBlock(bio, block)) {
        if (ERR_peek_error() == 0) {
            // OpenSSL 3 gives up on some damaged blocks without saying why; a damaged
            // structure is what it is.
            ERR_raise_data(ERR_LIB_PEM, PEM_R_BAD_BASE64_DECODE, "PEM block does not decode");
        }
        CheckOpenSSLError();
    }
    EVP_CIPHER_INFO cipher{};
    CheckResult(PEM_get_EVP_CIPHER_INFO(block.Header, &cipher) != 0, {}, "PEM_get_EVP_CIPHER_INFO");
    bool decrypted = cipher.cipher != nullptr;
    // PEM_do_header decrypts in place; the sealed bytes tell a damaged file from a wrong password.
    SecureString sealed;
    if (decrypted && block.Length > 0) {
        sealed.assign(reinterpret_cast<const char*>(block.Data),
                      static_cast<std::size_t>(block.Length));
    }
    if (PEM_do_header(&cipher, block.Data, &block.Length, SslPasswordCallback,
                      const_cast<SecureString*>(&password)) == 0) {
        if (decrypted && KeyErrorCode(ERR_peek_last_error()) == 39 &&
            SealedKeyLooksDamaged(cipher, sealed, password)) {
            RaiseDamagedKey();
        }
        CheckResult(false, {}, "PEM_do_header");
    }
    ERR_set_mark();
    EvpPKeyPtr key(DecodeKeyBlock(block, password, decrypted));
    if (key) {
        ERR_pop_to_mark();  // decoders that were tried first leave their complaints behind
        return key;
    }
    if (!decrypted) {
        ERR_clear_last_mark();
        ERR_raise(ERR_LIB_PEM, ERR_R_ASN1_LIB);
    } else if (KeyErrorCode(ERR_peek_last_error()) == 39) {
        ERR_clear_last_mark();  // the decryption itself reported the wrong password
    } else if (cipher.cipher != nullptr &&
               LooksLikeKeyDer(block.Data, static_cast<std::size_t>(block.Length))) {
        // Decrypted by its PEM header (a PKCS#8 block is still sealed here) to a key's start.
        ERR_clear_last_mark();
        RaiseDamagedKey();
    } else {
        // The padding happened to fit under a wrong password: the decrypted bytes are noise.
        ERR_pop_to_mark();
        ERR_raise_data(ERR_LIB_ASN1, ASN1_R_DECODE_ERROR, "decrypted key data does not decode");
    }
    CheckOpenSSLError();
    return key;
}

}  // namespace

EvpPKeyPtr SslReadPrivateKey(TStream& stream, const SecureString& password) {
    InitOpenSSL();
    ClearOpenSSLErrors();
    SecureString bytes;
    {
        std::string all = stream.ReadAll();
        bytes.assign(all.data(), all.size());
        WipeString(all);
    }
    bytes += "\r\n";  // a last line without its line end still reads
    try {
        BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
        CheckResult(bio != nullptr, {}, "BIO_new_mem_buf");
        return ReadKey(bio.get(), password);
    } catch (const EOpenSSLError& e) {
        const std::string text = OpenSSLErrorText(e);
        throw EZTCryptoError(text, e.ErrorCount() > 0 ? LastKeyErrorCode() : 42);
    }
}

void SslWritePrivateKey(EVP_PKEY* key, TStream& stream, const SecureString& password) {
    Assert(key != nullptr, "SslWritePrivateKey: no key");
    InitOpenSSL();
    ClearOpenSSLErrors();
    BioPtr bio = NewStreamBIO(stream);
    auto* phrase = reinterpret_cast<unsigned char*>(const_cast<char*>(password.c_str()));
    const int ok =
        PEM_write_bio_PrivateKey_traditional(bio.get(), key, EVP_des_ede3_cbc(), phrase,
                                             static_cast<int>(password.size()), nullptr, nullptr);
    CheckResult(ok != 0, {}, "PEM_write_bio_PrivateKey");
}

void SslFreeKey(EVP_PKEY* key) {
    EvpPKeyPtr owned(key);
}

int SslKeySize(EVP_PKEY* key) {
    Assert(key != nullptr, "SslKeySize: no key");
    return EVP_PKEY_get_size(key);
}

namespace {
struct TKeyGenProgress {
    TSslKeyGenCallback Callback;
    void* Argument;
};

int KeyGenProgress(EVP_PKEY_CTX* context) {
    auto* progress = static_cast<TKeyGenProgress*>(EVP_PKEY_CTX_get_app_data(context));
    progress->Callback(EVP_PKEY_CTX_get_keygen_info(context, 0),
                       EVP_PKEY_CTX_get_keygen_info(context, 1), progress->Argument);
    return 1;
}
}  // namespace

EvpPKeyPtr SslGenerateRSAKey(int bits, TSslKeyGenCallback callback, void* argument) {
    InitOpenSSL();
    ClearOpenSSLErrors();
    EvpPKeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    CheckResult(context != nullptr, {}, "EVP_PKEY_CTX_new");
    CheckResult(EVP_PKEY_keygen_init(context.get()) > 0, {}, "EVP_PKEY_keygen_init");
    CheckResult(EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), bits) > 0, {}, "RSA key size");
    TKeyGenProgress progress{callback, argument};
    if (callback != nullptr) {
        EVP_PKEY_CTX_set_app_data(context.get(), &progress);
        EVP_PKEY_CTX_set_cb(context.get(), KeyGenProgress);
    }
    EVP_PKEY* raw = nullptr;
    const int ok = EVP_PKEY_generate(context.get(), &raw);
    EvpPKeyPtr key(raw);
    CheckResult(ok > 0 && key != nullptr, {}, "RSA key generation");
    return key;
}

bool SslKeyMatchesCert(X509* cert, EVP_PKEY* key) {
    Assert(cert != nullptr && key != nullptr, "SslKeyMatchesCert: no certificate or key");
    ClearOpenSSLErrors();
    const bool matches = X509_check_private_key(cert, key) != 0;
    static const std::string Marker = "Key And Cert mismatch";
    try {
        CheckOpenSSLError(Marker);
    } catch (const EOpenSSLError& e) {
        if (e.Message().find(Marker) != std::string::npos) {
            throw EZTCryptoError(GetMessageText("CertAndKeyMismatch"), 44);
        }
        throw;
    }
    return matches;
}

namespace {

using BnCtxPtr = std::unique_ptr<BN_CTX, TOpenSSLDeleter<BN_CTX_free>>;
/// A number of a private key or one made from it: wiped when freed.
using SecretNumberPtr = std::unique_ptr<BIGNUM, TOpenSSLDeleter<BN_clear_free>>;

/// The key's numbers as OpenSSL exports them, wiped when freed.
struct TKeyData {
    OSSL_PARAM* Params = nullptr;
    ~TKeyData() {
        for (OSSL_PARAM* p = Params; p != nullptr && p->key != nullptr; ++p)
            OPENSSL_cleanse(p->data, p->data_size);
        OSSL_PARAM_free(Params);
    }
};

/// The RSA key's numbers, or none when it lacks one (a key without its factors, or with more
/// than two of them).
struct TRsaNumbers {
    SecretNumberPtr N, E, D, P, Q, DP, DQ, QInv;

    bool Read(EVP_PKEY* key) {
        // One export of the whole key: asking for each number apart costs six times as much.
        TKeyData data;
        if (EVP_PKEY_todata(key, EVP_PKEY_KEYPAIR, &data.Params) != 1)
            return false;
        const std::pair<const char*, SecretNumberPtr*> parts[] = {
            {OSSL_PKEY_PARAM_RSA_N, &N},          {OSSL_PKEY_PARAM_RSA_E, &E},
            {OSSL_PKEY_PARAM_RSA_D, &D},          {OSSL_PKEY_PARAM_RSA_FACTOR1, &P},
            {OSSL_PKEY_PARAM_RSA_FACTOR2, &Q},    {OSSL_PKEY_PARAM_RSA_EXPONENT1, &DP},
            {OSSL_PKEY_PARAM_RSA_EXPONENT2, &DQ}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &QInv},
        };
        for (const auto& [name, number] : parts) {
            BIGNUM* read = nullptr;
            const OSSL_PARAM* found = OSSL_PARAM_locate_const(data.Params, name);
            if (found == nullptr || OSSL_PARAM_get_BN(found, &read) != 1)
                return false;
            number->reset(read);
        }
        return OSSL_PARAM_locate_const(data.Params, OSSL_PKEY_PARAM_RSA_FACTOR3) == nullptr;
    }
};

SecretNumberPtr NewNumber() {
    SecretNumberPtr n(BN_secure_new());
    CheckResult(n != nullptr, {}, "BN_new");
    return n;
}

/// Every relation between the numbers of a two-prime RSA key that damage to any of them
/// breaks: n = p*q; dP = d mod (p-1) and dQ = d mod (q-1); e*dP = 1 mod (p-1) and
/// e*dQ = 1 mod (q-1), which together say d*e = 1 mod lambda(n) = lcm(p-1, q-1); qInv*q = 1
/// mod p; every number in its range. Primality is not tested (docs/openssl.md).
bool RsaRelationsHold(const TRsaNumbers& k) {
    BnCtxPtr ctx(BN_CTX_secure_new());
    CheckResult(ctx != nullptr, {}, "BN_CTX_new");
    const BIGNUM* one = BN_value_one();
    // Factors above 2, e odd above 1, d below n, the coefficient in 1 .. p-1.
    if (BN_cmp(k.P.get(), one) <= 0 || BN_cmp(k.Q.get(), one) <= 0 || BN_cmp(k.E.get(), one) <= 0 ||
        !BN_is_odd(k.E.get()) || BN_is_zero(k.D.get()) || BN_is_negative(k.D.get()) ||
        BN_cmp(k.D.get(), k.N.get()) >= 0 || BN_is_zero(k.QInv.get()) ||
        BN_is_negative(k.QInv.get()) || BN_cmp(k.QInv.get(), k.P.get()) >= 0) {
        return false;
    }
    SecretNumberPtr t = NewNumber(), pm1 = NewNumber(), qm1 = NewNumber();
    bool ok = BN_mul(t.get(), k.P.get(), k.Q.get(), ctx.get()) && BN_cmp(t.get(), k.N.get()) == 0;
    ok = ok && BN_sub(pm1.get(), k.P.get(), one) && BN_sub(qm1.get(), k.Q.get(), one);
    for (const auto& [m, dm] :
         {std::pair(pm1.get(), k.DP.get()), std::pair(qm1.get(), k.DQ.get())}) {
        ok = ok && BN_nnmod(t.get(), k.D.get(), m, ctx.get()) && BN_cmp(t.get(), dm) == 0 &&
             BN_mod_mul(t.get(), dm, k.E.get(), m, ctx.get()) && BN_is_one(t.get());
    }
    ok = ok && BN_mod_mul(t.get(), k.QInv.get(), k.Q.get(), k.P.get(), ctx.get()) &&
         BN_is_one(t.get());
    return ok;
}

}  // namespace

bool SslRsaKeyRelationsHold(EVP_PKEY* key) {
    TRsaNumbers numbers;
    return numbers.Read(key) && RsaRelationsHold(numbers);
}

void SslCheckPrivateKey(EVP_PKEY* key) {
    Assert(key != nullptr, "SslCheckPrivateKey: no key");
    ClearOpenSSLErrors();
    bool sound = false;
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
        sound = SslRsaKeyRelationsHold(key);
    } else {
        EvpPKeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
        CheckResult(context != nullptr, {}, "EVP_PKEY_CTX_new_from_pkey");
        const int result = EVP_PKEY_check(context.get());
        // -2: no check for this kind of key; nothing is known against it.
        sound = result == 1 || result == -2;
    }
    ClearOpenSSLErrors();
    if (!sound) {
        throw EZTCryptoError(GetMessageText("BadKey"), 40);
    }
}

void SslRandomBytes(void* buffer, int count) {
    InitOpenSSL();
    ClearOpenSSLErrors();
    if (count <= 0) {
        return;
    }
    CheckResult(RAND_bytes(static_cast<unsigned char*>(buffer), count) > 0, {}, "RAND_bytes");
}

}  // namespace brelo
