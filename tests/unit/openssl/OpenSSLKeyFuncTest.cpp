// Keys, signatures and packages against files and checks of the openssl command-line tool.

#include <cstring>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include "OpenSSLTestSupport.h"
#include "core/CryptoErrors.h"
#include "core/Messages.h"
#include "core/Streams.h"
#include "openssl/OpenSSLCryptoFunc.h"

namespace brelo {
namespace {

EvpPKeyPtr ReadKeyText(const std::string& text, const SecureString& password) {
    TMemoryStream stream(text);
    return SslReadPrivateKey(stream, password);
}

X509Ptr ReadCertFile(const std::string& path) {
    TMemoryStream stream(ReadText(path));
    return SslReadCert(stream);
}

const SecureString& UserPassword() {
    static const SecureString password = Cp1251(SharedKeyFolder().Password);
    return password;
}

std::string UserKeyText() {
    return ReadText(SharedKeyFolder().File("USER01.KEY"));
}

TEST(SslReadPrivateKeyTest, OpensTheKeyDiskKeyWithTheWindows1251BytesOfACyrillicPassword) {
    EvpPKeyPtr key = ReadKeyText(UserKeyText(), UserPassword());
    ASSERT_TRUE(key);
    X509Ptr cert = ReadCertFile(SharedKeyFolder().File("USER01.CER"));
    EXPECT_TRUE(SslKeyMatchesCert(cert.get(), key.get()));
}

TEST(SslReadPrivateKeyTest, LastLineWithoutLineEndReadsLikeOneWithIt) {
    std::string text = UserKeyText();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    EXPECT_TRUE(ReadKeyText(text, UserPassword()));
}

TEST(SslReadPrivateKeyTest, ReadsPkcs8KeysToo) {
    const auto& folder = SharedKeyFolder();
    const std::string p8 = MustShell("openssl pkcs8 -topk8 -v2 des3 -in " +
                                     Quote(folder.Fixture("user.pem")) + " -passout pass:secret");
    EXPECT_TRUE(ReadKeyText(p8, SecureString("secret")));
    try {
        ReadKeyText(p8, SecureString("wrong"));
        FAIL();
    } catch (const EZTCryptoError& e) {
        EXPECT_EQ(e.Code(), 39) << e.Message();
    }
    const std::string plain =
        MustShell("openssl pkcs8 -topk8 -nocrypt -in " + Quote(folder.Fixture("user.pem")));
    EXPECT_TRUE(ReadKeyText(plain, SecureString()));
}

std::string ReplaceLine(const std::string& text, int index, const std::string& line) {
    std::string out;
    std::size_t start = 0;
    for (int i = 0; start < text.size(); ++i) {
        const std::size_t end = text.find('\n', start);
        const std::string current = text.substr(start, end - start);
        out += (i == index ? line : current) + "\n";
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

struct TDamageCase {
    const char* Name;
    std::string (*Damage)(const std::string& keyText);
    const char* Password;  // null: the right one
    std::string Message;
    int Code;
};

class KeyDamageTest : public ::testing::TestWithParam<TDamageCase> {};

TEST_P(KeyDamageTest, EndsInTheCodedErrorOfItsCondition) {
    const TDamageCase& c = GetParam();
    const SecureString password = c.Password != nullptr ? SecureString(c.Password) : UserPassword();
    try {
        ReadKeyText(c.Damage(UserKeyText()), password);
        FAIL() << "no error";
    } catch (const EZTCryptoError& e) {
        EXPECT_EQ(e.Message(), c.Message);
        EXPECT_EQ(e.Code(), c.Code);
    }
}

const TDamageCase ConditionsCases[] = {
    TDamageCase{"WrongPassword", [](const std::string& t) { return t; }, "wrong", "WrongPassw", 39},
    // The password typed in another case is another password.
    TDamageCase{"PasswordInOtherCase", [](const std::string& t) { return t; }, "пароль ёжика 1",
                "WrongPassw", 39},
    TDamageCase{"DamagedIv",
                [](const std::string& t) {
                    return ReplaceLine(t, 2, "DEK-Info: DES-EDE3-CBC,ZZ59D4D8E67DA8C0");
                },
                nullptr, "BadHeader", 41},
    TDamageCase{
        "DamagedBase64",
        [](const std::string& t) { return ReplaceLine(t, 5, "!!!!" + std::string(60, 'A')); },
        nullptr, "BadStruct", 40},
    TDamageCase{"PercentSignsInTheData",
                [](const std::string& t) {
                    return ReplaceLine(t, 4, "%%%%" + t.substr(t.find("\n\n") + 6, 60));
                },
                nullptr, "BadStruct", 40},
    TDamageCase{"Truncated", [](const std::string& t) { return t.substr(0, t.size() / 2); },
                nullptr, "BadStruct", 40},
    TDamageCase{"MissingHeader", [](const std::string& t) { return t.substr(t.find('\n') + 1); },
                nullptr, "BadStructNoHeader", 42},
    TDamageCase{"EmptyFile", [](const std::string&) { return std::string(); }, nullptr,
                "BadStructNoHeader", 42},
    TDamageCase{"DerWherePemIsExpected",
                [](const std::string&) {
                    return MustShell("openssl rsa -outform DER -in " +
                                     Quote(SharedKeyFolder().Fixture("user.pem")) + " 2>/dev/null");
                },
                nullptr, "BadStructNoHeader", 42}};

std::string CaseName(const ::testing::TestParamInfo<TDamageCase>& param) {
    return param.param.Name;
}

INSTANTIATE_TEST_SUITE_P(Conditions, KeyDamageTest, ::testing::ValuesIn(ConditionsCases), CaseName);

// What a wrong password yields when the padding of the noise it decrypts happens to fit.
int WriteNoise(const void*, unsigned char** out) {
    static const std::string noise(100, 'Z');
    if (out != nullptr) {
        std::memcpy(*out, noise.data(), noise.size());
        *out += noise.size();
    }
    return static_cast<int>(noise.size());
}

TEST(SslReadPrivateKeyTest, DecryptedDataThatIsNoKeyMeansAWrongPassword) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    unsigned char phrase[] = "pw";
    int dummy = 0;
    ASSERT_EQ(PEM_ASN1_write_bio(WriteNoise, "RSA PRIVATE KEY", bio.get(), &dummy,
                                 EVP_des_ede3_cbc(), phrase, 2, nullptr, nullptr),
              1);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    try {
        ReadKeyText(std::string(data, static_cast<std::size_t>(length)), SecureString("pw"));
        FAIL();
    } catch (const EZTCryptoError& e) {
        EXPECT_EQ(e.Message(), "WrongPassw");
        EXPECT_EQ(e.Code(), 39);
    }
}

TEST(SslWritePrivateKeyTest, WritesTheKeyDiskFormThatOpensslOpensWithTheSamePasswordBytes) {
    EvpPKeyPtr key = ReadKeyText(UserKeyText(), UserPassword());
    TTempDir dir;
    TMemoryStream out;
    SslWritePrivateKey(key.get(), out, UserPassword());
    const std::string text = out.Bytes();
    EXPECT_EQ(
        text.rfind(
            "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: DES-EDE3-CBC,", 0),
        0u)
        << text;
    WriteText(dir / "new.key", text);
    WriteText(dir / "pass", UserPassword().str() + "\n");
    const std::string ours =
        MustShell("openssl rsa -noout -modulus -passin file:" + Quote(dir / "pass") + " -in " +
                  Quote(dir / "new.key"));
    const std::string theirs = MustShell("openssl rsa -noout -modulus -in " +
                                         Quote(SharedKeyFolder().Fixture("user.pem")));
    EXPECT_EQ(ours, theirs);
}

TEST(SslWritePrivateKeyTest, EmptyPasswordStillEncrypts) {
    EvpPKeyPtr key = ReadKeyText(UserKeyText(), UserPassword());
    TMemoryStream out;
    SslWritePrivateKey(key.get(), out, SecureString());
    EXPECT_NE(out.Bytes().find("Proc-Type: 4,ENCRYPTED"), std::string::npos);
    EXPECT_TRUE(ReadKeyText(out.Bytes(), SecureString()));
}

TEST(SslWritePrivateKeyTest, DsaKeyIsWrittenUnderItsOwnPemName) {
    const std::string dsa =
        MustShell("openssl dsaparam -genkey -noout 1024 2>/dev/null | openssl pkey -traditional");
    ASSERT_EQ(dsa.rfind("-----BEGIN DSA PRIVATE KEY-----", 0), 0u) << dsa;
    EvpPKeyPtr key = ReadKeyText(dsa, SecureString());
    TMemoryStream out;
    SslWritePrivateKey(key.get(), out, SecureString("pw"));
    EXPECT_EQ(out.Bytes().rfind("-----BEGIN DSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n", 0),
              0u);
    EXPECT_TRUE(ReadKeyText(out.Bytes(), SecureString("pw")));
}

// A key damaged inside decodes, but one of its numbers no longer fits the others. Each row
// changes one number of a sound key (or swaps the factors without the coefficient) and must be
// refused as "BadKey"; the sound key passes.
struct TBrokenRelation {
    const char* Name;
    const char* Number;  // the parameter changed; null: none
    int Delta;           // added to it
};

void PrintTo(const TBrokenRelation& c, std::ostream* os) {
    *os << c.Name;
}

class KeyRelationsTest : public ::testing::TestWithParam<TBrokenRelation> {};

EvpPKeyPtr KeyWith(EVP_PKEY* sound, const TBrokenRelation& change) {
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                           OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    std::vector<BigNumPtr> numbers;
    for (const char* name : names) {
        BIGNUM* n = nullptr;
        EXPECT_EQ(EVP_PKEY_get_bn_param(sound, name, &n), 1) << name;
        numbers.emplace_back(n);
    }
    if (change.Number != nullptr && std::string(change.Number) == "swap") {
        std::swap(numbers[3], numbers[4]);
        std::swap(numbers[5], numbers[6]);
    }
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (change.Number != nullptr && std::string(change.Number) == names[i])
            BN_add_word(numbers[i].get(), static_cast<BN_ULONG>(change.Delta));
        OSSL_PARAM_BLD_push_BN(build, names[i], numbers[i].get());
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EvpPKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* made = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_KEYPAIR, params), 1);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    return EvpPKeyPtr(made);
}

TEST_P(KeyRelationsTest, ADamagedNumberIsABadKey) {
    const TBrokenRelation& change = GetParam();
    static const EvpPKeyPtr sound = ReadKeyText(UserKeyText(), UserPassword());
    ASSERT_TRUE(sound);
    EvpPKeyPtr key = KeyWith(sound.get(), change);
    ASSERT_TRUE(key);
    if (change.Number == nullptr) {
        EXPECT_NO_THROW(SslCheckPrivateKey(key.get()));
        EXPECT_TRUE(SslRsaKeyRelationsHold(key.get()));
        return;
    }
    EXPECT_FALSE(SslRsaKeyRelationsHold(key.get()));
    try {
        SslCheckPrivateKey(key.get());
        ADD_FAILURE() << "a damaged key passed";
    } catch (const EZTCryptoError& e) {
        EXPECT_EQ(e.Code(), 40);
        EXPECT_EQ(e.Message(), GetMessageText("BadKey"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    OneNumberChanged, KeyRelationsTest,
    ::testing::Values(TBrokenRelation{"Sound", nullptr, 0},
                      TBrokenRelation{"Modulus", OSSL_PKEY_PARAM_RSA_N, 2},
                      TBrokenRelation{"PublicExponent", OSSL_PKEY_PARAM_RSA_E, 2},
                      TBrokenRelation{"PrivateExponent", OSSL_PKEY_PARAM_RSA_D, 2},
                      TBrokenRelation{"FirstFactor", OSSL_PKEY_PARAM_RSA_FACTOR1, 2},
                      TBrokenRelation{"SecondFactor", OSSL_PKEY_PARAM_RSA_FACTOR2, 2},
                      TBrokenRelation{"FirstCrtExponent", OSSL_PKEY_PARAM_RSA_EXPONENT1, 1},
                      TBrokenRelation{"SecondCrtExponent", OSSL_PKEY_PARAM_RSA_EXPONENT2, 1},
                      TBrokenRelation{"Coefficient", OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 1},
                      TBrokenRelation{"FactorsSwapped", "swap", 0}),
    [](const auto& row) { return std::string(row.param.Name); });

TEST(SslKeyMatchesCertTest, KeyOfAnotherCertificateIsCertAndKeyMismatch) {
    EvpPKeyPtr key = ReadKeyText(UserKeyText(), UserPassword());
    X509Ptr transport = ReadCertFile(SharedKeyFolder().File("TRANSPORT.CER"));
    try {
        SslKeyMatchesCert(transport.get(), key.get());
        FAIL();
    } catch (const EZTCryptoError& e) {
        EXPECT_EQ(e.Message(), "CertAndKeyMismatch");
        EXPECT_EQ(e.Code(), 44);
    }
}

class SignatureTest : public ::testing::Test {
protected:
    void SetUp() override { Key = ReadKeyText(UserKeyText(), UserPassword()); }
    std::string Sign(const std::string& data, const std::string& digest) {
        int length = SslKeySize(Key.get());
        std::string signature(static_cast<std::size_t>(length), '\0');
        SslSignData(Key.get(), digest, data.data(), length, signature.data(),
                    static_cast<std::int64_t>(data.size()));
        signature.resize(static_cast<std::size_t>(length));
        return signature;
    }
    EvpPKeyPtr Key;
    TTempDir Dir;
};

TEST_F(SignatureTest, WithoutDataOnlyTheSizeIsReported) {
    int length = 0;
    SslSignData(Key.get(), "md5", nullptr, length, nullptr, 0);
    EXPECT_EQ(length, 128);
}

TEST_F(SignatureTest, SignaturesVerifyWithOpensslAndTheOtherWayRound) {
    const std::string data = "платёжное поручение №1\r\n";
    for (const std::string digest : {"md5", ""}) {
        const std::string option = digest.empty() ? "-sha1" : "-" + digest;
        WriteText(Dir / "data", data);
        WriteText(Dir / "sig", Sign(data, digest));
        MustShell("openssl x509 -pubkey -noout -in " + Quote(SharedKeyFolder().File("USER01.CER")) +
                  " > " + Quote(Dir / "pub.pem"));
        EXPECT_EQ(MustShell("openssl dgst " + option + " -verify " + Quote(Dir / "pub.pem") +
                            " -signature " + Quote(Dir / "sig") + " " + Quote(Dir / "data")),
                  "Verified OK\n");
        const std::string theirs =
            MustShell("openssl dgst " + option + " -sign " +
                      Quote(SharedKeyFolder().Fixture("user.pem")) + " " + Quote(Dir / "data"));
        EXPECT_TRUE(SslVerifyData(Key.get(), digest, data.data(),
                                  static_cast<std::int64_t>(data.size()), theirs.data(),
                                  static_cast<int>(theirs.size())));
    }
}

TEST_F(SignatureTest, ChangedDataDoesNotVerify) {
    const std::string signature = Sign("original", "md5");
    bool verified = true;
    try {
        verified = SslVerifyData(Key.get(), "md5", "changed", 7, signature.data(),
                                 static_cast<int>(signature.size()));
    } catch (const EOpenSSLError& e) {
        verified = false;
        EXPECT_EQ(e.ContextText, "OnTestingSignError");
    }
    EXPECT_FALSE(verified);
}

TEST_F(SignatureTest, UnknownDigestIsAnOpenSSLError) {
    int length = SslKeySize(Key.get());
    std::string signature(static_cast<std::size_t>(length), '\0');
    EXPECT_THROW(SslSignData(Key.get(), "no-such-digest", "x", length, signature.data(), 1),
                 EOpenSSLError);
}

class PackageTest : public SignatureTest {
protected:
    void SetUp() override {
        SignatureTest::SetUp();
        Cert = ReadCertFile(SharedKeyFolder().File("USER01.CER"));
    }
    X509Ptr Cert;
};

TEST_F(PackageTest, OurPackagesOpenWithOpensslAndTheirsWithUs) {
    std::string data(5000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 7 + (i % 13 == 0 ? '\r' : '\n'));
    }
    TMemoryStream in(data), envelope;
    SslEncryptPackage(in, envelope, Cert.get());
    EXPECT_EQ(envelope.Bytes().rfind("-----BEGIN PKCS7-----", 0), 0u);
    WriteText(Dir / "pkg.pem", envelope.Bytes());
    const std::string opened =
        MustShell("openssl smime -decrypt -binary -inform PEM -in " + Quote(Dir / "pkg.pem") +
                  " -recip " + Quote(SharedKeyFolder().File("USER01.CER")) + " -inkey " +
                  Quote(SharedKeyFolder().Fixture("user.pem")));
    EXPECT_EQ(opened, data);

    WriteText(Dir / "data", data);
    MustShell("openssl smime -encrypt -binary -des3 -outform PEM -in " + Quote(Dir / "data") +
              " -out " + Quote(Dir / "theirs.pem") + " " +
              Quote(SharedKeyFolder().File("USER01.CER")));
    TMemoryStream theirs(ReadText(Dir / "theirs.pem")), plain;
    SslDecryptPackage(theirs, plain, Cert.get(), Key.get());
    EXPECT_EQ(plain.Bytes(), data);
}

TEST_F(PackageTest, UnreadableAndForeignPackagesFailWithTheirStep) {
    TMemoryStream garbage("not a package"), out;
    try {
        SslDecryptPackage(garbage, out, Cert.get(), Key.get());
        FAIL();
    } catch (const EOpenSSLError& e) {
        EXPECT_EQ(e.ContextText, "OnReadingCryptedPackageError");
    }
    X509Ptr transport = ReadCertFile(SharedKeyFolder().File("TRANSPORT.CER"));
    TMemoryStream in("secret"), envelope;
    SslEncryptPackage(in, envelope, transport.get());
    envelope.SetPosition(0);
    try {
        SslDecryptPackage(envelope, out, Cert.get(), Key.get());
        FAIL();
    } catch (const EOpenSSLError& e) {
        EXPECT_EQ(e.ContextText, "OnDecryptingPackageError");
    }
}

TEST(SslGenerateRSAKeyTest, MakesAKeyOfTheAskedSizeAndReportsProgress) {
    int calls = 0;
    EvpPKeyPtr key = SslGenerateRSAKey(
        1024, [](int, int, void* counter) { ++*static_cast<int*>(counter); }, &calls);
    ASSERT_TRUE(key);
    EXPECT_EQ(SslKeySize(key.get()), 128);
    EXPECT_GT(calls, 0);
}

}  // namespace
}  // namespace brelo
