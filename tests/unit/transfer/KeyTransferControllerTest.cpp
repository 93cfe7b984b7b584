// The wizard's logic without its window: a fake crypto manager that records what it is asked
// and fails where a case says so, a fake token list, and a key-writing hook registered the way
// the token module registers its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include <linux/capability.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/CryptoErrors.h"
#include "token/BreloUsbTokenUtils.h"
#include "token/WriteProgress.h"
#include "token/nkiTokenErrors.h"
#include "transfer/ErrorLog.h"
#include "transfer/KeyTransferController.h"

namespace brelo {
namespace {

namespace fs = std::filesystem;

// While it lives, this thread (the steps run on it) is held to the permission bits, as any
// customer is: root's file-reading override is taken out of its effective capabilities and put
// back afterwards, so the unreadable-file cases run as root (CI) too.
class TPermissionBitsHold {
public:
    TPermissionBitsHold() {
        if (!Get())
            return;
        const __u32 overrides = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
        FSaved = FCaps[0].effective;
        FCaps[0].effective &= ~overrides;
        FHeld = Set();
    }
    ~TPermissionBitsHold() {
        if (FHeld) {
            FCaps[0].effective = FSaved;
            Set();
        }
    }
    TPermissionBitsHold(const TPermissionBitsHold&) = delete;
    TPermissionBitsHold& operator=(const TPermissionBitsHold&) = delete;
    bool Held() const { return FHeld; }

private:
    bool Get() { return ::syscall(SYS_capget, &FHeader, FCaps) == 0; }
    bool Set() { return ::syscall(SYS_capset, &FHeader, FCaps) == 0; }

    __user_cap_header_struct FHeader{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct FCaps[_LINUX_CAPABILITY_U32S_3]{};
    __u32 FSaved = 0;
    bool FHeld = false;
};
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string WrongPassword = "Указан неверный пароль к секретному ключу";
// The journal is off in this test program, so the sentence promises none.
const std::string InternalError = "Внутренняя ошибка программы. Сообщите о ней в банк";
const std::string PinIncorrect =
    "Ошибка аутентификации пользователя. Возможно, данный токен не был привязан к пользователю ";
// Sentences the token layer writes for one failure; shown as they are.
const std::string KeysWithOldPin =
    "Ключи записаны на USB-токен, но PIN-код токена не изменён (Ошибка аутентификации "
    "пользователя. Возможно, данный токен не был привязан к пользователю). Повторите перенос "
    "ключей на этот токен.";
const std::string LastTry = "На USB-токене осталась последняя попытка ввода PIN-кода.";
const std::string Replaced = "Выбранный USB-токен «TOKEN 01» [0011223344] больше не найден.";

struct TFakeKeyCheck : TKeyCheck {
    std::vector<std::string> Calls;
    std::string FailAt;  // the call that throws Failure
    std::function<void()> Failure;
    std::string UserName, KeyPath;
    SecureString Password;

    void Step(const std::string& Name) {
        Calls.push_back(Name);
        if (Name == FailAt)
            Failure();
    }
    void AttachGost(bool Attach) override { Step(Attach ? "AttachGost" : "DetachGost"); }
    void BeginUse() override { Step("BeginUse"); }
    void EndUse() override { Step("EndUse"); }
    void ReleaseKeys() override { Step("ReleaseKeys"); }
    void SetKeyInfo(const std::string& U, const SecureString& P, const std::string& K) override {
        UserName = U, Password = P, KeyPath = K;
        Step("SetKeyInfo");
    }
    void CheckUserKeys() override { Step("CheckUserKeys"); }
    void CheckKeyPairs() override { Step("CheckKeyPairs"); }
    std::vector<TCertFinding> Findings;
    int WarnDays = -1;
    std::vector<TCertFinding> CheckUserCert(int Days) override {
        WarnDays = Days;
        Step("CheckUserCert");
        return Findings;
    }
};

struct TFakeDevices : TDeviceSource {
    std::vector<TDeviceEntry> Tokens{{"TOKEN 01", "0011223344"}};
    ByteString CertOnToken;  // the customer certificate the token holds
    std::function<void()> CertFailure;
    ByteString UserCertOnToken(const TTokenIdentity&, const std::string&,
                               const SecureString&) override {
        if (Log)
            Log->push_back("ReadCert");
        if (CertFailure)
            CertFailure();
        return CertOnToken;
    }
    std::function<void()> Failure;
    std::vector<std::string>* Log = nullptr;  // "Refresh" where the hook's tokens are refreshed
    // Each entry names its token as the real list would, unless a test gave it one.
    std::vector<TDeviceEntry> Enumerate() override {
        if (Failure)
            Failure();
        std::vector<TDeviceEntry> listed = Tokens;
        for (std::size_t i = 0; i < listed.size(); ++i) {
            if (listed[i].Token.Kind == 0)
                listed[i].Token = {3, "libeToken.so", i, listed[i].UID, listed[i].Name, "", "", {}};
        }
        return listed;
    }
    void RefreshWriteTokens() override {
        if (Log)
            Log->push_back("Refresh");
    }
    int Released = 0;  // the token the read kept open for the write was let go
    void ReleaseToken() override { ++Released; }
};

// A self-signed certificate for Owner, valid from From to Until (seconds since 1970), as PEM
// or DER.
ByteString MakeCert(const std::string& Owner, long From, long Until, bool Pem = true) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), From);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(Owner.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    ASN1_TIME_set(X509_getm_notBefore(cert), From);
    ASN1_TIME_set(X509_getm_notAfter(cert), Until);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    BIO* out = BIO_new(BIO_s_mem());
    if (Pem)
        PEM_write_bio_X509(out, cert);
    else
        i2d_X509_bio(out, cert);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    ByteString result(data, static_cast<std::size_t>(size));
    BIO_free(out);
    X509_free(cert);
    EVP_PKEY_free(key);
    return result;
}

constexpr long Feb2025 = 1738368000, Feb2026 = 1769904000, Feb2027 = 1801440000;

// The same certificate re-encoded as DER.
ByteString SummariseCertTestDer(const ByteString& Pem) {
    BIO* in = BIO_new_mem_buf(Pem.data(), static_cast<int>(Pem.size()));
    X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    unsigned char* der = nullptr;
    const int size = i2d_X509(cert, &der);
    ByteString result(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    X509_free(cert);
    BIO_free(in);
    return result;
}

struct THookCall {
    std::string DeviceLine, Password, Login;  // DeviceLine: the line of the token handed over
    std::vector<ByteString> Files;
    TTokenIdentity Token;
};

class KeyTransferControllerTest : public ::testing::Test {
protected:
    KeyTransferControllerTest() {
        std::string pattern = (fs::temp_directory_path() / "brelo-app-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        Folder = pattern;
        TBreloUsbTokenInt::SetWriteKeysProc(
            [this](const TTokenIdentity& token, const SecureString& password,
                   const std::string& login, const ByteString& ca, const ByteString& transport,
                   const ByteString& cert, const ByteString& key, const ByteString& gostCert,
                   const ByteString& gostKey) {
                Hook.push_back({TKeyTransferController::DeviceLine({token.Label, token.Serial}),
                                password.str(),
                                login,
                                {ca, transport, cert, key, gostCert, gostKey},
                                token});
                Order.emplace_back("WriteKeys");
                if (HookFailure)
                    HookFailure();
                return true;
            });
        TKeyTransferEvents events;
        events.ShowError = [this](const std::string& t) {
            Errors.push_back(t), Red = true, Green = false;
        };
        events.ShowSuccess = [this](const std::string& t) {
            Success.push_back(t), Red = false, Green = true;
        };
        events.ShowNotice = [this](const std::string& t) {
            Notices.push_back(t), Red = false, Green = false;
        };
        events.HideError = [this] { Red = false; };
        events.EnableNext = [this](bool e) { Next = e; };
        events.SwitchPage = [this](TWizardPage p) { Page = p; };
        events.PrevChanged = [this](bool v, bool e) { PrevVisible = v, PrevEnabled = e; };
        events.DevicesChanged = [this](const std::vector<std::string>& l, int s) {
            Lines = l, Selected = s;
        };
        events.Done = [this] { DoneShown = true; };
        events.Close = [this] { ++Closed; };
        events.StepChanged = [this](TWizardStep s) { Steps.push_back(s); };
        Events = events;
        Devices.Log = &Order;
        Wizard = std::make_unique<TKeyTransferController>(Keys, Devices, events);
        Wizard->SetKeyPath(Folder.string());
    }
    // Steps then wait in Pending until the test runs them, as the window's worker would.
    void UseDeferredSteps() {
        Wizard = std::make_unique<TKeyTransferController>(
            Keys, Devices, Events, [this](std::function<void()> Work, std::function<void()> Then) {
                Pending.emplace_back(std::move(Work), std::move(Then));
            });
        Wizard->SetKeyPath(Folder.string());
    }
    // Runs the oldest pending step: its work, then what it shows.
    void RunPending() {
        ASSERT_FALSE(Pending.empty());
        auto [work, then] = std::move(Pending.front());
        Pending.erase(Pending.begin());
        work();
        then();
    }
    ~KeyTransferControllerTest() override {
        TBreloUsbTokenInt::SetWriteKeysProc(nullptr);
        fs::remove_all(Folder);
    }

    void Put(const std::string& Name,
             const std::string& Content = "data of " + std::string("file")) {
        std::ofstream(Folder / Name, std::ios::binary) << Content;
    }
    void PutKeySet(const std::string& Login, bool Gost) {
        Put("CA.CER", "ca");
        Put("TRANSPORT.CER", "transport");
        Put(Login + ".CER", "cert");
        Put(Login + ".KEY", "key");
        if (Gost)
            Put(Login + ".CER2", "gost cert"), Put(Login + ".KEY2", "gost key");
    }
    void FillPageOne(const std::string& Login = "USER01", const std::string& Password = "secret") {
        Wizard->SetUserName(Login);
        Wizard->SetPassword(Password);
    }
    // Page one done with the given login; the wizard then shows page two.
    void ReachPageTwo(const std::string& Login = "USER01", bool Gost = false) {
        PutKeySet(Login, Gost);
        FillPageOne(Login);
        Wizard->Next();
        ASSERT_EQ(Page, TWizardPage::UsbToken) << (Errors.empty() ? "" : Errors.back());
    }
    // Back to page one and on again: files changed since the proof are proven anew.
    void ProveAgain() {
        Wizard->Prev();
        Wizard->Next();
        ASSERT_EQ(Page, TWizardPage::UsbToken) << (Errors.empty() ? "" : Errors.back());
    }

    fs::path Folder;
    TFakeKeyCheck Keys;
    TFakeDevices Devices;
    std::unique_ptr<TKeyTransferController> Wizard;
    std::vector<THookCall> Hook;
    std::function<void()> HookFailure;

    TKeyTransferEvents Events;
    std::vector<std::pair<std::function<void()>, std::function<void()>>> Pending;
    std::vector<TWizardStep> Steps;
    std::vector<std::string> Order;
    std::vector<std::string> Errors, Success, Notices, Lines;
    bool Red = false, Green = false, Next = false, PrevVisible = false, PrevEnabled = true,
         DoneShown = false;
    int Selected = -2, Closed = 0;
    TWizardPage Page = TWizardPage::Cert;
};

TEST_F(KeyTransferControllerTest, NextOnPageOneNeedsLoginAndPasswordBeyondBlanks) {
    struct Case {
        std::string Login, Password;
        bool Enabled;
    } cases[] = {
        {"", "", false},       {"   ", "secret", false},
        {"USER01", "", false}, {"USER01", "\t\r\n ", false},
        {"A", " b ", true},    {"  A", "x", true},
    };
    for (const Case& c : cases) {
        FillPageOne(c.Login, c.Password);
        EXPECT_EQ(Next, c.Enabled) << "login '" << c.Login << "' password '" << c.Password << "'";
    }
    // A disabled step does nothing when pressed anyway.
    FillPageOne("   ", "secret");
    Wizard->Next();
    EXPECT_THAT(Keys.Calls, IsEmpty());
    EXPECT_THAT(Errors, IsEmpty());
}

// Each thing wrong on page one has its own sentence and names the field to correct; the
// password is never tried.
TEST_F(KeyTransferControllerTest, PageOneNamesWhatIsWrongAndTheFieldToCorrect) {
    const std::string folder = Folder.string();
    struct Case {
        const char* Name;
        std::vector<std::string> Files;
        std::string Path;  // empty: the folder
        std::string Shown;
        TInputField Field;
    } cases[] = {
        {"no folder",
         {},
         folder + "/gone",
         "Папка с ключами не найдена: " + folder +
             "/gone. Проверьте путь к ключам или выберите папку кнопкой «…»",
         TInputField::Folder},
        {"a file",
         {"USER01.CER"},
         folder + "/USER01.CER",
         folder + "/USER01.CER — это файл, а не папка. Укажите папку, в которой лежат файлы ключей",
         TInputField::Folder},
        {"no path", {}, " ", "Укажите папку с ключами", TInputField::Folder},
        {"empty folder",
         {},
         "",
         "В папке " + folder + " нет ключей пользователя USER01. Проверьте логин и путь к ключам",
         TInputField::Folder},
        {"another login's keys",
         {"USER02.CER", "USER02.KEY"},
         "",
         "В папке " + folder + " нет ключей пользователя USER01. Проверьте логин и путь к ключам",
         TInputField::Login},
        {"no certificate",
         {"USER01.KEY"},
         "",
         "Отсутствует сертификат — USER01.CER",
         TInputField::Folder},
        {"no key",
         {"USER01.CER"},
         "",
         "Отсутствует секретный ключ — USER01.KEY",
         TInputField::Folder},
        {"no GOST key",
         {"USER01.CER", "USER01.KEY", "USER01.CER2"},
         "",
         "Отсутствует секретный ключ — USER01.KEY2",
         TInputField::Folder},
        {"no GOST certificate",
         {"USER01.CER", "USER01.KEY", "user01.key2"},
         "",
         "Отсутствует сертификат — USER01.CER2",
         TInputField::Folder},
        // The certification centre's certificate is told as the customer's files are, named as
        // a key disk names it.
        {"no CA certificate",
         {"USER01.CER", "USER01.KEY"},
         "",
         "Отсутствует сертификат — CA.CER",
         TInputField::Folder},
        // A folder with the name of a key file is not a key file.
        {"folder as key",
         {"USER01.CER", "USER01.KEY/"},
         "",
         "Отсутствует секретный ключ — USER01.KEY",
         TInputField::Folder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove_all(Folder);
        fs::create_directories(Folder);
        for (const std::string& f : c.Files) {
            if (f.back() == '/')
                fs::create_directories(Folder / f);
            else
                Put(f);
        }
        Keys.Calls.clear();
        Wizard->SetKeyPath(c.Path.empty() ? folder : c.Path);
        FillPageOne();
        Wizard->Next();
        ASSERT_FALSE(Errors.empty());
        EXPECT_EQ(Errors.back(), c.Shown);
        EXPECT_EQ(Wizard->ErrorField(), c.Field);
        EXPECT_THAT(Keys.Calls, IsEmpty());
        EXPECT_EQ(Page, TWizardPage::Cert);
    }
}

TEST_F(KeyTransferControllerTest, FolderThatCannotBeReadIsNamed) {
    PutKeySet("USER01", false);
    fs::permissions(Folder, fs::perms::owner_write | fs::perms::owner_exec);
    FillPageOne();
    {
        const TPermissionBitsHold hold;
        ASSERT_TRUE(hold.Held());
        Wizard->Next();
    }
    fs::permissions(Folder, fs::perms::owner_all);
    ASSERT_FALSE(Errors.empty());
    EXPECT_EQ(Errors.back(), "Папка с ключами недоступна для чтения: " + Folder.string() +
                                 ". Выберите другую папку или попросите администратора "
                                 "компьютера открыть к ней доступ");
    EXPECT_EQ(Wizard->ErrorField(), TInputField::Folder);
}

TEST_F(KeyTransferControllerTest, ProvesKeysInOneBracketAndListsTheTokens) {
    // Upper-case extensions answer the lower-case names page one asks for.
    PutKeySet("USER01", false);
    Devices.Tokens = {{"TOKEN 01", "0011"}, {std::string(40, 'N'), "FF"}};
    FillPageOne("USER01", " pass word ");
    Wizard->SetKeyPath(Folder.string() + "/");
    Wizard->Next();

    EXPECT_THAT(Keys.Calls,
                ElementsAre("DetachGost", "BeginUse", "ReleaseKeys", "SetKeyInfo", "CheckUserKeys",
                            "CheckKeyPairs", "CheckUserCert", "EndUse"));
    EXPECT_EQ(Keys.UserName, "USER01");
    EXPECT_EQ(Keys.Password, " pass word ");
    EXPECT_EQ(Keys.KeyPath, Folder.string() + "/");
    EXPECT_EQ(Page, TWizardPage::UsbToken);
    EXPECT_TRUE(PrevVisible);
    EXPECT_THAT(Lines, ElementsAre("TOKEN 01" + std::string(24, ' ') + "[0011]",
                                   std::string(32, 'N') + "[FF]"));
    // Among several tokens the customer chooses; nothing is chosen for them.
    EXPECT_EQ(Selected, -1);
    EXPECT_FALSE(Next);
    EXPECT_THAT(Errors, IsEmpty());
    Wizard->Next();
    EXPECT_THAT(Hook, IsEmpty());
    Wizard->SetSelectedDevice(1);
    EXPECT_TRUE(Next);
}

TEST_F(KeyTransferControllerTest, AttachesTheGostFormatOnlyForAGostPair) {
    PutKeySet("USER01", true);
    FillPageOne();
    Wizard->Next();
    EXPECT_EQ(Keys.Calls.front(), "AttachGost");
    EXPECT_TRUE(Wizard->HasGostKeys());
}

TEST_F(KeyTransferControllerTest, FailuresWhileProvingAreShownByTheirKind) {
    struct Case {
        std::string FailAt;
        std::function<void()> Failure;
        std::string Shown;
        TWizardPage StaysOn;
    } cases[] = {
        {"CheckUserKeys", [] { throw EZTCryptoError("WrongPassw", 39); }, WrongPassword,
         TWizardPage::Cert},
        {"CheckUserKeys", [] { throw EZTCryptoError("BadKeyStructure", 40); },
         "Неверный формат ключа пользователя. Проверьте ключевую дискету (BadKeyStructure)",
         TWizardPage::Cert},
        // The text of the wrong password is the translation's; its code tells it all the same.
        {"CheckUserKeys", [] { throw EZTCryptoError("Указан неверный пароль.", 39); },
         WrongPassword, TWizardPage::Cert},
        {"CheckKeyPairs", [] { throw ECryptoManError("KeyNotMatch"); }, "Ошибка: KeyNotMatch",
         TWizardPage::Cert},
        // A certificate that cannot be read for the check refuses the folder like any other.
        {"CheckUserCert", [] { throw ECryptoManError("BadRootCert"); }, "Ошибка: BadRootCert",
         TWizardPage::Cert},
        // A programming error is one fixed sentence; its detail goes to standard error.
        {"CheckUserKeys", [] { Assert(false, "empty key stream"); }, InternalError,
         TWizardPage::Cert},
        {"CheckUserKeys", [] { throw std::runtime_error("boom"); }, "Ошибка: boom",
         TWizardPage::Cert},
        // A token failure is its sentence, whichever call raised it.
        {"CheckUserKeys", [] { throw ExceptionNki(0x30); }, "Сбой в работе USB-токена или разъёма",
         TWizardPage::Cert},
        // A failure that is no std::exception at all is still reported.
        {"CheckUserKeys", [] { throw 42; }, InternalError, TWizardPage::Cert},
        // Before the keys are proved the message is shown as it is, or as its sentence.
        {"AttachGost", [] { throw ECryptoManError("FormatsCantBeSame"); }, "FormatsCantBeSame",
         TWizardPage::Cert},
        {"SetKeyInfo", [] { throw ExceptionNki(kCodePinLocked); },
         "Введённый PIN-код заблокирован и не может быть использован. На USB-токене превышено "
         "допустимое "
         "количество попыток аутентификации",
         TWizardPage::Cert},
    };
    PutKeySet("USER01", true);
    for (const Case& c : cases) {
        Keys.Calls.clear();
        Keys.FailAt = c.FailAt;
        Keys.Failure = c.Failure;
        FillPageOne();
        Wizard->Next();
        ASSERT_FALSE(Errors.empty());
        EXPECT_EQ(Errors.back(), c.Shown);
        EXPECT_EQ(Page, c.StaysOn);
        EXPECT_EQ(Wizard->UserName(), "USER01");
        if (c.FailAt != "AttachGost") {
            EXPECT_EQ(Keys.Calls.back(), "EndUse") << c.Shown;
        }
    }
}

TEST_F(KeyTransferControllerTest, PasswordOutsideWindows1251IsRefusedBeforeAnyKeyIsTried) {
    PutKeySet("USER01", false);
    FillPageOne("USER01", "пароль✓");
    Wizard->Next();
    ASSERT_FALSE(Errors.empty());
    EXPECT_EQ(Errors.back(),
              "Пароль содержит символ, которого нет в кодировке Windows-1251. Ключевые дискеты "
              "защищены паролями из русских и латинских букв, цифр и знаков препинания: проверьте "
              "раскладку клавиатуры");
    EXPECT_EQ(Page, TWizardPage::Cert);
    EXPECT_THAT(Keys.Calls, ElementsAre("DetachGost"));
}

TEST_F(KeyTransferControllerTest, CertificateFindingsBecomeOneWarningAndTheTransferStaysAllowed) {
    using TKind = TCertFinding::TKind;
    const std::string Advice =
        ". Ключи можно перенести, но для работы с банком обратитесь в банк за новым сертификатом";
    struct Case {
        std::vector<TCertFinding> Findings;
        std::string Warning;
    } cases[] = {
        {{}, ""},
        {{{TKind::Expired, 1}},
         "Внимание: срок действия сертификата пользователя истёк 1 день назад" + Advice},
        {{{TKind::Expired, 0}}, "Внимание: срок действия сертификата пользователя истёк" + Advice},
        {{{TKind::ExpiresSoon, 3}},
         "Внимание: срок действия сертификата пользователя истекает через 3 дня" + Advice},
        {{{TKind::ExpiresSoon, 11}},
         "Внимание: срок действия сертификата пользователя истекает через 11 дней" + Advice},
        {{{TKind::ExpiresSoon, 21}},
         "Внимание: срок действия сертификата пользователя истекает через 21 день" + Advice},
        {{{TKind::ExpiresToday}},
         "Внимание: срок действия сертификата пользователя истекает сегодня" + Advice},
        {{{TKind::UnknownIssuer}, {TKind::NotYetValid}},
         "Внимание: сертификат пользователя выдан не тем центром сертификации, чей сертификат "
         "лежит в папке ключей (CA.CER); срок действия сертификата пользователя ещё не наступил "
         "(проверьте дату на компьютере)" +
             Advice},
    };
    PutKeySet("USER01", false);
    for (const Case& c : cases) {
        Keys.Findings = c.Findings;
        Wizard->Prev();
        FillPageOne();
        Wizard->Next();
        ASSERT_EQ(Page, TWizardPage::UsbToken);
        EXPECT_EQ(Wizard->CertWarning(), c.Warning);
        EXPECT_EQ(Keys.WarnDays, TKeyTransferController::CertWarnDays);
        EXPECT_TRUE(Next);
        EXPECT_FALSE(Red);
    }
    // A failed page one leaves no warning of an earlier run behind.
    Wizard->Prev();
    Keys.FailAt = "CheckUserKeys";
    Keys.Failure = [] { throw EZTCryptoError("WrongPassw", 39); };
    Wizard->Next();
    EXPECT_EQ(Wizard->CertWarning(), "");
}

TEST_F(KeyTransferControllerTest, NoTokenLeavesAnEmptyListAndNextDisabledWithoutMessage) {
    Devices.Tokens.clear();
    PutKeySet("USER01", false);
    FillPageOne();
    Wizard->Next();
    EXPECT_EQ(Page, TWizardPage::UsbToken);
    EXPECT_THAT(Lines, IsEmpty());
    EXPECT_EQ(Selected, -1);
    EXPECT_FALSE(Next);
    EXPECT_THAT(Errors, IsEmpty());
    Wizard->Next();
    EXPECT_THAT(Hook, IsEmpty());
    EXPECT_THAT(Errors, IsEmpty());

    // Back, plug a token in, forward again: the validation and the enumeration repeat.
    Wizard->Prev();
    EXPECT_EQ(Page, TWizardPage::Cert);
    EXPECT_FALSE(PrevVisible);
    EXPECT_TRUE(Next);
    Devices.Tokens = {{"TOKEN 01", "01"}};
    Wizard->Next();
    EXPECT_EQ(Lines.size(), 1u);
    EXPECT_TRUE(Next);
}

TEST_F(KeyTransferControllerTest, ListThatFailsToRefreshOffersNoStaleLine) {
    ReachPageTwo();
    Wizard->Prev();
    Devices.Failure = [] { throw ExceptionNki(kCodeGeneralError); };
    Wizard->Next();
    EXPECT_EQ(Errors.back(), "Сбой в работе оборудования (компьютера или USB-токена)");
    EXPECT_EQ(Page, TWizardPage::UsbToken);
    EXPECT_THAT(Lines, IsEmpty());
    EXPECT_FALSE(Next);
    Wizard->Next();
    EXPECT_THAT(Hook, IsEmpty());
}

TEST_F(KeyTransferControllerTest, TransferHandsTheKeySetToTheHookByteForByte) {
    const std::string binary("\x00\x01\r\n\xff key", 9);
    PutKeySet("USER01", true);
    Put("USER01.KEY", binary);
    Put("USER01.CER2", "");  // a zero-byte file is passed on, not refused
    Wizard->SetUserName("USER01");
    Wizard->SetPassword(" secret ");
    Wizard->Next();
    ASSERT_EQ(Page, TWizardPage::UsbToken);
    Wizard->Next();

    ASSERT_EQ(Hook.size(), 1u);
    EXPECT_EQ(Hook[0].DeviceLine, Lines[0]);
    EXPECT_EQ(Hook[0].Password, " secret ");
    EXPECT_EQ(Hook[0].Login, "USER01");
    EXPECT_THAT(Hook[0].Files, ElementsAre("ca", "transport", "cert", binary, "", "gost key"));
    EXPECT_THAT(Success, ElementsAre("Ключи пользователя USER01 перенесены на USB-токен «TOKEN "
                                     "01» (номер 0011223344)"));
    EXPECT_TRUE(Green);
    EXPECT_FALSE(Red);
    EXPECT_TRUE(Wizard->Done());
    EXPECT_TRUE(DoneShown);
    EXPECT_FALSE(PrevEnabled);

    // Done: "Готово" closes; "< Назад" and "Отмена" do nothing any more.
    Wizard->Prev();
    Wizard->Exit();
    EXPECT_EQ(Closed, 0);
    EXPECT_EQ(Page, TWizardPage::UsbToken);
    Wizard->Next();
    EXPECT_EQ(Closed, 1);
    EXPECT_EQ(Hook.size(), 1u);
}

TEST_F(KeyTransferControllerTest, WithoutGostThePairIsCarriedAsEmptyStrings) {
    ReachPageTwo();
    Put("USER01.KEY2", "stale");  // appeared after validation: not read
    Wizard->Next();
    ASSERT_EQ(Hook.size(), 1u);
    EXPECT_EQ(Hook[0].Files[4], "");
    EXPECT_EQ(Hook[0].Files[5], "");
}

TEST_F(KeyTransferControllerTest, LoginGoesToTheHookUpperCasedAndToTheTextAsTyped) {
    ReachPageTwo("user01");
    Wizard->Next();
    ASSERT_EQ(Hook.size(), 1u);
    EXPECT_EQ(Hook[0].Login, "USER01");
    EXPECT_EQ(Success.back(),
              "Ключи пользователя user01 перенесены на USB-токен «TOKEN 01» (номер 0011223344)");
}

struct TransferFailure {
    const char* Name;
    std::function<void(const fs::path& Folder, std::function<void()>& HookFailure)> Arrange;
    std::string Shown;
};

void PrintTo(const TransferFailure& Case, std::ostream* Out) {
    *Out << Case.Name;
}

class TransferFailureTest : public KeyTransferControllerTest,
                            public ::testing::WithParamInterface<TransferFailure> {};

TEST_P(TransferFailureTest, KeepsThePageAsItWas) {
    ReachPageTwo();
    GetParam().Arrange(Folder, HookFailure);
    {
        const TPermissionBitsHold hold;
        ASSERT_TRUE(hold.Held());
        Wizard->Next();
    }
    ASSERT_FALSE(Errors.empty());
    EXPECT_EQ(Errors.back(), GetParam().Shown);
    EXPECT_TRUE(Red);
    EXPECT_FALSE(Wizard->Done());
    EXPECT_EQ(Page, TWizardPage::UsbToken);
    EXPECT_TRUE(Next);
    EXPECT_TRUE(PrevEnabled);
    EXPECT_EQ(Lines.size(), 1u);
    EXPECT_EQ(Selected, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransferFailureTest,
    ::testing::Values(
        TransferFailure{"MissingTransport", [](auto& f, auto&) { fs::remove(f / "TRANSPORT.CER"); },
                        "Не найден файл — TRANSPORT.CER"},
        TransferFailure{"MissingKey", [](auto& f, auto&) { fs::remove(f / "USER01.KEY"); },
                        "Не найден файл — USER01.KEY"},
        TransferFailure{"UnreadableFile",
                        [](auto& f, auto&) { fs::permissions(f / "CA.CER", fs::perms::none); },
                        "Нет доступа к файлу CA.CER: программе не разрешено его читать. Попросите "
                        "администратора компьютера открыть к нему доступ или скопируйте ключи в "
                        "другую папку"},
        TransferFailure{
            "FolderInPlaceOfFile",
            [](auto& f, auto&) { fs::remove(f / "CA.CER"), fs::create_directory(f / "CA.CER"); },
            "Не найден файл — CA.CER"},
        // What the token layer raises, by class and code, and the sentence shown for it.
        TransferFailure{"PinRefused",
                        [](auto&, auto& h) { h = [] { throw ExceptionNkiBadPin(2); }; },
                        PinIncorrect + "USER01"},
        TransferFailure{
            "TokenRemoved",
            [](auto&, auto& h) { h = [] { throw ExceptionNki(kCodeDeviceRemoved); }; },
            "USB-токен был отключён во время выполнения операции. Вставьте USB-токен снова и "
            "нажмите «Далее >» ещё раз."},
        TransferFailure{
            "TokenNotPresent",
            [](auto&, auto& h) { h = [] { throw ExceptionNki(kCodeTokenNotPresent); }; },
            "USB-токен отсутствует в разъёме. Вставьте USB-токен снова и нажмите "
            "«Далее >» ещё раз."},
        TransferFailure{"DeviceError", [](auto&, auto& h) { h = [] { throw ExceptionNki(0x30); }; },
                        "Сбой в работе USB-токена или разъёма"},
        TransferFailure{"CodeWithoutSentence",
                        [](auto&, auto& h) { h = [] { throw ExceptionNki(0x80000001UL); }; },
                        "USB-токен сообщил об ошибке с кодом 0x80000001. Повторите попытку; если "
                        "ошибка повторится, обратитесь в банк"},
        // Sentences of their own are shown as they are: no login, no second sentence.
        TransferFailure{"PinChangeRefusedAfterTheWrite",
                        [](auto&, auto& h) {
                            h = [] {
                                throw ExceptionNkiPinNotChanged(kCodePinIncorrect, KeysWithOldPin);
                            };
                        },
                        KeysWithOldPin},
        TransferFailure{
            "LastPinTry",
            [](auto&, auto& h) { h = [] { throw ExceptionNkiLastTry(kCodePinLocked, LastTry); }; },
            LastTry},
        TransferFailure{"TokenReplaced",
                        [](auto&, auto& h) {
                            h = [] {
                                throw ExceptionNkiTokenChanged(kCodeTokenNotPresent, Replaced);
                            };
                        },
                        Replaced},
        TransferFailure{"NotAStdException", [](auto&, auto& h) { h = [] { throw 42; }; },
                        InternalError},
        TransferFailure{"HookAssertion",
                        [](auto&, auto& h) { h = [] { Assert(false, "device line"); }; },
                        InternalError},
        TransferFailure{
            "OtherHookText",
            [](auto&, auto& h) { h = [] { throw Exception("Устройство с UID 01 не найдено"); }; },
            "Устройство с UID 01 не найдено"},
        TransferFailure{"NoHook",
                        [](auto&, auto&) { TBreloUsbTokenInt::SetWriteKeysProc(nullptr); },
                        "Модуль USB-токенов не подключён к программе"}),
    [](const auto& param) { return std::string(param.param.Name); });

// The files written are the files page one proved: any one of the six replaced between the
// pages (or while the proof ran) stops the transfer with a sentence, and proving again clears
// the way. One row per file, so that a check looking at some of the files only fails a row.
class KeyFileReplacedTest : public KeyTransferControllerTest,
                            public ::testing::WithParamInterface<const char*> {};

TEST_P(KeyFileReplacedTest, SinceTheProofIsNotWritten) {
    ReachPageTwo("USER01", true);
    Put(GetParam(), "another key");
    Wizard->Next();
    ASSERT_FALSE(Errors.empty());
    EXPECT_EQ(Errors.back(),
              "Файлы ключей в папке изменились после их проверки. Нажмите «< Назад», проверьте "
              "ключи ещё раз и повторите перенос ключей на USB-токен");
    EXPECT_TRUE(Red);
    EXPECT_TRUE(Hook.empty());
    EXPECT_FALSE(Wizard->Done());

    ProveAgain();  // proves the folder as it is now
    Wizard->Next();
    ASSERT_EQ(Hook.size(), 1u);
    EXPECT_TRUE(Wizard->Done());
}

TEST_P(KeyFileReplacedTest, WhileTheProofRunsIsNotProven) {
    PutKeySet("USER01", true);
    FillPageOne();
    Keys.FailAt = "CheckKeyPairs";
    Keys.Failure = [this] { Put(GetParam(), "another key"); };
    Wizard->Next();
    EXPECT_EQ(Page, TWizardPage::Cert);
    ASSERT_FALSE(Errors.empty());
    EXPECT_EQ(Errors.back(),
              "Файлы ключей в папке изменились во время проверки. Проверьте ключи "
              "ещё раз");
    EXPECT_TRUE(Hook.empty());
}

INSTANTIATE_TEST_SUITE_P(EachFileOfTheSet, KeyFileReplacedTest,
                         ::testing::Values("CA.CER", "TRANSPORT.CER", "USER01.CER", "USER01.KEY",
                                           "USER01.CER2", "USER01.KEY2"),
                         [](const auto& param) {
                             std::string name = param.param;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

TEST_F(KeyTransferControllerTest, RetryAfterAFailedWriteSucceeds) {
    ReachPageTwo();
    HookFailure = [] { throw ExceptionNki(kCodeDeviceRemoved); };
    Wizard->Next();
    ASSERT_TRUE(Red);
    HookFailure = nullptr;
    Wizard->Next();
    EXPECT_EQ(Hook.size(), 2u);
    EXPECT_TRUE(Wizard->Done());
    EXPECT_TRUE(Green);
    EXPECT_FALSE(Red);
}

TEST_F(KeyTransferControllerTest, TheHookSeesFreshTokensBeforeEachWrite) {
    ReachPageTwo();
    Wizard->Next();
    EXPECT_THAT(Order, ElementsAre("Refresh", "ReadCert", "WriteKeys"));
}

// While a step runs (its work on the worker) nothing else starts: a second "Далее >", "< Назад"
// and a poll are ignored; "Отмена" closes except during the write.
TEST_F(KeyTransferControllerTest, OneStepAtATimeAndNothingActsMeanwhile) {
    UseDeferredSteps();
    PutKeySet("USER01", false);
    FillPageOne();
    Wizard->Next();
    Wizard->Next();
    ASSERT_EQ(Pending.size(), 1u);
    EXPECT_EQ(Wizard->Step(), TWizardStep::ProveKeys);
    EXPECT_EQ(TKeyTransferController::StepText(Wizard->Step()), "Проверка ключей…");
    RunPending();
    EXPECT_EQ(Page, TWizardPage::UsbToken);
    EXPECT_EQ(Wizard->Step(), TWizardStep::ListTokens);
    EXPECT_EQ(TKeyTransferController::StepText(Wizard->Step()), "Поиск USB-токенов…");
    EXPECT_THAT(Lines, IsEmpty());  // no stale line while the tokens are listed
    Wizard->Prev();
    Wizard->PollDevices();
    Wizard->Next();
    ASSERT_EQ(Pending.size(), 1u);
    EXPECT_EQ(Page, TWizardPage::UsbToken);
    RunPending();
    EXPECT_EQ(Lines.size(), 1u);
    EXPECT_TRUE(Next);

    Wizard->Next();
    EXPECT_EQ(TKeyTransferController::StepText(Wizard->Step()), "Чтение USB-токена…");
    Wizard->Next();
    EXPECT_EQ(Closed, 0);
    ASSERT_EQ(Pending.size(), 1u);
    RunPending();  // the key set and the token's certificate
    EXPECT_EQ(TKeyTransferController::StepText(Wizard->Step()),
              "Запись ключей на USB-токен… Не вынимайте USB-токен из разъёма, пока запись не "
              "закончится");
    Wizard->Exit();
    EXPECT_EQ(Closed, 0);
    ASSERT_EQ(Pending.size(), 1u);
    RunPending();  // the write
    EXPECT_TRUE(Wizard->Done());
    EXPECT_EQ(Hook.size(), 1u);
    EXPECT_THAT(Steps,
                ElementsAre(TWizardStep::ProveKeys, TWizardStep::ListTokens, TWizardStep::None,
                            TWizardStep::ReadToken, TWizardStep::WriteKeys, TWizardStep::None));
}

TEST_F(KeyTransferControllerTest, CancelWhileKeysAreProvedEndsWithoutPageTwo) {
    UseDeferredSteps();
    PutKeySet("USER01", false);
    FillPageOne();
    Wizard->Next();
    Wizard->Exit();
    EXPECT_EQ(Closed, 1);
    RunPending();
    EXPECT_EQ(Page, TWizardPage::Cert);
    EXPECT_TRUE(Pending.empty());
    EXPECT_EQ(Wizard->Step(), TWizardStep::None);
}

// Page two lists the tokens again; the selection stays on the same token (by UID).
TEST_F(KeyTransferControllerTest, PollFollowsTheSelectedTokenByItsUID) {
    const TDeviceEntry a{"TOKEN A", "0A"}, b{"TOKEN B", "0B"}, c{"TOKEN C", "0C"};
    struct Case {
        const char* Name;
        std::vector<TDeviceEntry> Before;
        int Chosen;
        std::vector<TDeviceEntry> After;
        int Selected;
    } cases[] = {
        {"moved", {a, b}, 1, {c, a, b}, 2},
        {"pulled out", {a, b}, 1, {a, c}, -1},
        {"first plugged in", {}, -1, {b}, 0},
        {"several plugged in", {}, -1, {b, c}, -1},
        {"chosen one plugged back", {a, b}, 1, {a}, -1},
        {"others pulled out", {a, b}, 0, {a}, 0},
        {"all pulled out", {a, b}, 0, {}, -1},
        {"same name, other token", {a}, 0, {{"TOKEN A", "0F"}}, -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Name);
        Devices.Tokens = k.Before;
        ReachPageTwo();
        Wizard->SetSelectedDevice(k.Chosen);
        Devices.Tokens = k.After;
        Wizard->PollDevices();
        EXPECT_EQ(Lines.size(), k.After.size());
        EXPECT_EQ(Selected, k.Selected);
        EXPECT_EQ(Wizard->SelectedDevice(), k.Selected);
        EXPECT_EQ(Next, k.Selected >= 0);
        Wizard->Prev();
    }
}

// Before keys of another certificate on the token are replaced, the customer is asked, with both
// certificates; the same certificate is written again without a question.
TEST_F(KeyTransferControllerTest, KeysOfAnotherCertificateOnTheTokenAreReplacedOnlyWhenAllowed) {
    const ByteString folderCert = MakeCert("ИВАНОВ И. И.", Feb2025, Feb2026);
    const ByteString older = MakeCert("ИВАНОВ И. И.", Feb2025 - 86400L * 365, Feb2025);
    const ByteString newer = MakeCert("ИВАНОВ И. И.", Feb2026, Feb2027);
    struct Case {
        const char* Name;
        ByteString OnToken;
        std::optional<bool> Answer;  // empty: no handler for the question
        bool Asked, TokenNewer, Written;
    } cases[] = {
        {"empty token", "", true, false, false, true},
        {"the same certificate", folderCert, true, false, false, true},
        {"the same certificate in DER", "", true, false, false, true},
        {"older keys, replaced", older, true, true, false, true},
        {"older keys, kept", older, false, true, false, false},
        {"newer keys, kept", newer, false, true, true, false},
        {"newer keys, replaced", newer, true, true, true, true},
        {"unreadable certificate, kept", "garbage", false, true, false, false},
        {"nobody to ask", older, std::nullopt, false, false, false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Devices.CertOnToken = std::string(c.Name) == "the same certificate in DER"
                                  ? SummariseCertTestDer(folderCert)
                                  : c.OnToken;
        std::vector<TReplaceQuestion> asked;
        Events.AskReplace = [&](const TReplaceQuestion& Question) {
            asked.push_back(Question);
            return c.Answer.value_or(false);
        };
        if (!c.Answer)
            Events.AskReplace = nullptr;
        Wizard = std::make_unique<TKeyTransferController>(Keys, Devices, Events);
        Wizard->SetKeyPath(Folder.string());
        Hook.clear();
        Errors.clear();
        Notices.clear();
        Devices.Released = 0;
        ReachPageTwo();
        Put("USER01.CER", folderCert);
        ProveAgain();
        Wizard->Next();
        // Kept open for the write; let go where none follows.
        EXPECT_EQ(Devices.Released, c.Written ? 0 : 1);
        EXPECT_EQ(asked.size(), c.Asked ? 1u : 0u);
        if (!asked.empty()) {
            EXPECT_EQ(asked[0].TokenNewer, c.TokenNewer);
        }
        EXPECT_EQ(Hook.size(), c.Written ? 1u : 0u);
        EXPECT_EQ(Wizard->Done(), c.Written);
        if (!c.Written) {
            // The customer's own choice: a plain message, not a failure.
            EXPECT_THAT(Errors, IsEmpty());
            ASSERT_FALSE(Notices.empty());
            EXPECT_EQ(Notices.back(), "Ключи на USB-токене оставлены как были");
            EXPECT_FALSE(Red);
            EXPECT_EQ(Page, TWizardPage::UsbToken);
            EXPECT_TRUE(Next);  // the customer may press again and answer otherwise
        }
    }
}

TEST_F(KeyTransferControllerTest, TheQuestionNamesOwnerAndValidityOfBoth) {
    Devices.CertOnToken = MakeCert("ПЕТРОВ П. П.", Feb2026, Feb2027, false);
    std::vector<TReplaceQuestion> asked;
    Events.AskReplace = [&](const TReplaceQuestion& Question) {
        asked.push_back(Question);
        return false;
    };
    Wizard = std::make_unique<TKeyTransferController>(Keys, Devices, Events);
    Wizard->SetKeyPath(Folder.string());
    ReachPageTwo();
    Put("USER01.CER", MakeCert("ИВАНОВ И. И.", Feb2025, Feb2026));
    ProveAgain();
    Order.clear();
    Wizard->Next();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].Text,
              "На USB-токене «TOKEN 01» записаны ключи с более новым сертификатом, чем в папке.\n\n"
              "На токене: ПЕТРОВ П. П., действует с 01.02.2026 по 01.02.2027.\n"
              "В папке: ИВАНОВ И. И., действует с 01.02.2025 по 01.02.2026.\n\n"
              "Если заменить их, более новые ключи будут удалены с токена, и восстановить их можно "
              "будет только с ключевой дискеты, на которой они записаны. Заменить более новые "
              "ключи на токене старыми ключами из папки?");
    EXPECT_THAT(Order, ElementsAre("Refresh", "ReadCert"));
}

// Reading the token fails as the write would (PIN refused, token gone): nothing is written.
TEST_F(KeyTransferControllerTest, TokenThatCannotBeReadIsNotWritten) {
    ReachPageTwo();
    Devices.CertFailure = [] { throw ExceptionNkiBadPin(-1); };
    Wizard->Next();
    EXPECT_THAT(Hook, IsEmpty());
    ASSERT_FALSE(Errors.empty());
    EXPECT_EQ(Errors.back(), PinIncorrect + "USER01");
    EXPECT_FALSE(Wizard->Done());
}

// A token pulled out during the write: the sentence says how to go on, and the token is chosen
// again when it comes back.
TEST_F(KeyTransferControllerTest, TokenPulledOutDuringTheWriteIsChosenAgainWhenItComesBack) {
    const TDeviceEntry a{"TOKEN A", "0A"}, b{"TOKEN B", "0B"};
    Devices.Tokens = {a, b};
    ReachPageTwo();
    Wizard->SetSelectedDevice(1);
    HookFailure = [this, a] {
        Devices.Tokens = {a};
        throw Exception("Устройство с UID 0B не найдено");
    };
    Wizard->Next();
    ASSERT_FALSE(Errors.empty());
    EXPECT_EQ(Errors.back(),
              "USB-токен «TOKEN B» не найден: он вынут из разъёма. Вставьте USB-токен снова и "
              "нажмите «Далее >» ещё раз.");
    Wizard->PollDevices();
    EXPECT_EQ(Lines.size(), 1u);
    EXPECT_EQ(Selected, -1);  // not the other token
    EXPECT_FALSE(Next);
    HookFailure = nullptr;
    Devices.Tokens = {b, a};
    Wizard->PollDevices();
    EXPECT_EQ(Selected, 0);
    EXPECT_TRUE(Next);
    Wizard->Next();
    ASSERT_EQ(Hook.size(), 2u);
    EXPECT_EQ(Hook[1].DeviceLine, "TOKEN B" + std::string(25, ' ') + "[0B]");
    EXPECT_TRUE(Wizard->Done());
}

TEST_F(KeyTransferControllerTest, PollChangesNothingWhenItFailsOrAStepBeganMeanwhile) {
    ReachPageTwo();
    Lines.clear();
    Wizard->PollDevices();  // the same tokens: nothing to show
    EXPECT_THAT(Lines, IsEmpty());
    Devices.Failure = [] { throw ExceptionNki(kCodeGeneralError); };
    Wizard->PollDevices();
    EXPECT_THAT(Errors, IsEmpty());
    EXPECT_EQ(Wizard->DeviceLines().size(), 1u);
    Devices.Failure = nullptr;

    UseDeferredSteps();
    FillPageOne();
    Wizard->Next();
    RunPending();
    RunPending();
    Devices.Tokens.push_back({"TOKEN 02", "02"});
    Wizard->PollDevices();
    Wizard->Next();  // the write begins before the poll has shown its listing
    RunPending();
    EXPECT_EQ(Wizard->DeviceLines().size(), 1u);
    RunPending();
    RunPending();
    EXPECT_TRUE(Wizard->Done());
    Wizard->PollDevices();
    EXPECT_TRUE(Pending.empty());
}

// Sets a variable for the life of the object, and puts the old value back.
class TEnvVar {
public:
    TEnvVar(const char* Name, const std::string& Value) : FName(Name) {
        if (const char* old = std::getenv(Name))
            FOld = old;
        ::setenv(Name, Value.c_str(), 1);
    }
    ~TEnvVar() {
        if (FOld)
            ::setenv(FName, FOld->c_str(), 1);
        else
            ::unsetenv(FName);
    }

private:
    const char* FName;
    std::optional<std::string> FOld;
};

// A token that takes neither derived PIN: the sentence says why, how many tries are left where
// the token tells, and whom to call; "Далее >" again on the same token with the same keys tries
// no PIN, until the token is pulled out or an input changes.
TEST_F(KeyTransferControllerTest, TokenThatTookNeitherPinIsNotTriedAgainWithTheSameKeys) {
    const std::string support = (Folder / "support.conf").string();
    std::ofstream(support)
        << "# the bank's desk\nphone = +7 495 000-00-00\nemail = help@bank.example\n";
    const TEnvVar file("BRELO_SUPPORT_FILE", support);
    const std::string refused =
        "USB-токен «TOKEN 01» не принял ни PIN-код из логина USER01, ни PIN-код из пароля: на нём "
        "записаны ключи с другим паролем, или он подготовлен для другого логина.";
    const std::string call =
        " Если ключи в папке — ваши последние ключи, позвоните в службу поддержки банка по "
        "телефону +7 495 000-00-00 или напишите на help@bank.example.";
    struct Case {
        int TriesLeft;
        std::string Tries;
    } cases[] = {
        {-1, ""},
        {4, " На токене осталось 4 попытки ввода PIN-кода."},
        {5, " На токене осталось 5 попыток ввода PIN-кода."},
        {21, " На токене осталась 21 попытка ввода PIN-кода."},
        {1, " На токене осталась последняя попытка ввода PIN-кода: программа её не тратит."},
        {0, " PIN-код токена заблокирован."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.TriesLeft);
        Wizard = std::make_unique<TKeyTransferController>(Keys, Devices, Events);
        Wizard->SetKeyPath(Folder.string());
        Wizard->SetPinsRefusedHint(" Ещё раз — не поможет.");
        ReachPageTwo();
        Order.clear();
        Devices.CertFailure = [&c] { throw EPinsRefused("CKR_PIN_INCORRECT", c.TriesLeft); };
        Wizard->Next();
        const std::string expected = refused + c.Tries + call + " Ещё раз — не поможет.";
        ASSERT_FALSE(Errors.empty());
        EXPECT_EQ(Errors.back(), expected);
        EXPECT_THAT(Order, ElementsAre("Refresh", "ReadCert"));

        Errors.clear();
        Wizard->Next();  // the same token, the same keys: no PIN tried
        EXPECT_THAT(Order, ElementsAre("Refresh", "ReadCert"));
        EXPECT_THAT(Errors, ElementsAre(expected));
        Wizard->Prev();
        Wizard->Next();  // proven again, listed again: still the same token and keys
        Wizard->Next();
        EXPECT_THAT(Order, ElementsAre("Refresh", "ReadCert"));
        EXPECT_THAT(Hook, IsEmpty());
    }

    // Each of these makes the next press try the PINs again.
    const std::vector<TDeviceEntry> listed = Devices.Tokens;
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"token pulled out and plugged in",
         [&] {
             Devices.Tokens.clear();
             Wizard->PollDevices();
             Devices.Tokens = listed;
             Wizard->PollDevices();
         }},
        {"another password", [&] { Wizard->Prev(), Wizard->SetPassword("other"), Wizard->Next(); }},
        {"another key file",
         [&] { Wizard->Prev(), Put("USER01.CER", "new cert"), Wizard->Next(); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        Order.clear();
        change();
        ASSERT_EQ(Page, TWizardPage::UsbToken);
        Wizard->SetSelectedDevice(0);
        Order.clear();
        Wizard->Next();
        EXPECT_THAT(Order, ElementsAre("Refresh", "ReadCert"));
    }
}

// A token pulled out during the write: the sentence says what the token holds now, as the write
// reported it.
TEST_F(KeyTransferControllerTest, TokenPulledOutSaysWhatTheTokenHoldsAsTheWriteReported) {
    const std::string removed = "USB-токен был отключён во время выполнения операции.";
    const std::string again = " Вставьте USB-токен снова и нажмите «Далее >» ещё раз.";
    struct Case {
        TKeysOnToken State;
        std::string Holds;
    } cases[] = {
        {TKeysOnToken::Unknown, ""},
        {TKeysOnToken::Old, " Ключи на USB-токене не изменились."},
        {TKeysOnToken::Writing,
         " На USB-токене остались прежние ключи или уже записаны новые, целиком; повторный "
         "перенос закончит запись."},
        {TKeysOnToken::NewLoginPin,
         " Новые ключи уже записаны на USB-токен, но его PIN-код ещё не изменён; повторный "
         "перенос закончит запись."},
        {TKeysOnToken::New,
         " Новые ключи записаны на USB-токен и его PIN-код изменён; повторный перенос проверит, "
         "что токен их принял."},
    };
    ReachPageTwo();
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.State));
        HookFailure = [&c] {
            NoteKeysOnToken(c.State);
            throw ExceptionNki(kCodeDeviceRemoved);
        };
        Wizard->Next();
        ASSERT_FALSE(Errors.empty());
        EXPECT_EQ(Errors.back(), removed + c.Holds + again);
    }
    // Pulled out while the token was read: nothing was written.
    HookFailure = nullptr;
    Devices.CertFailure = [] { throw ExceptionNki(kCodeDeviceRemoved); };
    Wizard->Next();
    EXPECT_EQ(Errors.back(), removed + " Ключи на USB-токене не изменились." + again);
}

// While the customer answers the question, no step text says the token is being written.
TEST_F(KeyTransferControllerTest, NoWriteStatusBehindTheQuestion) {
    ReachPageTwo();
    Devices.CertOnToken = "a certificate of other keys";
    std::vector<std::string> during;
    Events.AskReplace = [&](const TReplaceQuestion&) {
        during.push_back(TKeyTransferController::StepText(Wizard->Step()));
        return false;
    };
    Wizard = std::make_unique<TKeyTransferController>(Keys, Devices, Events);
    Wizard->SetKeyPath(Folder.string());
    ReachPageTwo();
    Steps.clear();
    Wizard->Next();
    EXPECT_THAT(during, ElementsAre(""));
    EXPECT_THAT(Steps,
                ElementsAre(TWizardStep::ReadToken, TWizardStep::AskReplace, TWizardStep::None));
}

// With the journal on, every text shown in red is in it with its step (a return-code name beside
// its sentence), and a programming error's sentence names the file; no password reaches it.
TEST_F(KeyTransferControllerTest, FailuresGoToTheJournalWhichTheInternalErrorNames) {
    const fs::path state = Folder / "state";
    const TEnvVar home("XDG_STATE_HOME", state.string());
    EnableErrorLog("BreloKeyTransfer");
    const std::string journal = (state / "BreloKeyTransfer/errors.log").string();
    ReachPageTwo("USER01");
    HookFailure = [] { throw ExceptionNki(0x30); };  // CKR_DEVICE_ERROR
    Wizard->Next();
    HookFailure = [] { Assert(false, "device line"); };
    Wizard->Next();
    EnableErrorLog("");
    ASSERT_FALSE(Errors.empty());
    EXPECT_EQ(Errors.back(),
              "Внутренняя ошибка программы. Сообщите о ней в банк; подробности записаны в журнал "
              "ошибок " +
                  journal);
    std::ifstream in(journal);
    std::stringstream text;
    text << in.rdbuf();
    const std::string written = text.str();
    EXPECT_NE(written.find("Запись ключей на USB-токен… Не вынимайте USB-токен из разъёма, пока "
                           "запись не закончится: CKR_DEVICE_ERROR: Сбой в работе USB-токена или "
                           "разъёма"),
              std::string::npos)
        << written;
    EXPECT_NE(written.find("внутренняя ошибка: Assertion failure"), std::string::npos) << written;
    EXPECT_EQ(written.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace brelo
