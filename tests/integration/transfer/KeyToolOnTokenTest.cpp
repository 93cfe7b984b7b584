// brelo-keytool end to end: the built program, its password on standard input, onto a real
// PKCS#11 token; then its own read-back and pkcs11-tool's.

#include <gmock/gmock.h>

#include "KeyTransferOnToken.h"
#include "brelo_test/Command.h"
#include "brelo_test/ScopedEnv.h"
#include "brelo_test/TempDir.h"
#include "brelo_test/TokenLockScope.h"
#include "token/BreloUsbToken.h"
#include "token/TokenLock.h"

namespace brelo::test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

class KeyToolOnTokenTest : public KeyTransferOnToken {
protected:
    CommandResult Tool(std::vector<std::string> Args, const std::string& Input = Password + "\n") {
        Args.insert(Args.begin(), BRELO_KEYTOOL);
        CommandResult result = RunCommand(Args, Input);
        EXPECT_THAT(result.out + result.err, Not(HasSubstr(Password)));
        return result;
    }
};

TEST_F(KeyToolOnTokenTest, ListsTransfersAndShowsBack) {
    PrepareToken("BRELO-01");
    MakeKeyFolder(true);

    const CommandResult devices = Tool({"devices"}, "");
    ASSERT_TRUE(devices.ok()) << devices.err;
    ASSERT_EQ(devices.out.substr(0, 33), "BRELO-01" + std::string(24, ' ') + "[");
    const std::string line = devices.out.substr(0, devices.out.find('\n'));

    const CommandResult transfer =
        Tool({"transfer", "--login", "user01", "--keys", KeyFolder(), "--device", line});
    ASSERT_TRUE(transfer.ok()) << transfer.err;
    EXPECT_EQ(transfer.out, "Ключи пользователя USER01 перенесены на USB-токен «BRELO-01» (номер " +
                                SerialOf("BRELO-01") + ")\n");
    const auto entries = TokenEntries("BRELO-01", Password);
    EXPECT_EQ(entries[3], KeyFile("USER01.KEY"));
    EXPECT_EQ(entries[5], KeyFile("USER01.KEY2"));

    const CommandResult show = Tool({"show", "--device", line});
    ASSERT_TRUE(show.ok()) << show.err;
    EXPECT_THAT(show.out, HasSubstr(" 2  сертификат пользователя: " +
                                    std::to_string(KeyFile("USER01.CER").size()) + " байт\n"));
    EXPECT_THAT(show.out, HasSubstr("субъект: CN=USER01,O=Brelo Test,C=RU"));
    EXPECT_THAT(show.out, HasSubstr(" 5  ГОСТ секретный ключ пользователя: " +
                                    std::to_string(KeyFile("USER01.KEY2").size())));
    EXPECT_THAT(show.out, Not(HasSubstr("PRIVATE KEY")));
}

// Keys of another certificate on the token are replaced only with --replace.
TEST_F(KeyToolOnTokenTest, ReplacesKeysOfAnotherCertificateOnlyWithReplace) {
    PrepareToken("BRELO-01");
    MakeKeyFolder(false);
    const std::vector<std::string> transfer{"transfer", "--login",   "USER01",
                                            "--keys",   KeyFolder(), "--first"};
    ASSERT_TRUE(Tool(transfer).ok());
    const ByteString firstCert = KeyFile("USER01.CER");
    MakeKeyFolder(false);

    const CommandResult refused = Tool(transfer);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_THAT(refused.err, HasSubstr("уже записаны ключи с другим сертификатом"));
    EXPECT_THAT(refused.err,
                ::testing::EndsWith("Ключи на USB-токене оставлены как были. Чтобы заменить их "
                                    "ключами из папки, повторите команду с --replace.\n"));
    EXPECT_THAT(refused.err, Not(HasSubstr("?")));  // nothing is asked
    EXPECT_EQ(TokenEntries("BRELO-01", Password)[2], firstCert);

    std::vector<std::string> replace = transfer;
    replace.push_back("--replace");
    const CommandResult replaced = Tool(replace);
    ASSERT_TRUE(replaced.ok()) << replaced.err;
    EXPECT_EQ(TokenEntries("BRELO-01", Password)[2], KeyFile("USER01.CER"));
}

// show on a token the bank prepared (its PIN derived from the login), with the customer's
// right password: the login's PIN opens it; without --login the refusal does not call the
// password wrong. No try of the token's counter is lost to it.
TEST_F(KeyToolOnTokenTest, ShowOpensAPreparedTokenWithTheLoginsPin) {
    PrepareToken("BRELO-01");
    const struct {
        std::vector<std::string> Extra;
        int Status;
        std::string Err;
    } cases[] = {
        {{},
         1,
         "На USB-токене нет ключей, записанных с этим паролем: токен не принял PIN-код, "
         "полученный из пароля. USB-токен, подготовленный банком, открывается PIN-кодом из "
         "логина: повторите команду с --login ЛОГИН."},
        {{"--login", "user01"},
         0,
         "USB-токен открыт PIN-кодом, полученным из логина USER01: ключи с паролем на него ещё "
         "не перенесены.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.Extra));
        std::vector<std::string> args{"show", "--device", "BRELO-01"};
        args.insert(args.end(), c.Extra.begin(), c.Extra.end());
        const CommandResult r = Tool(args);
        EXPECT_EQ(r.exitCode, c.Status) << r.err;
        EXPECT_THAT(r.err, ::testing::StartsWith(c.Err));
        EXPECT_EQ(r.out.empty(), c.Status != 0);
    }
    EXPECT_TRUE(TokenOpensWith("BRELO-01", Login));  // the refused try was not the last
}

TEST_F(KeyToolOnTokenTest, FailuresExitNonZeroWithTheWizardsText) {
    PrepareToken("BRELO-01", "IVANOV");
    MakeKeyFolder(false);
    const std::vector<std::string> transfer{"transfer", "--login",   "USER01",
                                            "--keys",   KeyFolder(), "--first"};

    CommandResult r = Tool(transfer, "wrong password\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, HasSubstr("Указан неверный пароль к секретному ключу"));

    r = Tool(transfer);
    EXPECT_EQ(r.exitCode, 1);
    // The window's sentence, without what pressing "Далее >" again would do.
    // The whole last line: the token reports no tries left, so no count follows.
    EXPECT_THAT(r.err, EndsWith("\nUSB-токен «BRELO-01» не принял ни PIN-код из логина USER01, ни "
                                "PIN-код из пароля: на нём записаны ключи с другим паролем, или он "
                                "подготовлен для другого логина. Если ключи в папке — ваши "
                                "последние ключи, позвоните в службу поддержки банка.\n"));
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Далее")));
    EXPECT_EQ(r.out, "");

    r = Tool({"show", "--device", "NO SUCH TOKEN"});
    EXPECT_EQ(r.exitCode, 1);
}

TEST_F(KeyToolOnTokenTest, TransferToATokenAnotherProgramWorksOnIsRefused) {
    PrepareToken("BRELO-01");
    MakeKeyFolder(false);
    TempDir locks("brelo-locks");
    const ScopedTokenLockScope lockScope(locks.path().string());
    const std::vector<std::string> transfer{"transfer", "--login",   "USER01",
                                            "--keys",   KeyFolder(), "--first"};
    {
        // The wizard (this process) holds the token; the tool is a second program.
        const TTokenLock wizard(SerialOf("BRELO-01"));
        const CommandResult r = Tool(transfer);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_THAT(r.err,
                    EndsWith("\nС этим USB-токеном уже работает другая программа (например, второе "
                             "окно переноса ключей). Дождитесь её завершения и повторите "
                             "попытку.\n"));
    }
    EXPECT_TRUE(TokenOpensWith("BRELO-01", Login));
    EXPECT_TRUE(Tool(transfer).ok());
    EXPECT_TRUE(TokenOpensWith("BRELO-01", Password));
}

// The installed program takes its lock where every program on the machine does: a scope in the
// environment (the tests' seam) does not let it write beside another program.
TEST_F(KeyToolOnTokenTest, TheInstalledProgramIgnoresALockScopeInTheEnvironment) {
    PrepareToken("BRELO-01");
    MakeKeyFolder(false);
    const ScopedTokenLockScope noScope(std::nullopt);  // this process locks as a program does
    const TTokenLock wizard(SerialOf("BRELO-01"));
    const ScopedEnv elsewhere("BRELO_TOKEN_LOCK_DIR", "/elsewhere");
    const CommandResult r = RunCommand({BRELO_KEYTOOL_INSTALLED, "transfer", "--login", "USER01",
                                        "--keys", KeyFolder(), "--first"},
                                       Password + "\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err,
                EndsWith("\nС этим USB-токеном уже работает другая программа (например, второе "
                         "окно переноса ключей). Дождитесь её завершения и повторите "
                         "попытку.\n"));
    EXPECT_TRUE(TokenOpensWith("BRELO-01", Login));
}

// The token chosen is the token written, whatever the library reports beside it and whatever
// the token's name holds.
TEST_F(KeyToolOnTokenTest, TheTokenChosenIsTheTokenWritten) {
    MakeKeyFolder(false);
    const std::vector<std::string> transfer{"transfer", "--login",   "USER01",
                                            "--keys",   KeyFolder(), "--first"};
    {
        SCOPED_TRACE("every slot reports one serial number, the empty uninitialised one too");
        const ScopedEnv shared("BRELO_P11_SHARED_SERIAL", "0000000000000000");
        PrepareToken("BRELO-01");
        const CommandResult devices = Tool({"devices"}, "");
        EXPECT_EQ(devices.out, "BRELO-01" + std::string(24, ' ') + "[0000000000000000]\n");
        const CommandResult r = Tool(transfer);
        ASSERT_TRUE(r.ok()) << r.err;
        EXPECT_EQ(TokenEntries("BRELO-01", Password)[3], KeyFile("USER01.KEY"));
    }
    {
        // 32 bytes; the "[" is its last byte and lies within the line's first 32 characters.
        SCOPED_TRACE("a name with a bracket");
        const std::string name = "Токен банка XXXXXXXXX[";
        PrepareToken(name);
        const std::string line = name + std::string(10, ' ') + "[" + SerialOf(name) + "]";
        EXPECT_THAT(Tool({"devices"}, "").out, HasSubstr(line + "\n"));
        const CommandResult r =
            Tool({"transfer", "--login", "USER01", "--keys", KeyFolder(), "--device", line});
        ASSERT_TRUE(r.ok()) << r.err;
        EXPECT_EQ(TokenEntries(name, Password)[3], KeyFile("USER01.KEY"));
        const CommandResult show = Tool({"show", "--device", line});
        ASSERT_TRUE(show.ok()) << show.err;
        EXPECT_THAT(show.out, HasSubstr(" 3  секретный ключ пользователя: " +
                                        std::to_string(KeyFile("USER01.KEY").size()) + " байт\n"));
    }
}

TEST_F(KeyToolOnTokenTest, TwoTokensThatCannotBeToldApartAreNotWritten) {
    MakeKeyFolder(false);
    const ScopedEnv shared("BRELO_P11_SHARED_SERIAL", "0000000000000042");
    PrepareToken("BRELO-01");
    PrepareToken("BRELO-01");
    const CommandResult r =
        Tool({"transfer", "--login", "USER01", "--keys", KeyFolder(), "--first"});
    EXPECT_EQ(r.exitCode, 1);
    // Both named by their slots, which SoftHSM2 numbers as it likes.
    EXPECT_THAT(r.err,
                HasSubstr("Подключено несколько USB-токенов «BRELO-01» с одним серийным номером "
                          "0000000000000042 (в слотах "));
    EXPECT_THAT(r.err, HasSubstr("), и программа не может отличить выбранный от других. Оставьте "
                                 "подключённым только тот USB-токен, с которым нужно работать, и "
                                 "повторите попытку.\n"));
    EXPECT_TRUE(TokenOpensWith("BRELO-01", Login));
}

TEST_F(KeyToolOnTokenTest, ATokenReplacedAfterTheListingIsNotWritten) {
    PrepareToken("BRELO-01");
    const std::vector<TDeviceEntry> listed = Services().Devices().Enumerate();
    ASSERT_EQ(listed.size(), 1u);
    // Another token now answers in that slot under the same name.
    const ScopedEnv other("BRELO_P11_SERIAL", "0000000000000099");
    try {
        WriteKeysProc(listed[0].Token, SecureString(Password), Login, "ca", "transport", "cert",
                      "key", "", "");
        FAIL() << "written";
    } catch (const ExceptionNkiTokenChanged& e) {
        EXPECT_EQ(e.Message(), "Выбранный USB-токен «BRELO-01» [" + SerialOf("BRELO-01") +
                                   "] больше не найден: возможно, его отключили или заменили "
                                   "другим. Выберите USB-токен в списке ещё раз.");
    }
    EXPECT_TRUE(TokenOpensWith("BRELO-01", Login));
}

}  // namespace
}  // namespace brelo::test
