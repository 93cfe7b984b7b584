// The wizard end to end: typed into and clicked through its real window, over the real crypto
// manager and formats, onto a real PKCS#11 token; the result checked with pkcs11-tool.

#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <QProgressBar>
#include <QSettings>

#include "FormDriver.h"
#include "KeyTransferOnToken.h"
#include "brelo_test/Command.h"
#include "brelo_test/ScopedEnv.h"
#include "brelo_test/TempDir.h"
#include "demo/GostKeyPair.h"
#include "token/BreloUsbTokenUtils.h"
#include "token/nkiGetPinDefault.h"
#include "transfer/KeyTransferTexts.h"
#include "transfer/SupportContact.h"

namespace brelo::test {
namespace {

using ::testing::Each;
using ::testing::IsEmpty;

// Another customer's token: neither PIN opens it. TriesLeft as the token tells it (-1: not).
QString PinsRefused(int TriesLeft = -1) {
    return QString::fromStdString(
        PinsRefusedText("BRELO-01", "USER01", TriesLeft, SupportContact()) + PinsNotTriedAgainText);
}
const QString PinIncorrect = PinsRefused();

class WizardOnTokenTest : public KeyTransferOnToken {
protected:
    // The window lists tokens on its worker thread on its own; tests that change the test
    // module's settings in between must not race it, so page two polls only where asked.
    WizardOnTokenTest() {
        TMain::setPollInterval(0);
        // The key folder the window remembers goes to this test's own settings, not the user's.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           QString::fromStdString(FSettings.path().string()));
    }

    QApplication& Application = App();
    TempDir FSettings{"brelo-wizard-settings"};
    std::unique_ptr<TMain> Form;
    std::unique_ptr<TFormDriver> Ui;

    TFormDriver& Open(int PollMs = 0) {
        TMain::setPollInterval(PollMs);
        Form = std::make_unique<TMain>(Services().Keys(), Services().Devices());
        Ui = std::make_unique<TFormDriver>(*Form);
        Ui->Show();
        return *Ui;
    }
    // Page one as the customer fills it in: the login typed in lower case.
    void PageOne(const QString& ThePassword = QString::fromStdString(Password)) {
        Ui->Type("edUserName", "user01");
        Ui->Type("edUserPrivKeyPassw", ThePassword);
        Ui->Type("edPath", QString::fromStdString(KeyFolder()));
        Ui->Click("buNext");
    }
    void Close() {
        Ui.reset();
        Form.reset();
    }
    // The success text for the token with this label.
    std::string Written(const std::string& Label) {
        return "Ключи пользователя USER01 перенесены на USB-токен «" + Label + "» (номер " +
               SerialOf(Label) + ")";
    }
    ~WizardOnTokenTest() override {
        Close();
        TMain::setPollInterval(1000);
    }
};

// Counts the paint events the window handles.
class TPaintCounter : public QObject {
public:
    explicit TPaintCounter(QWidget& Window) : FWindow(Window) { qApp->installEventFilter(this); }
    ~TPaintCounter() override { qApp->removeEventFilter(this); }
    int Count = 0;

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override {
        auto* widget = qobject_cast<QWidget*>(Watched);
        if (Event->type() == QEvent::Paint && widget && widget->window() == &FWindow)
            ++Count;
        return false;
    }

private:
    QWidget& FWindow;
};

TEST_F(WizardOnTokenTest, MovesTheSixFilesOntoTheTokenUnderThePasswordPin) {
    PrepareToken("BRELO-01");
    MakeKeyFolder(true);
    auto& ui = Open();
    PageOne();
    ASSERT_EQ(ui.Page(), "tsUsbToken") << ui.Error().toStdString();
    ASSERT_EQ(ui.Devices().size(), 1);
    EXPECT_TRUE(ui.Devices()[0].startsWith("BRELO-01" + QString(24, ' ') + "["));
    ui.Choose(0);
    ui.Click("buNext");
    ASSERT_EQ(ui.Message().toStdString(), Written("BRELO-01")) << ui.Error().toStdString();
    EXPECT_EQ(ui.Caption("buNext"), "Готово");

    const auto entries = TokenEntries("BRELO-01", Password);
    const char* files[] = {"CA.CER",     "TRANSPORT.CER", "USER01.CER",
                           "USER01.KEY", "USER01.CER2",   "USER01.KEY2"};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(entries[i], KeyFile(files[i])) << files[i];
    EXPECT_THAT(std::vector<ByteString>(entries.begin() + 6, entries.begin() + 14),
                Each(IsEmpty()));
    EXPECT_FALSE(TokenOpensWith("BRELO-01", Login));  // the login's PIN is gone
}

TEST_F(WizardOnTokenTest, WithoutGostTheTokensGostEntriesStayEmpty) {
    PrepareToken("BRELO-01");
    MakeKeyFolder(false);
    auto& ui = Open();
    PageOne();
    ASSERT_EQ(ui.Page(), "tsUsbToken") << ui.Error().toStdString();
    EXPECT_FALSE(ui.Get<QLabel>("labelCertWarning")->isVisible());  // nothing to warn about
    ui.Click("buNext");
    ASSERT_EQ(ui.Message().toStdString(), Written("BRELO-01")) << ui.Error().toStdString();
    const auto entries = TokenEntries("BRELO-01", Password);
    EXPECT_EQ(entries[3], KeyFile("USER01.KEY"));
    EXPECT_EQ(entries[4], "");
    EXPECT_EQ(entries[5], "");
}

TEST_F(WizardOnTokenTest, CertificateEndingSoonIsAWarningOnPageTwoAndTheTransferGoesOn) {
    PrepareToken("BRELO-01");
    {
        ScopedEnv days("DAYS", "10");
        MakeKeyFolder(false);
    }
    auto& ui = Open();
    auto* warning = ui.Get<QLabel>("labelCertWarning");
    PageOne();
    ASSERT_EQ(ui.Page(), "tsUsbToken") << ui.Error().toStdString();
    EXPECT_TRUE(warning->isVisible());
    EXPECT_EQ(warning->text(),
              "Внимание: срок действия сертификата пользователя истекает через 10 дней. Ключи "
              "можно перенести, но для работы с банком обратитесь в банк за новым сертификатом");
    ui.Click("buNext");
    EXPECT_EQ(ui.Message().toStdString(), Written("BRELO-01")) << ui.Error().toStdString();
}

TEST_F(WizardOnTokenTest, KeyFailuresStayOnPageOne) {
    PrepareToken("BRELO-01");
    MakeKeyFolder(true);
    auto& ui = Open();

    PageOne("не тот пароль");
    EXPECT_EQ(ui.Page(), "tsCert");
    EXPECT_EQ(ui.Error(), "Указан неверный пароль к секретному ключу");

    // A damaged customer key: the PEM armour stays, the body does not.
    const std::string key = KeyFile("USER01.KEY");
    WriteFile(KeyFolder() + "/USER01.KEY",
              key.substr(0, key.size() / 2) + "\n-----END RSA PRIVATE KEY-----\n");
    PageOne();
    EXPECT_EQ(ui.Page(), "tsCert");
    EXPECT_EQ(ui.Error(),
              "Неверный формат ключа пользователя. Проверьте ключевую дискету (Файл секретного "
              "ключа повреждён. Обратитесь в банк за новой ключевой дискетой)");

    WriteFile(KeyFolder() + "/USER01.KEY", key);
    std::filesystem::remove(KeyFolder() + "/USER01.KEY2");
    PageOne();
    EXPECT_EQ(ui.Error(), "Отсутствует секретный ключ — USER01.KEY2");

    // The GOST key under another password: the GOST format's own failure.
    std::filesystem::remove(KeyFolder() + "/USER01.CER2");
    MakeGostKeyPair(KeyFolder(), Login, SecureString("другой пароль"));
    PageOne();
    EXPECT_EQ(ui.Page(), "tsCert");
    EXPECT_EQ(ui.Error(),
              "Ошибка: Секретный ключ ГОСТ (файл .KEY2) не открывается этим паролем: он повреждён "
              "или защищён другим паролем. Обратитесь в банк за новой ключевой дискетой");
}

TEST_F(WizardOnTokenTest, NoTokenLeavesNextDisabled) {
    MakeKeyFolder(false);
    auto& ui = Open();
    PageOne();
    ASSERT_EQ(ui.Page(), "tsUsbToken") << ui.Error().toStdString();
    EXPECT_THAT(ui.Devices(), IsEmpty());
    EXPECT_FALSE(ui.NextEnabled());
    EXPECT_EQ(ui.Error(), "");
}

TEST_F(WizardOnTokenTest, TokenOfAnotherCustomerRefusesTheLoginPin) {
    PrepareToken("BRELO-01", "IVANOV");
    MakeKeyFolder(false);
    auto& ui = Open();
    PageOne();
    ASSERT_EQ(ui.Page(), "tsUsbToken") << ui.Error().toStdString();
    ui.Click("buNext");
    EXPECT_EQ(ui.Error(), PinIncorrect);
    EXPECT_EQ(ui.Page(), "tsUsbToken");
    EXPECT_TRUE(ui.NextEnabled());
    EXPECT_EQ(ui.Caption("buNext"), "Далее >");
    EXPECT_EQ(TokenEntries("BRELO-01", "IVANOV")[2], "");  // nothing written
}

TEST_F(WizardOnTokenTest, TokenRemovedDuringTheWriteThenARetrySucceeds) {
    PrepareToken("BRELO-01");
    MakeKeyFolder(true);
    auto& ui = Open();
    PageOne();
    ASSERT_EQ(ui.Page(), "tsUsbToken") << ui.Error().toStdString();
    {
        ScopedEnv fail("BRELO_P11_FAIL_FUNCTION", "C_SetAttributeValue");
        ScopedEnv rv("BRELO_P11_FAIL_RV", "CKR_DEVICE_REMOVED");
        ui.Click("buNext");
    }
    // Pulled out inside the block write: the old block or the new one, whole; the PIN as it was.
    EXPECT_EQ(ui.Error(),
              "USB-токен был отключён во время выполнения операции. На USB-токене остались "
              "прежние ключи или уже записаны новые, целиком; повторный перенос закончит запись. "
              "Вставьте USB-токен снова и нажмите «Далее >» ещё раз.");
    EXPECT_EQ(ui.Page(), "tsUsbToken");
    EXPECT_TRUE(TokenOpensWith("BRELO-01", Login));

    ui.Click("buNext");
    EXPECT_EQ(ui.Message().toStdString(), Written("BRELO-01")) << ui.Error().toStdString();
    EXPECT_EQ(TokenEntries("BRELO-01", Password)[5], KeyFile("USER01.KEY2"));
}

TEST_F(WizardOnTokenTest, KeyFileThatCannotBeReadIsNamed) {
    PrepareToken("BRELO-01");
    MakeKeyFolder(false);
    auto& ui = Open();
    PageOne();
    ASSERT_EQ(ui.Page(), "tsUsbToken") << ui.Error().toStdString();
    // Gone since page one, and a folder in its place (unreadable for root too).
    std::filesystem::remove(KeyFolder() + "/TRANSPORT.CER");
    std::filesystem::create_directory(KeyFolder() + "/TRANSPORT.CER");
    ui.Click("buNext");
    EXPECT_EQ(ui.Error(), "Не найден файл — TRANSPORT.CER");
    EXPECT_EQ(ui.Page(), "tsUsbToken");
    EXPECT_TRUE(TokenOpensWith("BRELO-01", Login));
}

// A slow token: the write takes seconds, and the window keeps painting (the status line and
// its moving bar) and keeps "Отмена" off until it ends.
TEST_F(WizardOnTokenTest, SlowTokenLeavesTheWindowPaintingWhileItWrites) {
    PrepareToken("BRELO-01");
    MakeKeyFolder(false);
    ScopedEnv delay("BRELO_P11_DELAY_MS", "1500");
    ScopedEnv only("BRELO_P11_DELAY_FUNCTION", "C_SetAttributeValue");
    auto& ui = Open();
    PageOne();
    ASSERT_EQ(ui.Page(), "tsUsbToken") << ui.Error().toStdString();
    TPaintCounter painted(*Form);
    ui.ClickOnly("buNext");
    EXPECT_TRUE(Form->isBusy());
    QTRY_COMPARE_WITH_TIMEOUT(ui.Get<QLabel>("lbStatus")->text(),
                              QString("Запись ключей на USB-токен… Не вынимайте USB-токен из "
                                      "разъёма, пока запись не закончится"),
                              30000);
    EXPECT_FALSE(ui.Get<QPushButton>("btExit")->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(painted.Count >= 3 || !Form->isBusy(), 30000);
    EXPECT_GE(painted.Count, 3);
    EXPECT_TRUE(Form->isBusy()) << "the write ended before the window painted three times";
    ui.WaitIdle(60000);
    EXPECT_EQ(ui.Message().toStdString(), Written("BRELO-01")) << ui.Error().toStdString();
    Close();  // before the settings go back
}

// Another customer's token: the login's and the password's PIN are tried once each, and pressing
// "Далее >" again tries none (a try more per press would lock the token in three presses). The
// sentence says the tries left where the token's flags tell them.
class NeitherPin : public WizardOnTokenTest {
protected:
    // With Tries on the token's counter: the sentence tells Told tries left.
    void PressThreeTimes(const char* Tries, int Told) {
        PrepareToken("BRELO-01", "IVANOV");
        MakeKeyFolder(false);
        TempDir dir("brelo-pinlog");
        ScopedEnv tries("BRELO_P11_PIN_TRIES", Tries);
        ScopedEnv log("BRELO_P11_PIN_LOG", (dir.path() / "log").string());
        auto& ui = Open();
        PageOne();
        ASSERT_EQ(ui.Page(), "tsUsbToken") << ui.Error().toStdString();
        ui.Click("buNext");
        EXPECT_EQ(ui.Error().toStdString(), PinsRefused(Told).toStdString());
        ui.Click("buNext");
        ui.Click("buNext");
        EXPECT_EQ(ui.Error().toStdString(), PinsRefused(Told).toStdString());
        std::istringstream lines(ReadFile(dir.path() / "log"));
        int logins = 0;
        for (std::string line; std::getline(lines, line);)
            logins += line.starts_with("C_Login USER");
        EXPECT_EQ(logins, 2);
        Close();  // before the settings go back
    }
};

TEST_F(NeitherPin, ManyTriesLeftAreNotCountedByAPkcs11Token) {
    PressThreeTimes("5", -1);
}

TEST_F(NeitherPin, TheLastTryIsTold) {
    PressThreeTimes("3", 1);
}

// The first write goes to another customer's token and is refused; a token plugged in after it
// shows up on page two and takes the keys; pulled out, it goes from the list.
TEST_F(WizardOnTokenTest, TokenPluggedInAfterAFailedWriteCanBeWritten) {
    PrepareToken("BRELO-01", "IVANOV");
    MakeKeyFolder(false);
    TempDir devices("brelo-native");
    ScopedEnv root("NKICNT_DEVICES", devices.path().string());
    auto& ui = Open(100);
    PageOne();
    ASSERT_EQ(ui.Page(), "tsUsbToken") << ui.Error().toStdString();
    ASSERT_EQ(ui.Devices().size(), 1);
    ui.Click("buNext");
    ASSERT_EQ(ui.Error(), PinIncorrect);

    const CommandResult plugged =
        RunCommand({NKICNT_DEVICE_TOOL, "create", "Bank key", "--uid", "00A1B2C3D4E5F607", "--pin",
                    "52521029" /* USER01's native PIN, reference/pins.md */, "--puk", "ABCD0123",
                    "--sizes", "4096,2048,-1,-1", "--root", devices.path().string()});
    ASSERT_TRUE(plugged.ok()) << plugged.err;
    const QString line = QString::fromStdString(TBreloUsbTokenInt::PadTokenName("Bank key")) +
                         "[00A1-B2C3-D4E5-F607]";
    QTRY_VERIFY_WITH_TIMEOUT(ui.Devices().contains(line), 20000);
    EXPECT_TRUE(ui.Get<QListWidget>("lbxDevices")->currentItem()->text().startsWith("BRELO-01"));
    ui.Choose(ui.Devices().indexOf(line));
    ui.Click("buNext");
    EXPECT_EQ(
        ui.Message().toStdString(),
        "Ключи пользователя USER01 перенесены на USB-токен «Bank key» (номер 00A1-B2C3-D4E5-F607)")
        << ui.Error().toStdString();
    Close();

    auto& again = Open(100);
    PageOne();
    ASSERT_EQ(again.Devices().size(), 2);
    std::filesystem::remove_all(devices.path() / "Bank key");
    QTRY_COMPARE_WITH_TIMEOUT(again.Devices().size(), 1, 20000);
    Close();  // before the settings go back
}

// A second key set for the same login: the wizard asks before it replaces the keys on the
// token (declined: the token keeps its keys); the same keys again need no question.
TEST_F(WizardOnTokenTest, KeysOfAnotherCertificateAreReplacedOnlyWhenTheCustomerAgrees) {
    PrepareToken("BRELO-01");
    MakeKeyFolder(false);
    auto& first = Open();
    PageOne();
    first.Click("buNext");
    ASSERT_EQ(first.Message().toStdString(), Written("BRELO-01")) << first.Error().toStdString();
    const ByteString firstCert = KeyFile("USER01.CER");
    Close();

    MakeKeyFolder(false);  // new keys, a new certificate
    ASSERT_NE(KeyFile("USER01.CER"), firstCert);
    auto& ui = Open();
    PageOne();
    ASSERT_EQ(ui.Page(), "tsUsbToken") << ui.Error().toStdString();
    TMain::setNextReplaceAnswer(false);
    ui.Click("buNext");
    EXPECT_EQ(ui.Notice(), "Ключи на USB-токене оставлены как были");
    EXPECT_TRUE(TMain::lastReplaceQuestion().startsWith(
        "На USB-токене «BRELO-01» уже записаны ключи с другим сертификатом."))
        << TMain::lastReplaceQuestion().toStdString();
    EXPECT_TRUE(TMain::lastReplaceQuestion().contains("На токене: USER01, действует с "));
    EXPECT_EQ(TokenEntries("BRELO-01", Password)[2], firstCert);

    TMain::setNextReplaceAnswer(true);
    ui.Click("buNext");
    EXPECT_EQ(ui.Message().toStdString(), Written("BRELO-01")) << ui.Error().toStdString();
    EXPECT_EQ(TokenEntries("BRELO-01", Password)[2], KeyFile("USER01.CER"));
    Close();

    // The same keys once more: written without a question.
    auto& again = Open();
    PageOne();
    TMain::setNextReplaceAnswer(false);
    again.Click("buNext");
    EXPECT_EQ(again.Message().toStdString(), Written("BRELO-01")) << again.Error().toStdString();
    EXPECT_TRUE(TMain::lastReplaceQuestion().isEmpty());
    TMain::setNextReplaceAnswer(std::nullopt);
}

// A native token pulled out before the write: the sentence says to plug it back and press
// "Далее >" again; the empty list says what to do; plugged back, the token is listed and chosen
// again, and the retry writes it.
TEST_F(WizardOnTokenTest, TokenPulledOutIsListedAndChosenAgainWhenItComesBack) {
    MakeKeyFolder(false);
    TempDir devices("brelo-native");
    ScopedEnv root("NKICNT_DEVICES", devices.path().string());
    const CommandResult plugged =
        RunCommand({NKICNT_DEVICE_TOOL, "create", "Bank key", "--uid", "00A1B2C3D4E5F607", "--pin",
                    Md5DecimalPin(Login).str(), "--puk", "ABCD0123", "--sizes", "4096,2048,-1,-1",
                    "--root", devices.path().string()});
    ASSERT_TRUE(plugged.ok()) << plugged.err;
    auto& ui = Open(100);
    PageOne();
    ASSERT_EQ(ui.Page(), "tsUsbToken") << ui.Error().toStdString();
    ASSERT_EQ(ui.Devices().size(), 1);
    ASSERT_TRUE(ui.NextEnabled());

    const auto token = devices.path() / "Bank key";
    const auto away = devices.path().parent_path() / (devices.path().filename().string() + "-away");
    std::filesystem::rename(token, away);
    ui.Click("buNext");
    EXPECT_EQ(ui.Error(),
              "USB-токен «Bank key» не найден: он вынут из разъёма. Ключи на USB-токене не "
              "изменились. Вставьте USB-токен снова и нажмите «Далее >» ещё раз.");
    QTRY_VERIFY_WITH_TIMEOUT(ui.Devices().isEmpty(), 20000);
    EXPECT_TRUE(ui.Get<QLabel>("labelNoDevices")->isVisible());
    EXPECT_FALSE(ui.NextEnabled());

    std::filesystem::rename(away, token);
    QTRY_COMPARE_WITH_TIMEOUT(ui.Devices().size(), 1, 20000);
    EXPECT_FALSE(ui.Get<QLabel>("labelNoDevices")->isVisible());
    EXPECT_TRUE(ui.NextEnabled());
    ui.Click("buNext");
    EXPECT_EQ(ui.Message(),
              "Ключи пользователя USER01 перенесены на USB-токен «Bank key» (номер "
              "00A1-B2C3-D4E5-F607)")
        << ui.Error().toStdString();
    Close();  // before the settings go back
}

}  // namespace
}  // namespace brelo::test
