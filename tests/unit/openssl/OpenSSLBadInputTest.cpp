// Outside bytes that are not what they claim: every reader answers with its error class and
// never crashes (the sanitizer build also watches for leaks and overruns).

#include <random>

#include <gtest/gtest.h>

#include "OpenSSLTestSupport.h"
#include "core/CryptoErrors.h"
#include "core/Streams.h"
#include "openssl/OpenSSLCryptoFunc.h"

namespace brelo {
namespace {

std::string Noise(std::size_t size) {
    std::mt19937 generator(1234);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(generator());
    }
    return bytes;
}

struct TInput {
    const char* Name;
    std::string (*Make)();
};

std::vector<TInput> BadInputs() {
    return {
        {"Empty", [] { return std::string(); }},
        {"TruncatedPem",
         [] {
             const std::string t = ReadText(SharedKeyFolder().File("CA.CER"));
             return t.substr(0, t.size() - 40);
         }},
        {"BadBase64",
         [] {
             std::string t = ReadText(SharedKeyFolder().File("CA.CER"));
             t[100] = '*';
             t[101] = '!';
             return t;
         }},
        {"DerCertificate",
         [] {
             return MustShell("openssl x509 -outform DER -in " +
                              Quote(SharedKeyFolder().File("CA.CER")));
         }},
        {"TenMegabytesOfNoise", [] { return Noise(10 * 1024 * 1024); }},
        {"HeaderOnly",
         [] { return std::string("-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"); }},
        {"EmptyBlock",
         [] {
             return std::string(
                 "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n-----BEGIN RSA PRIVATE "
                 "KEY-----\n-----END RSA PRIVATE KEY-----\n");
         }},
    };
}

TEST(BadInputTest, PrivateKeyReaderAnswersWithACodedError) {
    for (const TInput& input : BadInputs()) {
        TMemoryStream stream(input.Make());
        try {
            SslReadPrivateKey(stream, SecureString("x"));
            ADD_FAILURE() << input.Name << ": no error";
        } catch (const EZTCryptoError& e) {
            EXPECT_GE(e.Code(), 39) << input.Name;
            EXPECT_LE(e.Code(), 42) << input.Name;
            EXPECT_FALSE(e.Message().empty()) << input.Name;
        }
    }
}

TEST(BadInputTest, CertificateReaderAnswersWithOnReadCert) {
    for (const TInput& input : BadInputs()) {
        TMemoryStream stream(input.Make());
        try {
            SslReadCert(stream);
            ADD_FAILURE() << input.Name << ": no error";
        } catch (const EOpenSSLError& e) {
            EXPECT_EQ(e.ContextText, "OnReadCert") << input.Name;
        }
    }
}

TEST(BadInputTest, UnencryptedKeyWithBrokenDataIsAnOtherReadingFailure) {
    // Valid PEM armour around bytes that are no key.
    const std::string text =
        "-----BEGIN RSA PRIVATE KEY-----\nMIIBAAAAAAAAAAAAAAAAAAAAAAAA\n-----END RSA PRIVATE "
        "KEY-----\n";
    TMemoryStream stream(text);
    try {
        SslReadPrivateKey(stream, SecureString());
        FAIL();
    } catch (const EZTCryptoError& e) {
        EXPECT_EQ(e.Code(), 42);
        EXPECT_FALSE(e.Message().empty());
    }
}

}  // namespace
}  // namespace brelo
