// Every single-character change to a customer's key file, proven as page one proves it: no
// damaged key may pass, and a damaged key is reported as a wrong password only where the two
// cannot be told apart (the salt in DEK-Info, or the first cipher block, which hides the start
// of the key that would show the password was right).

#include <gtest/gtest.h>

#include <iostream>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "OpenSSLTestSupport.h"
#include "core/CryptoErrors.h"
#include "core/Messages.h"
#include "core/Streams.h"
#include "openssl/CryptoOpenSSL.h"
#include "openssl/OpenSSLCryptoFunc.h"

namespace brelo {
namespace {

using test::SharedKeyFolder;

enum class TOutcome { Same, Passed, WrongPassword, Damaged };

std::string PrivateDer(EVP_PKEY* Key) {
    unsigned char* der = nullptr;
    const int length = i2d_PrivateKey(Key, &der);
    std::string bytes(reinterpret_cast<const char*>(der), length > 0 ? length : 0);
    OPENSSL_clear_free(der, length > 0 ? length : 0);
    return bytes;
}

TOutcome Prove(const std::string& KeyText, X509* Cert, EVP_PKEY* Original) {
    try {
        TMemoryStream stream(KeyText);
        TOpenSSLKey key(stream, SecureString(SharedKeyFolder().Password));
        key.Check();
        if (!SslKeyMatchesCert(Cert, key.ParsedKey()))
            return TOutcome::Damaged;
        // A change the encoding ignores (a bit Base64 does not carry) leaves the very key; the
        // private parts are compared, as a damaged key keeps its public ones.
        return PrivateDer(key.ParsedKey()) == PrivateDer(Original) ? TOutcome::Same
                                                                   : TOutcome::Passed;
    } catch (const EZTCryptoError& e) {
        return e.Message() == GetMessageText("WrongPassw") ? TOutcome::WrongPassword
                                                           : TOutcome::Damaged;
    } catch (const Exception&) {
        return TOutcome::Damaged;
    }
}

TEST(KeySweepTest, EverySingleCharacterChangeIsDamagedWhereverThatCanBeTold) {
    const std::string original = test::ReadText(SharedKeyFolder().File("USER01.KEY"));
    TMemoryStream certStream(test::ReadText(SharedKeyFolder().File("USER01.CER")));
    TOpenSSLCert cert(certStream);
    TMemoryStream keyStream(original);
    TOpenSSLKey good(keyStream, SecureString(SharedKeyFolder().Password));
    good.Check();

    // Where the salt lies, and where the first cipher block (8 bytes: 11 Base64 characters
    // and the one they share with the next block) lies.
    const std::size_t saltAt = original.find(',', original.find("DEK-Info")) + 1;
    const std::size_t bodyAt = original.find("\n\n") + 2;
    int counts[4] = {};
    for (std::size_t at = 0; at < original.size(); ++at) {
        std::string changed = original;
        changed[at] = changed[at] == 'A' ? 'B' : 'A';
        const TOutcome outcome = Prove(changed, cert.X509Cert(), good.ParsedKey());
        ++counts[static_cast<int>(outcome)];
        if (outcome == TOutcome::WrongPassword) {
            const bool inSalt = at >= saltAt && at < saltAt + 16;
            const bool inFirstBlock = at >= bodyAt && at < bodyAt + 11;
            EXPECT_TRUE(inSalt || inFirstBlock) << "reported as a wrong password at " << at;
        }
    }
    std::cout << "single-character changes: " << original.size() << ", unchanged key: " << counts[0]
              << ", damaged key passed: " << counts[1] << ", wrong password: " << counts[2]
              << ", damaged: " << counts[3] << std::endl;
    EXPECT_EQ(counts[1], 0) << "damaged keys passed both proofs";
}

// The key check tests no primes: every single-character change that still decodes to a key is
// refused by it exactly when OpenSSL's full check (primality included) refuses it.
TEST(KeySweepTest, TheRelationCheckRefusesWhatOpenSSLsFullCheckRefuses) {
    const std::string original = test::ReadText(SharedKeyFolder().File("USER01.KEY"));
    const SecureString phrase = OpenSSLPassPhrase(SecureString(SharedKeyFolder().Password));
    int decoded = 0, refused = 0;
    for (std::size_t at = 0; at < original.size(); ++at) {
        std::string changed = original;
        changed[at] = changed[at] == 'A' ? 'B' : 'A';
        EvpPKeyPtr key;
        try {
            TMemoryStream stream(changed);
            key = SslReadPrivateKey(stream, phrase);
        } catch (const Exception&) {
            continue;
        }
        if (!key)
            continue;
        ++decoded;
        EvpPKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
        const bool full = EVP_PKEY_check(ctx.get()) == 1;
        ERR_clear_error();
        EXPECT_EQ(SslRsaKeyRelationsHold(key.get()), full) << "change at " << at;
        refused += full ? 0 : 1;
    }
    std::cout << "decoded changes: " << decoded << ", refused by both checks: " << refused
              << std::endl;
    EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace brelo
