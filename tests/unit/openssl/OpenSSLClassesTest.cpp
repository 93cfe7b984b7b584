// The OpenSSL key, certificate, request and name classes.

#include <cmath>

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "OpenSSLTestSupport.h"
#include "core/CryptoErrors.h"
#include "core/Messages.h"
#include "openssl/CryptoOpenSSL.h"

namespace brelo {
namespace {

/// Placeholders for the keys whose arguments the tests look at.
void Translate(const std::string& key, std::string& text) {
    static const std::map<std::string, std::string> Texts = {{"CertTimeEnd", "ended %s"},
                                                             {"CertTodayMsg", "today %s"},
                                                             {"CertTimeMsg", "on %s, %s days"},
                                                             {"CERTERRORUSERNAME", "owner %s"},
                                                             {"InfoDecryptError", "step %d"}};
    const auto found = Texts.find(key);
    text = found != Texts.end() ? found->second : key;
}

class TranslatedTest : public ::testing::Test {
protected:
    void SetUp() override { MessageTextProc = Translate; }
    void TearDown() override { MessageTextProc = nullptr; }
};

/// A certificate valid from now + From to now + To seconds with the given subject.
TOpenSSLCert MakeCert(long from, long to, const std::string& commonName,
                      const std::string& locality = {}) {
    static EvpPKeyPtr key = SslGenerateRSAKey(1024);
    X509NamePtr name = SslNewName();
    SslAddNameEntry(name.get(), "CN", commonName);
    if (!locality.empty()) {
        SslAddNameEntry(name.get(), "L", locality);
    }
    X509ReqPtr request = SslMakeRequest(key.get(), name.get(), "");
    X509Ptr x509 = SslMakeCertificate(request.get(), 1, 1, "", key.get(), nullptr);
    X509_gmtime_adj(X509_getm_notBefore(x509.get()), from);
    X509_gmtime_adj(X509_getm_notAfter(x509.get()), to);
    TMemoryStream pem;
    SslWriteCert(x509.get(), pem);
    return TOpenSSLCert(pem);
}

constexpr long Day = 86400;

TEST_F(TranslatedTest, ExpiredCertificateCountsTheDaysSinceItsEnd) {
    TOpenSSLCert cert = MakeCert(-30 * Day, -Day - 3600, "USER01");
    try {
        cert.CheckValidity(0, "USER01");
        FAIL();
    } catch (const ECheckCertExpireDayError& e) {
        EXPECT_EQ(e.HelpContext(), 20);
        EXPECT_EQ(e.Days, 1);
        EXPECT_EQ(e.Message(), "ended " + FormatDate(cert.GetNotAfter()));
    }
}

TEST_F(TranslatedTest, CertificateEndingWithinTheWarningPeriodWarns) {
    TOpenSSLCert cert = MakeCert(-Day, 10 * Day + 5 * 3600, "USER01");
    try {
        cert.CheckValidity(30, "USER01");
        FAIL();
    } catch (const ECheckCertEndDayWarning& e) {
        EXPECT_EQ(e.HelpContext(), 21);
        EXPECT_TRUE(e.Days == 10 || e.Days == 11) << e.Days;
        EXPECT_EQ(e.Message(),
                  "on " + FormatDate(cert.GetNotAfter()) + ", " + std::to_string(e.Days) + " days");
    }
    EXPECT_NO_THROW(cert.CheckValidity(0, "USER01"));
}

TEST_F(TranslatedTest, CertificateEndingBeforeMidnightSaysToday) {
    const TDateTime now = Now();
    const double secondsToMidnight = (std::floor(now) + 1 - now) * Day;
    if (secondsToMidnight < 120) {
        GTEST_SKIP() << "too close to midnight";
    }
    TOpenSSLCert cert = MakeCert(-Day, 60, "USER01");
    try {
        cert.CheckValidity(1, "USER01");
        FAIL();
    } catch (const ECheckCertEndDayWarning& e) {
        EXPECT_EQ(e.Message(), "today " + FormatDate(cert.GetNotAfter()));
    }
}

TEST_F(TranslatedTest, CertificateNotValidYetIsAPeriodErrorWithoutDays) {
    TOpenSSLCert cert = MakeCert(Day, 30 * Day, "USER01");
    try {
        cert.CheckValidity(0, "USER01");
        FAIL();
    } catch (const ECheckCertExpireDayError& e) {
        EXPECT_EQ(e.Message(), "CertNotStarted");
        EXPECT_EQ(e.Days, 0);
        EXPECT_EQ(e.HelpContext(), 0);
    }
}

TEST_F(TranslatedTest, OwnerIsTheLoginWithoutRegardToCaseUnlessFirstCertificate) {
    EXPECT_NO_THROW(MakeCert(-Day, 30 * Day, "user01").CheckValidity(0, "USER01"));
    EXPECT_NO_THROW(MakeCert(-Day, 30 * Day, "USER02").CheckValidity(0, ""));
    EXPECT_NO_THROW(
        MakeCert(-Day, 30 * Day, "USER02", "  first certificate ").CheckValidity(0, "USER01"));
    try {
        MakeCert(-Day, 30 * Day, "USER02").CheckValidity(0, "USER01");
        FAIL();
    } catch (const ECheckCertUserError& e) {
        EXPECT_EQ(e.Message(), "owner USER02");
    }
}

TEST_F(TranslatedTest, ShortTextsEncryptForTheCertificateAndDecryptWithTheKey) {
    TMemoryStream certFile(ReadText(SharedKeyFolder().File("USER01.CER")));
    TOpenSSLCert cert(certFile);
    TMemoryStream keyFile(ReadText(SharedKeyFolder().File("USER01.KEY")));
    TOpenSSLKey key(keyFile, SecureString(SharedKeyFolder().Password));
    const ByteString cipher = cert.EncryptText("сеансовый ключ", true);
    EXPECT_EQ(key.DecryptText(cipher, true), SecureString("сеансовый ключ"));
    EXPECT_THROW(cert.EncryptText(std::string(129, 'x'), false), ESSLSimpleAssymetricEncryptError);
    // 128 bytes pass the length check but not PKCS#1 v1.5: refused, not passed off as encrypted.
    EXPECT_THROW(cert.EncryptText(std::string(128, 'x'), false), ESSLSimpleAssymetricEncryptError);
    struct Case {
        ByteString Text;
        bool IsBase64;
        const char* Message;
    };
    for (const Case& c :
         {Case{"%%%%", true, "step 1"}, Case{std::string(127, 'x'), false, "step 2"},
          Case{std::string(128, 'x'), false, "step 3"}}) {
        try {
            key.DecryptText(c.Text, c.IsBase64);
            ADD_FAILURE() << c.Message;
        } catch (const ESSLSimpleAssymetricEncryptError& e) {
            EXPECT_EQ(e.Message(), c.Message);
        }
    }
}

TEST(OpenSSLKeyTest, SignatureVerifiesWithTheCertificateAndFailureIsASignError) {
    TMemoryStream keyFile(ReadText(SharedKeyFolder().File("USER01.KEY")));
    TOpenSSLKey key(keyFile, SecureString(SharedKeyFolder().Password));
    TMemoryStream certFile(ReadText(SharedKeyFolder().File("USER01.CER")));
    TOpenSSLCert cert(certFile);
    const ByteString signature = key.SignText("документ", true);
    EXPECT_TRUE(VerifyTextSignature(cert, signature, "документ"));
    TOpenSSLKey wrong(keyFile, SecureString("wrong"));
    try {
        wrong.SignText("документ", true);
        FAIL();
    } catch (const ESignError& e) {
        EXPECT_EQ(e.Message(), "CentSetSign\r\nErrorCrypto");
    }
}

TEST(OpenSSLKeyTest, LoadingWithAWrongPasswordFailsAndKeepsTheBytes) {
    const std::string text = ReadText(SharedKeyFolder().File("USER01.KEY"));
    TOpenSSLKey key;
    EXPECT_THROW(key.LoadFromText(text, SecureString("wrong")), EZTCryptoError);
    EXPECT_EQ(key.Data().Bytes(), text);
    EXPECT_EQ(TOpenSSLKey::FileName("USER01.A"), "USER01.key");
}

TEST(OpenSSLKeyTest, PasswordWindows1251CannotHoldIsRefused) {
    TMemoryStream keyFile(ReadText(SharedKeyFolder().File("USER01.KEY")));
    TOpenSSLKey key(keyFile, SecureString("日本"));
    EXPECT_THROW(key.Check(), EEncodingError);
}

TEST(OpenSSLCertTest, KeyIdHashesTheEndOfThePublicKeyAsOpensslEncodesIt) {
    TMemoryStream certFile(ReadText(SharedKeyFolder().File("USER01.CER")));
    TOpenSSLCert cert(certFile);
    const std::string pubkey = "openssl x509 -pubkey -noout -in " +
                               Quote(SharedKeyFolder().File("USER01.CER")) +
                               " | openssl pkey -pubin -outform DER";
    for (const auto& [mode, tail] : {std::pair{0, 140}, std::pair{1, 138}}) {
        std::string expected =
            MustShell(pubkey + " | tail -c " + std::to_string(tail) + " | sha1sum | cut -c1-40");
        for (char& c : expected) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        EXPECT_EQ(cert.GetKeyId(mode) + "\n", expected);
    }
}

TEST(OpenSSLCertTest, PastedCertificateLoadsWhateverItsLineBreaks) {
    const std::string pem = ReadText(SharedKeyFolder().File("USER01.CER"));
    const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
    std::string body;
    for (char c : pem.substr(begin.size(), pem.find(end) - begin.size())) {
        if (c != '\n') {
            body += c;
        }
    }
    std::string lines76;
    for (std::size_t i = 0; i < body.size(); i += 76) {
        lines76 += body.substr(i, 76) + "\r\n";
    }
    for (const std::string& text : {begin + body + end, begin + "\n" + lines76 + end + "\n"}) {
        TOpenSSLCert cert;
        cert.LoadFromText(text);
        EXPECT_EQ(cert.GetSerialNumber(), "1001");
    }
}

TEST(OpenSSLCertTest, SubjectIsSplitIntoFieldsAndOthers) {
    EvpPKeyPtr key = SslGenerateRSAKey(1024);
    X509NamePtr name = SslNewName();
    for (const auto& [attribute, value] :
         std::initializer_list<std::pair<const char*, const char*>>{
             {"C", "RU"}, {"O", "Банк"}, {"OU", "Отдел"}, {"CN", "USER01"}, {"BankID", "044525"}}) {
        SslAddNameEntry(name.get(), attribute, value);
    }
    TOpenSSLDistinguishNames names(name.get());
    EXPECT_EQ(names.Country, "RU");
    EXPECT_EQ(names.Organization, "Банк");
    EXPECT_EQ(names.OrganizationalUnit, "Отдел");
    EXPECT_EQ(names.CommonName, "USER01");
    EXPECT_EQ(names.Others, std::vector<std::string>{"ztBankID = 044525"});
}

TEST(OpenSSLRequestTest, KeyIdOfTheRequestIsThatOfItsKey) {
    EvpPKeyPtr key = SslGenerateRSAKey(1024);
    X509NamePtr name = SslNewName();
    SslAddNameEntry(name.get(), "CN", "x");
    X509ReqPtr x509Request = SslMakeRequest(key.get(), name.get(), "");
    TMemoryStream pem;
    SslWriteRequest(x509Request.get(), pem);
    TOpenSSLRequest request(pem);
    EXPECT_EQ(request.GetKeyId(0), PublicKeyId(key.get(), false));
    request.SetText("garbage");
    EXPECT_THROW(request.GetKeyId(0), EAssertionFailed);
}

}  // namespace
}  // namespace brelo
