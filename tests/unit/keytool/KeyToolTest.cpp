// brelo-keytool over fakes: what it prints, its exit status, the arguments it hands to the
// hooks, and that the password never reaches its output.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <stdlib.h>
#include <unistd.h>

#include "core/CryptoErrors.h"
#include "core/Streams.h"
#include "keytool/KeyTool.h"
#include "token/BreloUsbTokenUtils.h"

namespace brelo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string Password = "Пароль-S3cr3t";

struct TQuietKeys : TKeyCheck {
    std::function<void()> Failure;
    void AttachGost(bool) override {}
    void BeginUse() override {}
    void EndUse() override {}
    void ReleaseKeys() override {}
    void SetKeyInfo(const std::string&, const SecureString&, const std::string&) override {}
    void CheckUserKeys() override {
        if (Failure)
            Failure();
    }
    void CheckKeyPairs() override {}
};

struct TListedTokens : TDeviceSource {
    std::vector<TDeviceEntry> Tokens{{"TOKEN A", "0A"}, {"TOKEN B", "0B"}};
    std::function<void()> Failure;
    std::vector<TDeviceEntry> Enumerate() override {
        if (Failure)
            Failure();
        return Tokens;
    }
};

class KeyToolTest : public ::testing::Test {
public:
    KeyToolTest() {
        std::string pattern = (fs::temp_directory_path() / "brelo-keytool-XXXXXX").string();
        Folder = ::mkdtemp(pattern.data());
        for (const char* name : {"CA.CER", "TRANSPORT.CER", "USER01.CER", "USER01.KEY"})
            std::ofstream(Folder / name) << name;
        TBreloUsbTokenInt::SetWriteKeysProc(
            [this](const std::string& line, const SecureString& password, const std::string& login,
                   const ByteString&, const ByteString&, const ByteString&, const ByteString&,
                   const ByteString&, const ByteString&) {
                Written.push_back(line + "|" + login + "|" + password.str());
                if (HookFailure)
                    HookFailure();
                return true;
            });
    }
    ~KeyToolTest() override {
        TBreloUsbTokenInt::SetWriteKeysProc(nullptr);
        TBreloUsbTokenInt::SetReadTokenDataProc(nullptr);
        fs::remove_all(Folder);
    }
    int Run(std::vector<std::string> Args) {
        Out.str(""), Err.str("");
        TKeyToolIo io{Out, Err, [this](const std::string&) {
                          ++PasswordReads;
                          return SecureString(Password);
                      }};
        const int status = RunKeyTool(Args, Keys, Tokens, io);
        EXPECT_THAT(Out.str() + Err.str(), Not(HasSubstr(Password)));
        return status;
    }
    std::vector<std::string> Transfer(std::vector<std::string> Extra) {
        std::vector<std::string> args{"transfer", "--login", "user01", "--keys", Folder.string()};
        args.insert(args.end(), Extra.begin(), Extra.end());
        return args;
    }

    fs::path Folder;
    TQuietKeys Keys;
    TListedTokens Tokens;
    std::ostringstream Out, Err;
    int PasswordReads = 0;
    std::vector<std::string> Written;
    std::function<void()> HookFailure;
};

TEST_F(KeyToolTest, DevicesPrintsTheWizardsLines) {
    EXPECT_EQ(Run({"devices"}), 0);
    EXPECT_EQ(Out.str(),
              "TOKEN A" + std::string(25, ' ') + "[0A]\nTOKEN B" + std::string(25, ' ') + "[0B]\n");
    EXPECT_EQ(PasswordReads, 0);

    Tokens.Tokens.clear();
    EXPECT_EQ(Run({"devices"}), 0);
    EXPECT_EQ(Out.str(), "");
    EXPECT_THAT(Err.str(), HasSubstr("USB токены не найдены"));

    Tokens.Failure = [] { throw Exception("CKR_GENERAL_ERROR"); };
    EXPECT_EQ(Run({"devices"}), 1);
    EXPECT_EQ(Err.str(), "Ошибка: CKR_GENERAL_ERROR\n");
}

TEST_F(KeyToolTest, TransferWritesTheChosenTokenAndPrintsTheWizardsText) {
    struct Case {
        std::vector<std::string> Choice;
        std::string Line;
    } cases[] = {
        {{"--first"}, "TOKEN A" + std::string(25, ' ') + "[0A]"},
        {{"--device", "TOKEN B" + std::string(25, ' ') + "[0B]"},
         "TOKEN B" + std::string(25, ' ') + "[0B]"},
        {{"--device", "0B"}, "TOKEN B" + std::string(25, ' ') + "[0B]"},
        {{"--device", "TOKEN B"}, "TOKEN B" + std::string(25, ' ') + "[0B]"},
    };
    for (const Case& c : cases) {
        Written.clear();
        EXPECT_EQ(Run(Transfer(c.Choice)), 0) << Err.str();
        const char token = c.Line[6];  // TOKEN A or TOKEN B
        EXPECT_EQ(Out.str(),
                  std::string("Ключи пользователя USER01 перенесены на USB-токен «TOKEN ") + token +
                      "» (номер 0" + token + ")\n");
        ASSERT_EQ(Written.size(), 1u);
        EXPECT_EQ(Written[0], c.Line + "|USER01|" + Password);
    }
}

TEST_F(KeyToolTest, TransferFailuresExitNonZeroWithTheWizardsText) {
    struct Case {
        std::function<void(KeyToolTest&)> Arrange;
        std::vector<std::string> Choice;
        std::string Shown;
    } cases[] = {
        {[](auto& t) { fs::remove(t.Folder / "USER01.KEY"); },
         {"--first"},
         "Отсутствует секретный ключ — USER01.key"},
        {[](auto& t) { t.Keys.Failure = [] { throw EZTCryptoError("WrongPassw", 39); }; },
         {"--first"},
         "Указан неверный пароль к секретному ключу"},
        {[](auto& t) { t.HookFailure = [] { throw Exception("CKR_PIN_INCORRECT"); }; },
         {"--first"},
         "Ошибка аутентификации пользователя. Возможно, данный токен не был привязан к "
         "пользователю USER01"},
        {[](auto& t) { fs::remove(t.Folder / "TRANSPORT.CER"); },
         {"--first"},
         "Не найден файл — TRANSPORT.CER"},
        {[](auto& t) { t.Tokens.Tokens.clear(); }, {"--first"}, "USB токены не найдены"},
        {[](auto&) {}, {"--device", "TOKEN C"}, "USB токен не найден: TOKEN C"},
    };
    for (const Case& c : cases) {
        c.Arrange(*this);
        EXPECT_EQ(Run(Transfer(c.Choice)), 1) << c.Shown;
        EXPECT_THAT(Err.str(), HasSubstr(c.Shown));
        EXPECT_EQ(Out.str(), "");
        Keys.Failure = nullptr, HookFailure = nullptr;
        for (const char* name : {"TRANSPORT.CER", "USER01.KEY"})
            std::ofstream(Folder / name) << name;
        Tokens.Tokens = {{"TOKEN A", "0A"}, {"TOKEN B", "0B"}};
    }
}

TEST_F(KeyToolTest, WrongUsageExitsWithTwoBeforeAskingThePassword) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"copy"},
        {"devices", "--first"},
        {"transfer", "--login", "U", "--keys", "/tmp"},
        {"transfer", "--login", "U", "--keys", "/tmp", "--first", "--device", "X"},
        {"transfer", "--keys", "/tmp", "--first"},
        {"transfer", "--login"},
        {"show"},
        {"show", "--device", "X", "--first"},
        {"transfer", "--colour", "red"},
    };
    for (const auto& args : cases) {
        EXPECT_EQ(Run(args), 2) << ::testing::PrintToString(args);
        EXPECT_THAT(Err.str(), HasSubstr("Использование:"));
    }
    EXPECT_EQ(PasswordReads, 0);
    EXPECT_EQ(Run({"--help"}), 0);
    EXPECT_THAT(Out.str(), HasSubstr("brelo-keytool transfer"));
}

TEST_F(KeyToolTest, ShowListsSizesAndCertificatesButNoKeyBytes) {
    // A certificate made by the openssl tool, not by the code under test.
    const fs::path pem = Folder / "ca.pem";
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout /dev/null -out " + pem.string() +
        " -subj '/CN=Тестовый УЦ/O=Brelo' -days 30 -utf8 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0)
        << "the openssl command is needed (Debian package openssl)";
    const ByteString caCert = ReadFileBytes(pem.string());
    std::string device;
    TBreloUsbTokenInt::SetReadTokenDataProc([&](const std::string& name,
                                                const SecureString& password,
                                                TBreloUsbTokenFileDataHolder& holder) {
        device = name;
        if (password.str() != Password)
            throw Exception("CKR_PIN_INCORRECT");
        holder.SetData(0, caCert);
        holder.SetData(3, "-----BEGIN RSA PRIVATE KEY----- secret bytes");
        return true;
    });
    ASSERT_EQ(Run({"show", "--device", "TOKEN A [0A]"}), 0) << Err.str();
    EXPECT_EQ(device, "TOKEN A [0A]");
    const std::string out = Out.str();
    EXPECT_THAT(out, HasSubstr(" 0  сертификат удостоверяющего центра (CA): " +
                               std::to_string(caCert.size()) + " байт\n"));
    EXPECT_THAT(out, HasSubstr("    субъект: O=Brelo,CN=Тестовый УЦ\n"));
    EXPECT_THAT(out, HasSubstr("    действителен с 20"));
    EXPECT_THAT(out, HasSubstr(" 3  секретный ключ пользователя: 44 байт\n"));
    EXPECT_THAT(out, HasSubstr("15  не используется: 0 байт\n"));
    EXPECT_THAT(out, Not(HasSubstr("secret bytes")));

    // A serial number or a name alone names the listed token's line, as the hooks find it.
    ASSERT_EQ(Run({"show", "--device", "0B"}), 0) << Err.str();
    EXPECT_EQ(device, "TOKEN B" + std::string(25, ' ') + "[0B]");

    TBreloUsbTokenInt::SetReadTokenDataProc(
        [](const std::string&, const SecureString&, TBreloUsbTokenFileDataHolder&) -> bool {
            throw Exception("CKR_PIN_INCORRECT");
        });
    EXPECT_EQ(Run({"show", "--device", "TOKEN A [0A]"}), 1);
    EXPECT_EQ(Err.str(), "USB токен не принял PIN-код, полученный из этого пароля\n");
}

TEST(UpperCaseLoginTest, UpperCasesEveryScriptLikeTheLoginField) {
    EXPECT_EQ(UpperCaseLogin("user01"), "USER01");
    EXPECT_EQ(UpperCaseLogin("иванов ёж"), "ИВАНОВ ЁЖ");
    EXPECT_EQ(UpperCaseLogin(std::string("a\xff"
                                         "b")),
              std::string("A\xff"
                          "B"));
}

}  // namespace
}  // namespace brelo
