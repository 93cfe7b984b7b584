// The crypto layer's message keys as the customer reads them: every key a customer can meet has
// a Russian sentence, and each keeps the placeholders of the arguments raised with it.

#include <gtest/gtest.h>

#include <algorithm>

#include "core/Messages.h"
#include "transfer/CryptoTexts.h"

namespace brelo {
namespace {

struct TKeyArgs {
    const char* Key;
    int Placeholders;
};

// The keys of the crypto manager, the OpenSSL format and the GOST format, with the number of
// arguments each is raised with.
constexpr TKeyArgs Keys[] = {
    {"NotImpl", 0},
    {"FormatsCantBeSame", 0},
    {"PrimaryFormatMustAssigned", 0},
    {"OnlyDesignDirective", 0},
    {"NotFoundUSBToken", 0},
    {"InsertUserDisk", 1},
    {"InsertUSBDisk", 0},
    {"KeyFileNotFoundError", 2},
    {"FileNotFoundErrorFmt", 1},
    {"EmptyKeyFile", 0},
    {"Library", 1},
    {"Function", 1},
    {"Reason", 1},
    {"FuncErrorFormat", 3},
    {"WrongPassw", 0},
    {"BadHeader", 0},
    {"BadStruct", 0},
    {"BadStructNoHeader", 0},
    {"BadKey", 0},
    {"ErrOnParseUserCert", 0},
    {"CalcUserSig", 0},
    {"OnTestingSignError", 0},
    {"OnReadCert", 0},
    {"BadUserCert", 0},
    {"BadRootCert", 0},
    {"BadTransportCert", 0},
    {"UnknownCertCenter", 0},
    {"OnCheckValidCert", 0},
    {"CertNotStarted", 0},
    {"CertExpired", 0},
    {"OnReadingCryptedPackageError", 0},
    {"OnDecryptingPackageError", 0},
    {"WrongDistIndex", 1},
    {"LowBufferDist", 0},
    {"LowSizeBufferDist", 0},
    {"OnReadOpenKey", 0},
    {"OnCkeckSigOnReq", 0},
    {"CertNoError", 0},
    {"CertAndKeyMismatch", 0},
    {"RootCertNotLoaded", 0},
    {"TransportCertNotLoaded", 0},
    {"UserCertNotLoaded", 0},
    {"UserKeyNotLoaded", 0},
    {"ComonCertNotLoaded", 0},
    {"ComonKeyNotLoaded", 0},
    {"CantCreateReq", 0},
    {"CantSaveCert", 1},
    {"CertNotInit", 0},
    {"CertTimeEnd", 1},
    {"CertTodayMsg", 1},
    {"CertTimeMsg", 2},
    {"CERTERRORUSERNAME", 1},
    {"CryptedDataIsBiggerThanKeySizeError", 0},
    {"CentSetSign", 1},
    {"ErrorCrypto", 0},
    {"InfoDecryptError", 1},
    {"CommonError", 1},
    {"GostSelfTestFailed", 0},
    {"PrivNotLoad", 0},
    {"PubNotLoad", 0},
    {"PrivKeyInvalid", 0},
    {"PubKeyInvalid", 0},
    {"PasswInvalid", 0},
    {"KeyAndCertNotPair", 0},
    {"SignInvalid", 0},
    {"Base64", 0},
    {"BadUserCertEx", 0},
    {"BadUserKeyEx", 0},
    {"UserCertExNotLoaded", 0},
    {"UserKeyExNotLoaded", 0},
};

int CountPlaceholders(const std::string& Text) {
    int count = 0;
    for (std::size_t at = Text.find('%'); at != std::string::npos; at = Text.find('%', at + 2))
        ++count;
    return count;
}

class CryptoTextsTest : public ::testing::Test {
protected:
    CryptoTextsTest() { RegisterCryptoTexts(); }
    ~CryptoTextsTest() override { MessageTextProc = nullptr; }
};

TEST_F(CryptoTextsTest, EveryKeyACustomerMeetsIsARussianSentence) {
    for (const TKeyArgs& k : Keys) {
        const std::string text = GetMessageText(k.Key);
        EXPECT_NE(text, k.Key);
        // Cyrillic letters are two-byte UTF-8 sequences led by 0xD0 or 0xD1.
        EXPECT_TRUE(std::any_of(text.begin(), text.end(),
                                [](char c) { return c == '\xD0' || c == '\xD1'; }))
            << k.Key << ": " << text;
        EXPECT_EQ(CountPlaceholders(text), k.Placeholders) << k.Key << ": " << text;
        EXPECT_NE(text.back(), '.') << k.Key << " goes inside the wizard's own sentence";
    }
    EXPECT_EQ(CryptoText("NoSuchKey"), "NoSuchKey");
}

TEST_F(CryptoTextsTest, ArgumentsReachTheText) {
    EXPECT_EQ(KeyedText("InsertUserDisk", {"/media/floppy/USER01.cer"}),
              "Не найден файл /media/floppy/USER01.cer. Вставьте ключевую дискету пользователя "
              "или укажите папку с ключами");
    EXPECT_EQ(KeyedText("CertTimeMsg", {"31.12.2026", "10"}),
              "Срок действия сертификата истекает 31.12.2026, осталось дней: 10. Обратитесь в банк "
              "за новым сертификатом");
}

}  // namespace
}  // namespace brelo
