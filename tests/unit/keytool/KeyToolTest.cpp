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

#include <openssl/crypto.h>

#include "core/CryptoErrors.h"
#include "core/Streams.h"
#include "keytool/KeyTool.h"
#include "token/BreloUsbToken.h"
#include "token/BreloUsbTokenUtils.h"
#include "token/nkiToken.h"
#include "token/nkiTokenErrors.h"
#include "transfer/KeyTransferController.h"

namespace brelo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string Password = "Пароль-S3cr3t";
// No token listed: the sentence, then where to look for the reason.
const std::string NoTokens =
    "USB-токены не найдены\nПочему мастер не видит USB-токен, покажет brelo-keytool doctor\n";

struct TQuietKeys : TKeyCheck {
    std::function<void()> Failure;
    std::function<void()> Proven;  ///< runs when the proof lets go of the keys
    void AttachGost(bool) override {}
    void BeginUse() override {}
    void EndUse() override {
        if (Proven)
            Proven();
    }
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
    ByteString CertOnToken;  ///< what the token's entry 2 holds; empty: nothing
    ByteString UserCertOnToken(const TTokenIdentity&, const std::string&,
                               const SecureString&) override {
        return CertOnToken;
    }
    std::vector<TTokenIdentity> Written;  ///< the tokens the key hand-over was given
    int Listings = 0;
    // Each entry names its token as the real list would: its slot, label and serial number.
    std::vector<TDeviceEntry> Enumerate() override {
        ++Listings;
        if (Failure)
            Failure();
        std::vector<TDeviceEntry> listed = Tokens;
        for (std::size_t i = 0; i < listed.size(); ++i)
            listed[i].Token = {3,   "libeToken.so", i, listed[i].UID, listed[i].Name,
                               "M", "SafeNet",      {}};
        return listed;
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
            [this](const TTokenIdentity& token, const SecureString& password,
                   const std::string& login, const ByteString&, const ByteString&,
                   const ByteString&, const ByteString&, const ByteString&, const ByteString&) {
                Tokens.Written.push_back(token);
                Written.push_back(TKeyTransferController::DeviceLine({token.Label, token.Serial}) +
                                  "|" + login + "|" + password.str());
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
                          return SecureString(Typed);
                      }};
        io.ErrIsTerminal = Terminal;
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
    bool Terminal = false;
    std::string Typed = Password;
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
    EXPECT_EQ(Err.str(), NoTokens);

    Tokens.Failure = [] { throw ExceptionNki(kCodeGeneralError); };
    EXPECT_EQ(Run({"devices"}), 1);
    EXPECT_EQ(Err.str(), "Сбой в работе оборудования (компьютера или USB-токена)\n");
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
        {{"--device=token b"}, "TOKEN B" + std::string(25, ' ') + "[0B]"},
        {{"--device", " 0b "}, "TOKEN B" + std::string(25, ' ') + "[0B]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Choice.back());
        Written.clear();
        Tokens.Listings = 0;
        EXPECT_EQ(Run(Transfer(c.Choice)), 0) << Err.str();
        // The checks before the password and the wizard's device page share one listing.
        EXPECT_EQ(Tokens.Listings, 1);
        const char token = c.Line[6];  // TOKEN A or TOKEN B
        EXPECT_EQ(Out.str(),
                  std::string("Ключи пользователя USER01 перенесены на USB-токен «TOKEN ") + token +
                      "» (номер 0" + token + ")\n");
        ASSERT_EQ(Written.size(), 1u);
        EXPECT_EQ(Written[0], c.Line + "|USER01|" + Password);
    }
}

// A token's name reaches the terminal escaped; the hand-over gets the token itself, chosen by
// a text that names it and no other.
TEST_F(KeyToolTest, TokenTextsAreEscapedAndTheChoiceIsTheTokenItself) {
    Tokens.Tokens = {{"0B", "0A"}, {"TOKEN B", "0B"}, {"[0A] \x1b]0;owned\x07", "0C"}};
    const std::string third = "[0A] \\x1B]0;owned\\x07" + std::string(11, ' ') + "[0C]";
    EXPECT_EQ(Run({"devices"}), 0);
    EXPECT_EQ(Out.str(), "0B" + std::string(30, ' ') + "[0A]\nTOKEN B" + std::string(25, ' ') +
                             "[0B]\n" + third + "\n");

    EXPECT_EQ(Run(Transfer({"--device", "0B"})), 1);  // one token's name, another's serial
    EXPECT_THAT(Err.str(), HasSubstr("Имени «0B» соответствует несколько USB-токенов"));
    EXPECT_TRUE(Tokens.Written.empty());

    EXPECT_EQ(Run(Transfer({"--device", third})), 0) << Err.str();
    ASSERT_EQ(Tokens.Written.size(), 1u);
    EXPECT_EQ(Tokens.Written[0].Serial, "0C");
    EXPECT_EQ(Tokens.Written[0].Slot, 2u);
}

TEST_F(KeyToolTest, TransferFailuresExitNonZeroWithTheWizardsText) {
    struct Case {
        std::function<void(KeyToolTest&)> Arrange;
        std::vector<std::string> Choice;
        std::string Shown;
    } cases[] = {
        {[](auto& t) { fs::remove(t.Folder / "USER01.KEY"); },
         {"--first"},
         "Отсутствует секретный ключ — USER01.KEY"},
        {[](auto& t) { t.Keys.Failure = [] { throw EZTCryptoError("WrongPassw", 39); }; },
         {"--first"},
         "Указан неверный пароль к секретному ключу"},
        {[](auto& t) { t.HookFailure = [] { throw ExceptionNkiBadPin(2); }; },
         {"--first"},
         "Ошибка аутентификации пользователя. Возможно, данный токен не был привязан к "
         "пользователю USER01"},
        {[](auto& t) { fs::remove(t.Folder / "TRANSPORT.CER"); },
         {"--first"},
         "Не найден файл — TRANSPORT.CER"},
        {[](auto& t) { t.Tokens.Tokens.clear(); }, {"--first"}, "USB-токены не найдены"},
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

// What support staff type, and the first line they get back (from standard output on success,
// from standard error otherwise). None of these reads a password.
TEST_F(KeyToolTest, CommandLinesGiveHelpVersionsAndOneLineUsageErrors) {
    const std::string transferUsage =
        "Использование: brelo-keytool transfer --login ЛОГИН --keys ПАПКА (--device УСТРОЙСТВО | "
        "--first) [--replace]";
    const std::string generalUsage = "Использование: brelo-keytool КОМАНДА [ПАРАМЕТРЫ]";
    struct Case {
        std::vector<std::string> Args;
        int Status;
        std::string FirstLine;
        std::string More = "Подробнее: brelo-keytool --help";  // a usage error's second line
    } cases[] = {
        {{"--version"}, 0, "brelo-keytool " BRELO_VERSION},
        {{"-V"}, 0, "brelo-keytool " BRELO_VERSION},
        {{"--help"}, 0, generalUsage},
        {{"-h"}, 0, generalUsage},
        {{"help"}, 0, generalUsage},
        {{"help", "--help"}, 0, generalUsage},
        {{"help", "transfer"}, 0, transferUsage},
        {{"transfer", "--help"}, 0, transferUsage},
        {{"transfer", "--colour", "red", "-h"}, 0, transferUsage},
        {{"show", "--help"},
         0,
         "Использование: brelo-keytool show --device УСТРОЙСТВО [--login ЛОГИН]"},
        {{"help", "devices"}, 0, "Использование: brelo-keytool devices"},
        {{"doctor", "--help"},
         0,
         "Использование: brelo-keytool doctor [--json] [--keys ПАПКА [--login ЛОГИН]]"},
        {{"doctor", "--login", "U"},
         2,
         "brelo-keytool: --login задаётся только с --keys",
         "Подробнее: brelo-keytool doctor --help"},
        {{"show", "--device", "X", "-q", "--quiet"},
         2,
         "brelo-keytool: --quiet задан дважды",
         "Подробнее: brelo-keytool show --help"},
        {{"copy"}, 2, "brelo-keytool: неизвестная команда copy"},
        {{"--frobnicate"}, 2, "brelo-keytool: неизвестный параметр --frobnicate"},
        {{"help", "copy"}, 2, "brelo-keytool: неизвестная команда copy"},
        {{"help", "show", "more"}, 2, "brelo-keytool: лишний аргумент more"},
        {{"--version", "now"}, 2, "brelo-keytool: лишний аргумент now"},
        {{"devices", "--first"},
         2,
         "brelo-keytool: неизвестный параметр --first",
         "Подробнее: brelo-keytool devices --help"},
        {{"devices", "all"},
         2,
         "brelo-keytool: лишний аргумент all",
         "Подробнее: brelo-keytool devices --help"},
        {{"transfer", "--keys", "/tmp", "--first"},
         2,
         "brelo-keytool: не задан --login",
         "Подробнее: brelo-keytool transfer --help"},
        {{"transfer", "--login=U", "--first"},
         2,
         "brelo-keytool: не задан --keys",
         "Подробнее: brelo-keytool transfer --help"},
        {{"transfer", "--login", "U", "--keys", "/tmp"},
         2,
         "brelo-keytool: не задан ни --device, ни --first",
         "Подробнее: brelo-keytool transfer --help"},
        {{"transfer", "--login", "U", "--keys", "/tmp", "--first", "--device", "X"},
         2,
         "brelo-keytool: --device и --first вместе не задаются",
         "Подробнее: brelo-keytool transfer --help"},
        {{"transfer", "--login"},
         2,
         "brelo-keytool: нет значения у --login",
         "Подробнее: brelo-keytool transfer --help"},
        {{"transfer", "--login", "--keys", "/tmp", "--first"},
         2,
         "brelo-keytool: нет значения у --login",
         "Подробнее: brelo-keytool transfer --help"},
        {{"transfer", "--login=", "--keys=/tmp", "--first"},
         2,
         "brelo-keytool: пустое значение у --login",
         "Подробнее: brelo-keytool transfer --help"},
        {{"transfer", "--login", "  ", "--keys=/tmp", "--first"},
         2,
         "brelo-keytool: пустое значение у --login",
         "Подробнее: brelo-keytool transfer --help"},
        {{"transfer", "--login=U", "--keys=/tmp", "--first=yes"},
         2,
         "brelo-keytool: у --first не бывает значения",
         "Подробнее: brelo-keytool transfer --help"},
        {{"transfer", "--login=U", "--login", "V", "--keys=/tmp", "--first"},
         2,
         "brelo-keytool: --login задан дважды",
         "Подробнее: brelo-keytool transfer --help"},
        {{"transfer", "--colour", "red"},
         2,
         "brelo-keytool: неизвестный параметр --colour",
         "Подробнее: brelo-keytool transfer --help"},
        {{"show"}, 2, "brelo-keytool: не задан --device", "Подробнее: brelo-keytool show --help"},
        {{"show", "--device", "X", "--first"},
         2,
         "brelo-keytool: неизвестный параметр --first",
         "Подробнее: brelo-keytool show --help"},
        {{"doctor", "--verbose"},
         2,
         "brelo-keytool: неизвестный параметр --verbose",
         "Подробнее: brelo-keytool doctor --help"},
        {{"doctor", "--json=yes"},
         2,
         "brelo-keytool: у --json не бывает значения",
         "Подробнее: brelo-keytool doctor --help"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.Args));
        EXPECT_EQ(Run(c.Args), c.Status);
        if (c.Status == 0) {
            EXPECT_EQ(Out.str().substr(0, Out.str().find('\n')), c.FirstLine);
            EXPECT_EQ(Err.str(), "");
        } else {
            EXPECT_EQ(Err.str(), c.FirstLine + "\n" + c.More + "\n");
            EXPECT_EQ(Out.str(), "");
        }
    }
    EXPECT_EQ(PasswordReads, 0);
}

TEST_F(KeyToolTest, VersionNamesTheProgramZtcryptoAndOpenSSL) {
    ASSERT_EQ(Run({"--version"}), 0);
    const std::string out = Out.str();
    EXPECT_THAT(out, ::testing::StartsWith("brelo-keytool " BRELO_VERSION
                                           "\nztcrypto " BRELO_VERSION " ("));
    EXPECT_THAT(out, ::testing::EndsWith(std::string(OpenSSL_version(OPENSSL_VERSION)) + "\n"));
}

TEST(MatchDeviceTest, MatchesLinesSerialsAndNamesWithoutRegardToCase) {
    const std::vector<TDeviceName> devices = {
        {"TOKEN A [0A]", "TOKEN A", "0A"},
        {"Токен Ёлка [0C]", "Токен Ёлка", "0C"},
        {"BRELO DEMO [11]", "BRELO DEMO", "11"},
        {"brelo demo [22]", "brelo demo", "22"},
        {"0A [33]", "0A", "33"},
    };
    const std::pair<std::string, std::vector<std::size_t>> cases[] = {
        {"TOKEN A", {0}},
        {"  token a ", {0}},
        {"tOKEN a [0a]", {0}},
        {"ТОКЕН ёЛКА", {1}},
        {"0c", {1}},
        {"Brelo Demo", {2, 3}},  // ambiguous: both are named
        {"BRELO DEMO [22]", {3}},
        {"22", {3}},
        {"0a", {0, 4}},  // one token's serial number, another's name: both are named
        {"TOKEN", {}},
        {"", {}},
    };
    for (const auto& [wanted, found] : cases)
        EXPECT_EQ(MatchDevice(devices, wanted), found) << wanted;
}

// The same fault gets the same sentence in every command that can meet it.
TEST_F(KeyToolTest, ShowAndTransferSayTheSameAboutTheDeviceAndThePassword) {
    TBreloUsbTokenInt::SetReadTokenDataProc([](const std::string&, const SecureString&,
                                               TBreloUsbTokenFileDataHolder&) { return true; });
    const std::string a = "TOKEN A" + std::string(25, ' ') + "[0A]";
    const std::string lowerA = "token a" + std::string(25, ' ') + "[0C]";
    const std::string b = "TOKEN B" + std::string(25, ' ') + "[0B]";
    struct Case {
        std::vector<TDeviceEntry> Tokens;
        std::string Device, Typed, Said;
    } cases[] = {
        {{{"TOKEN A", "0A"}, {"TOKEN B", "0B"}},
         "NO SUCH",
         Password,
         "Устройство с заданным именем «NO SUCH» не найдено в списке.\n  " + a + "\n  " + b + "\n"},
        {{{"TOKEN A", "0A"}, {"token a", "0C"}, {"TOKEN B", "0B"}},
         "Token A",
         Password,
         "Имени «Token A» соответствует несколько USB-токенов; укажите строку устройства "
         "целиком:\n  " +
             a + "\n  " + lowerA + "\n"},
        {{}, "TOKEN A", Password, NoTokens},
        {{{"TOKEN A", "0A"}}, "TOKEN A", " ", "Пароль к секретному ключу не введён\n"},
    };
    for (const Case& c : cases) {
        for (const std::string command : {"show", "transfer"}) {
            SCOPED_TRACE(command + " " + c.Device);
            Tokens.Tokens = c.Tokens;
            Typed = c.Typed;
            const std::vector<std::string> args =
                command == "show" ? std::vector<std::string>{"show", "--device", c.Device}
                                  : Transfer({"--device", c.Device});
            PasswordReads = 0;
            EXPECT_EQ(Run(args), 1);
            EXPECT_EQ(Err.str(), c.Said);
            EXPECT_EQ(Out.str(), "");
            // A token that is not there is told before the password is asked for.
            EXPECT_EQ(PasswordReads, c.Typed == Password ? 0 : 1);
        }
    }
    EXPECT_TRUE(Written.empty());
}

// The token module says the same when the hooks are handed a name it does not list.
TEST_F(KeyToolTest, AnUnknownDeviceGetsTheTokenModulesSentence) {
    EXPECT_EQ(Run({"show", "--device", "NO SUCH"}), 1);
    const std::string said = Err.str().substr(0, Err.str().find('\n'));
    const TBreloUsbTokenList none(0, 1);  // no kinds registered here: an empty list
    try {
        none.FindByName("NO SUCH");
        ADD_FAILURE() << "an empty list found a token";
    } catch (const EListError& e) {
        EXPECT_EQ(said, e.what());
    }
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
            throw ExceptionNkiBadPin(2);
        holder.SetData(0, caCert);
        holder.SetData(3, "-----BEGIN RSA PRIVATE KEY----- secret bytes");
        return true;
    });
    ASSERT_EQ(Run({"show", "--device", "TOKEN A"}), 0) << Err.str();
    EXPECT_EQ(device, "TOKEN A" + std::string(25, ' ') + "[0A]");
    const std::string out = Out.str();
    EXPECT_THAT(out, HasSubstr(" 0  сертификат удостоверяющего центра (CA): " +
                               std::to_string(caCert.size()) + " байт\n"));
    EXPECT_THAT(out, HasSubstr("    субъект: O=Brelo,CN=Тестовый УЦ\n"));
    // Dates as the wizard writes them.
    EXPECT_THAT(
        out, ::testing::ContainsRegex("\n    действителен с [0-3][0-9]\\.[01][0-9]\\.20[0-9][0-9] "
                                      "по [0-3][0-9]\\.[01][0-9]\\.20[0-9][0-9]\n"));
    EXPECT_THAT(out, HasSubstr(" 3  секретный ключ пользователя: 44 байт\n"));
    EXPECT_THAT(out, HasSubstr("15  не используется: 0 байт\n"));
    EXPECT_THAT(out, Not(HasSubstr("secret bytes")));

    // A serial number or a name alone names the listed token's line, as the hooks find it.
    ASSERT_EQ(Run({"show", "--device", "0B"}), 0) << Err.str();
    EXPECT_EQ(device, "TOKEN B" + std::string(25, ' ') + "[0B]");

    TBreloUsbTokenInt::SetReadTokenDataProc(
        [](const std::string&, const SecureString&, TBreloUsbTokenFileDataHolder&) -> bool {
            throw ExceptionNkiBadPin(2);
        });
    EXPECT_EQ(Run({"show", "--device", "TOKEN A"}), 1);
    EXPECT_THAT(Err.str(), ::testing::StartsWith("На USB-токене нет ключей, записанных с этим "
                                                 "паролем"));
    // Any other token failure is its sentence, never the code's name.
    TBreloUsbTokenInt::SetReadTokenDataProc(
        [](const std::string&, const SecureString&, TBreloUsbTokenFileDataHolder&) -> bool {
            throw ExceptionNki(0x30);
        });
    EXPECT_EQ(Run({"show", "--device", "TOKEN A"}), 1);
    EXPECT_EQ(Err.str(), "Сбой в работе USB-токена или разъёма\n");
}

TEST_F(KeyToolTest, NoArgumentsPrintTheCommands) {
    EXPECT_EQ(Run({}), 2);
    EXPECT_THAT(Out.str(), ::testing::StartsWith("Использование: brelo-keytool КОМАНДА"));
    for (const char* command : {"\n  devices ", "\n  transfer ", "\n  show ", "\n  doctor "})
        EXPECT_THAT(Out.str(), HasSubstr(command));
    EXPECT_EQ(Err.str(), "");
}

// A token's texts reach the terminal escaped in every sentence that names the token.
TEST_F(KeyToolTest, TheSuccessLineEscapesTheTokensLabelAndSerial) {
    Tokens.Tokens = {{"EVIL\x1b]0;owned\x07", "0\x1b[2J"}};  // a trailing control is trimmed
    ASSERT_EQ(Run(Transfer({"--first"})), 0) << Err.str();
    EXPECT_EQ(Out.str(),
              "Ключи пользователя USER01 перенесены на USB-токен «EVIL\\x1B]0;owned» "
              "(номер 0\\x1B[2J)\n");
    EXPECT_THAT(Err.str(), Not(HasSubstr("\x1b")));
}

// brelo-keytool's sentences speak of the command line, never of the window's buttons; the
// folder and the key files are checked before the password is asked for.
TEST_F(KeyToolTest, TransferSpeaksForATerminal) {
    const fs::path missing = Folder / "nowhere";
    struct Case {
        const char* Name;
        std::function<void(KeyToolTest&)> Arrange;
        std::string Keys;  // empty: the fixture's folder
        std::string Said;
        int PasswordReads;
    } cases[] = {
        {"no such folder", [](auto&) {}, missing.string(),
         "Папка с ключами не найдена: " + missing.string() + ". Проверьте путь к ключам в --keys\n",
         0},
        {"a key file missing", [](auto& t) { fs::remove(t.Folder / "USER01.KEY"); }, "",
         "Отсутствует секретный ключ — USER01.KEY\n", 0},
        {"the token pulled out during the write",
         [](auto& t) { t.HookFailure = [] { throw ExceptionNki(kCodeDeviceRemoved); }; }, "",
         "USB-токен был отключён во время выполнения операции. Вставьте USB-токен снова и "
         "повторите команду.\n",
         1},
        {"the token gone before the write",
         [](auto& t) {
             t.HookFailure = [&t] {
                 t.Tokens.Tokens.clear();
                 throw Exception("CKR_GENERAL_ERROR");
             };
         },
         "",
         "USB-токен «TOKEN A» не найден: он вынут из разъёма. Вставьте USB-токен снова и "
         "повторите команду.\n",
         1},
        {"the key files changed after the proof",
         [](auto& t) {
             t.Keys.Proven = [&t] { std::ofstream(t.Folder / "USER01.CER") << "changed"; };
         },
         "",
         "Файлы ключей в папке изменились после их проверки. Проверьте ключи и повторите "
         "команду.\n",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        c.Arrange(*this);
        std::vector<std::string> args = Transfer({"--first"});
        if (!c.Keys.empty())
            args[4] = c.Keys;
        PasswordReads = 0;
        EXPECT_EQ(Run(args), 1);
        const std::string err = Err.str();
        EXPECT_EQ(err.substr(err.find('\n', err.find("USB-токен: ")) == std::string::npos ||
                                     err.find("USB-токен: ") == std::string::npos
                                 ? 0
                                 : err.find('\n', err.find("USB-токен: ")) + 1),
                  c.Said);
        EXPECT_EQ(PasswordReads, c.PasswordReads);
        for (const char* button : {"Далее", "Назад", "кнопк", "в списке"})
            EXPECT_THAT(err, Not(HasSubstr(button)));
        Keys.Failure = nullptr, HookFailure = nullptr, Tokens.Failure = nullptr;
        for (const char* name : {"USER01.CER", "USER01.KEY"}) std::ofstream(Folder / name) << name;
        Tokens.Tokens = {{"TOKEN A", "0A"}, {"TOKEN B", "0B"}};
    }
}

// Keys of another certificate on the token: the tool names both certificates and says what it
// does; it asks nothing, --replace decides.
TEST_F(KeyToolTest, ReplaceDecidesWhatHappensToKeysOfAnotherCertificate) {
    Tokens.CertOnToken = "another certificate";
    struct Case {
        std::vector<std::string> Extra;
        int Status;
        std::string Last;
        std::size_t Written;
    } cases[] = {
        {{"--first"},
         1,
         "Ключи на USB-токене оставлены как были. Чтобы заменить их ключами из папки, повторите "
         "команду с --replace.\n",
         0},
        {{"--first", "--replace"},
         0,
         "Ключи на USB-токене заменяются ключами из папки (задан --replace).\n",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.Extra));
        Written.clear();
        EXPECT_EQ(Run(Transfer(c.Extra)), c.Status);
        const std::string err = Err.str();
        EXPECT_THAT(err, HasSubstr("На USB-токене «TOKEN A» уже записаны ключи с другим "
                                   "сертификатом.\n  На токене: сертификат не читается.\n"
                                   "  В папке: сертификат не читается.\n"));
        EXPECT_THAT(err, ::testing::EndsWith(c.Last));
        EXPECT_THAT(err, Not(HasSubstr("?")));
        EXPECT_EQ(Written.size(), c.Written);
    }
}

// On a terminal each step is told as it begins (standard error), in the wizard's words: the
// token's reading has a line of its own and the write's line says not to pull the token out; the
// replace question is no step to print. Nothing extra otherwise, and nothing with -q.
TEST_F(KeyToolTest, StepsAreShownOnATerminalOnly) {
    const std::string token = "USB-токен: TOKEN A" + std::string(25, ' ') + "[0A]\n";
    const std::string write =
        "Запись ключей на USB-токен… Не вынимайте USB-токен из разъёма, пока запись не "
        "закончится\n";
    const std::string steps =
        "Проверка ключей…\nПоиск USB-токенов…\n" + token + "Чтение USB-токена…\n" + write;
    struct Case {
        bool Terminal;
        std::vector<std::string> Extra;
        ByteString CertOnToken;
        std::string Err;
    } cases[] = {
        {true, {"--first"}, {}, steps},
        {false, {"--first"}, {}, token},
        {true, {"--first", "-q"}, {}, ""},
        {true, {"--first", "--quiet"}, {}, ""},
        {true,
         {"--first", "--replace"},
         "another certificate",
         "Проверка ключей…\nПоиск USB-токенов…\n" + token +
             "Чтение USB-токена…\nНа USB-токене «TOKEN A» уже записаны ключи с другим "
             "сертификатом.\n  На токене: сертификат не читается.\n  В папке: сертификат не "
             "читается.\nКлючи на USB-токене заменяются ключами из папки (задан --replace).\n" +
             write},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.Extra) + (c.Terminal ? " terminal" : ""));
        Terminal = c.Terminal;
        Tokens.CertOnToken = c.CertOnToken;
        EXPECT_EQ(Run(Transfer(c.Extra)), 0);
        EXPECT_EQ(Err.str(), c.Err);
    }
}

// show tries the PINs the write tries, in its order: with --login the login's, then the
// password's; without, the password's alone. A refusal says what it means.
TEST_F(KeyToolTest, ShowTriesWhatTheWriteTries) {
    struct Case {
        const char* Name;
        std::vector<std::string> Extra;
        std::string Accepts;  // the text whose PIN the token takes; empty: none
        std::vector<std::string> Tried;
        int Status;
        std::string Said;
        int TriesLeft = -1;
    };
    const std::string login = "USER01";
    const std::vector<Case> cases = {
        {"the password's PIN", {}, Password, {Password}, 0, ""},
        {"no keys of this password",
         {},
         "",
         {Password},
         1,
         "На USB-токене нет ключей, записанных с этим паролем: токен не принял PIN-код, "
         "полученный из пароля. USB-токен, подготовленный банком, открывается PIN-кодом из "
         "логина: повторите команду с --login ЛОГИН.\n"},
        {"a token the bank prepared",
         {"--login", "user01"},
         login,
         {login},
         0,
         "USB-токен открыт PIN-кодом, полученным из логина USER01: ключи с паролем на него ещё "
         "не перенесены.\n"},
        {"keys of this password, --login given",
         {"--login", "user01"},
         Password,
         {login, Password},
         0,
         ""},
        {"neither PIN",
         {"--login", "user01"},
         "",
         {login, Password},
         1,
         "USB-токен не принял ни PIN-код, полученный из логина USER01, ни PIN-код, полученный из "
         "пароля: на нём нет ключей, записанных с этим паролем, и он подготовлен не для "
         "пользователя USER01.\n"},
        {"neither PIN, tries left told",
         {"--login", "user01"},
         "",
         {login, Password},
         1,
         "USB-токен не принял ни PIN-код, полученный из логина USER01, ни PIN-код, полученный из "
         "пароля: на нём нет ключей, записанных с этим паролем, и он подготовлен не для "
         "пользователя USER01. Осталось попыток ввода PIN-кода: 2.\n",
         2},
        {"the last try kept",
         {"--login", "user01"},
         "last try",
         {login, Password},
         1,
         "last try guard\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> tried;
        TBreloUsbTokenInt::SetReadTokenDataProc(
            [&](const std::string&, const SecureString& Text, TBreloUsbTokenFileDataHolder&) {
                tried.push_back(Text.str());
                if (c.Accepts == "last try" && tried.size() == 2)
                    throw ExceptionNkiLastTry(164, "last try guard");
                if (Text.str() != c.Accepts)
                    throw ExceptionNkiBadPin(c.TriesLeft);
                return true;
            });
        std::vector<std::string> args = {"show", "--device", "TOKEN A"};
        args.insert(args.end(), c.Extra.begin(), c.Extra.end());
        EXPECT_EQ(Run(args), c.Status);
        EXPECT_EQ(tried, c.Tried);
        EXPECT_EQ(Err.str(), c.Said);
        EXPECT_EQ(Out.str().empty(), c.Status != 0);
    }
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
