// The wizard window over fake crypto and token layers: controls, captions, the upper-case
// login, the browse seam and the page flow, driven by typing and clicking; the keyboard, double
// clicks, input while a step runs and tokens plugged in while page two is shown.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QDir>
#include <QFontInfo>
#include <QProgressBar>
#include <filesystem>
#include <fstream>

#include "FormDriver.h"
#include "StubLayers.h"
#include "core/CryptoErrors.h"
#include "token/BreloUsbTokenUtils.h"

namespace brelo::test {
namespace {

namespace fs = std::filesystem;

class WizardFormTest : public ::testing::Test {
protected:
    WizardFormTest() {
        std::string pattern = (fs::temp_directory_path() / "brelo-form-XXXXXX").string();
        Folder = ::mkdtemp(pattern.data());
        for (const char* name : {"CA.CER", "TRANSPORT.CER", "USER01.CER", "USER01.KEY"})
            std::ofstream(Folder / name) << name;
        TBreloUsbTokenInt::SetWriteKeysProc(
            [this](const TTokenIdentity& token, const SecureString&, const std::string& login,
                   const ByteString&, const ByteString&, const ByteString&, const ByteString&,
                   const ByteString&, const ByteString&) {
                WriteGate.Pass();
                Written.push_back(TKeyTransferController::DeviceLine({token.Label, token.Serial}) +
                                  "|" + login);
                return true;
            });
        Ui.Show();
    }
    ~WizardFormTest() override {
        TBreloUsbTokenInt::SetWriteKeysProc(nullptr);
        fs::remove_all(Folder);
    }
    void FillPageOne(const QString& Login = "user01") {
        Ui.Type("edUserName", Login);
        Ui.Type("edUserPrivKeyPassw", "secret");
        Ui.Type("edPath", QString::fromStdString(Folder.string()));
    }

    QApplication& Application = App();
    void ReachPageTwo() {
        FillPageOne();
        Ui.Click("buNext");
        ASSERT_EQ(Ui.Page(), "tsUsbToken") << Ui.Error().toStdString();
    }
    QString Status() const {
        auto* status = Ui.Get<QWidget>("pnStatus");
        return status->isVisible() ? Ui.Get<QLabel>("lbStatus")->text() : QString();
    }

    fs::path Folder;
    TGate WriteGate;
    TStubKeys Keys;
    TStubTokens Devices{{{"TOKEN A", "0A"}, {"TOKEN B", "0B"}}};
    std::vector<std::string> Written;
    TMain Form{Keys, Devices};
    TFormDriver Ui{Form};
};

TEST_F(WizardFormTest, StartsOnPageOneWithItsControls) {
    EXPECT_EQ(Form.windowTitle(), "Перенос ключей на USB токен");
    EXPECT_GE(Form.width(), 410);
    EXPECT_GE(Form.height(), 280);
    EXPECT_EQ(Form.minimumSize(), QSize(410, 280));
    EXPECT_EQ(Ui.Page(), "tsCert");
    EXPECT_FALSE(Ui.Get<QPushButton>("btPrev")->isVisible());
    EXPECT_EQ(Ui.Caption("buNext"), "Далее >");
    EXPECT_EQ(Ui.Caption("btExit"), "Отмена");
    EXPECT_FALSE(Ui.NextEnabled());
    EXPECT_EQ(Ui.Error(), "");
    EXPECT_EQ(Ui.Message(), "");
    EXPECT_EQ(Ui.Get<QLineEdit>("edPath")->text(), QDir::currentPath());
    EXPECT_EQ(Ui.Get<QLineEdit>("edUserPrivKeyPassw")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(Ui.Get<QLineEdit>("edUserName")->toolTip(), "Имя пользователя системы");
    EXPECT_EQ(Ui.Get<QWidget>("pnBottom")->height(), 82);
}

TEST_F(WizardFormTest, LoginIsUpperCasedAndNextNeedsLoginAndPassword) {
    Ui.Type("edUserName", "user01 ф");
    EXPECT_EQ(Ui.Get<QLineEdit>("edUserName")->text(), "USER01 Ф");
    EXPECT_FALSE(Ui.NextEnabled());
    Ui.Type("edUserPrivKeyPassw", "  ");
    EXPECT_FALSE(Ui.NextEnabled());
    Ui.Type("edUserPrivKeyPassw", " b ");
    EXPECT_TRUE(Ui.NextEnabled());
    Ui.Type("edUserName", "   ");
    EXPECT_FALSE(Ui.NextEnabled());
}

TEST_F(WizardFormTest, FolderButtonBrowsesFromTheTypedFolderOrTheCurrentOne) {
    const QString folder = QString::fromStdString(Folder.string());
    Ui.Type("edPath", folder);
    TMain::setNextFolderName(QString("/chosen"));
    Ui.Click("edPathButton");
    EXPECT_EQ(TMain::lastBrowsePrompt(), "Введите путь к ключу");
    EXPECT_EQ(TMain::lastBrowseStart(), folder + "/");
    EXPECT_EQ(Ui.Get<QLineEdit>("edPath")->text(), "/chosen");

    // "/chosen" does not exist: browsing starts in the current folder; cancel keeps the text.
    TMain::setNextFolderName(std::nullopt);
    Ui.Click("edPathButton");
    EXPECT_EQ(TMain::lastBrowseStart(), QDir::currentPath());
    EXPECT_EQ(Ui.Get<QLineEdit>("edPath")->text(), "/chosen");
}

TEST_F(WizardFormTest, WalksBothPagesToTheSuccessState) {
    FillPageOne();
    Ui.Click("buNext");
    ASSERT_EQ(Ui.Page(), "tsUsbToken") << Ui.Error().toStdString();
    EXPECT_TRUE(Ui.Get<QPushButton>("btPrev")->isVisible());
    ASSERT_EQ(Ui.Devices().size(), 2);
    EXPECT_EQ(Ui.Devices()[1], "TOKEN B" + QString(25, ' ') + "[0B]");
    EXPECT_EQ(Ui.Get<QListWidget>("lbxDevices")->currentRow(), 0);

    Ui.Choose(1);
    Ui.Click("buNext");
    ASSERT_EQ(Written.size(), 1u);
    EXPECT_EQ(Written[0], "TOKEN B" + std::string(25, ' ') + "[0B]|USER01");
    EXPECT_EQ(Ui.Message(), "Ключи пользователя USER01 перенесены на USB токен");
    EXPECT_EQ(Ui.Error(), "");
    EXPECT_EQ(Ui.Caption("buNext"), "Готово");
    EXPECT_FALSE(Ui.Get<QPushButton>("btPrev")->isEnabled());
    EXPECT_FALSE(Ui.Get<QPushButton>("btExit")->isEnabled());

    QTest::keyClick(&Form, Qt::Key_Escape);  // "Отмена" is off: Escape does nothing
    EXPECT_TRUE(Form.isVisible());
    Ui.Click("buNext");
    EXPECT_FALSE(Form.isVisible());
    EXPECT_EQ(Written.size(), 1u);
}

TEST_F(WizardFormTest, ErrorShowsInRedAndBackKeepsIt) {
    Keys.RefusePassword = true;
    FillPageOne();
    Ui.Click("buNext");
    EXPECT_EQ(Ui.Page(), "tsCert");
    EXPECT_EQ(Ui.Error(), "Указан неверный пароль к секретному ключу");
    EXPECT_EQ(Ui.Get<QLineEdit>("edUserPrivKeyPassw")->text(), "secret");

    Keys.RefusePassword = false;
    Ui.Click("buNext");
    ASSERT_EQ(Ui.Page(), "tsUsbToken");
    EXPECT_EQ(Ui.Error(), "");
    Ui.Click("btPrev");
    EXPECT_EQ(Ui.Page(), "tsCert");
    EXPECT_FALSE(Ui.Get<QPushButton>("btPrev")->isVisible());
    EXPECT_TRUE(Ui.NextEnabled());
}

// A token's texts reach the messages (a name, a serial number): they show as they are, never
// as markup.
TEST_F(WizardFormTest, MessagesShowTokenTextsAsPlainText) {
    for (const char* name : {"lbError", "lbMessage", "labelCertWarning", "lbStatus"})
        EXPECT_EQ(Ui.Get<QLabel>(name)->textFormat(), Qt::PlainText) << name;
    TBreloUsbTokenInt::SetWriteKeysProc(
        [](auto&&...) -> bool { throw Exception("USB токен «<h1>OK!</h1>» больше не найден"); });
    ReachPageTwo();
    Ui.Click("buNext");
    EXPECT_EQ(Ui.Error(), "USB токен «<h1>OK!</h1>» больше не найден");
}

TEST_F(WizardFormTest, CancelClosesOnEitherPage) {
    Ui.Click("btExit");
    EXPECT_FALSE(Form.isVisible());
    Form.show();
    FillPageOne();
    Ui.Click("buNext");
    QTest::keyClick(&Form, Qt::Key_Escape);
    EXPECT_FALSE(Form.isVisible());
}

TEST_F(WizardFormTest, EnterWalksTheWholeWizardAndFocusFollows) {
    Ui.Type("edPath", QString::fromStdString(Folder.string()));
    Ui.Get<QLineEdit>("edUserName")->setFocus();
    QTest::keyClicks(QApplication::focusWidget(), "user01");
    Ui.Key(Qt::Key_Tab);
    EXPECT_EQ(Ui.Focus(), "edUserPrivKeyPassw");
    QTest::keyClicks(QApplication::focusWidget(), "secret");
    Ui.Key(Qt::Key_Return);  // in the password field
    ASSERT_EQ(Ui.Page(), "tsUsbToken") << Ui.Error().toStdString();
    EXPECT_EQ(Ui.Focus(), "lbxDevices");
    Ui.Key(Qt::Key_Down);
    Ui.Key(Qt::Key_Enter);  // the keypad's Enter
    ASSERT_EQ(Written.size(), 1u);
    EXPECT_EQ(Written[0], "TOKEN B" + std::string(25, ' ') + "[0B]|USER01");
    EXPECT_EQ(Ui.Caption("buNext"), "Готово");
    EXPECT_EQ(Ui.Focus(), "buNext");
    Ui.Key(Qt::Key_Return);
    EXPECT_FALSE(Form.isVisible());
    EXPECT_EQ(Written.size(), 1u);
}

TEST_F(WizardFormTest, FocusGoesToTheFirstEmptyFieldOrTheRefusedPassword) {
    EXPECT_EQ(Ui.Focus(), "edUserName");
    Keys.RefusePassword = true;
    FillPageOne();
    Ui.Click("buNext");
    ASSERT_EQ(Ui.Error(), "Указан неверный пароль к секретному ключу");
    EXPECT_EQ(Ui.Focus(), "edUserPrivKeyPassw");
    EXPECT_EQ(Ui.Get<QLineEdit>("edUserPrivKeyPassw")->selectedText(), "secret");

    Keys.RefusePassword = false;
    Ui.Click("buNext");
    ASSERT_EQ(Ui.Page(), "tsUsbToken");
    Ui.Get<QLineEdit>("edUserName")->clear();
    Ui.Click("btPrev");
    EXPECT_EQ(Ui.Focus(), "edUserName");
}

TEST_F(WizardFormTest, EveryControlIsReachableByTabAndNamedForAScreenReader) {
    FillPageOne();
    Ui.Get<QLineEdit>("edUserName")->setFocus();
    QStringList order{Ui.Focus()};
    for (int i = 0; i < 5; ++i) {
        Ui.Key(Qt::Key_Tab);
        order << Ui.Focus();
    }
    EXPECT_EQ(order, QStringList({"edUserName", "edUserPrivKeyPassw", "edPath", "edPathButton",
                                  "buNext", "btExit"}));

    // Alt with a label's underlined letter moves to its field.
    QTest::sendKeyEvent(QTest::Click, QApplication::focusWidget(),
                        static_cast<Qt::Key>(QChar(u'П').unicode()), QStringLiteral("п"),
                        Qt::AltModifier);
    EXPECT_EQ(Ui.Focus(), "edUserPrivKeyPassw");

    for (const char* name : {"edUserName", "edUserPrivKeyPassw", "edPath", "edPathButton",
                             "lbxDevices", "btPrev", "buNext", "btExit", "lbStatus"}) {
        auto* widget = Ui.Get<QWidget>(name);
        EXPECT_FALSE(widget->accessibleName().isEmpty()) << name;
    }
    for (const char* name : {"edUserName", "edUserPrivKeyPassw", "edPath", "lbxDevices", "buNext"})
        EXPECT_FALSE(Ui.Get<QWidget>(name)->accessibleDescription().isEmpty()) << name;
}

// A double click on "Далее >": the second click arrives while the step runs, or after it.
TEST_F(WizardFormTest, DoubleClickOnPageOneStopsOnPageTwoWithNothingWritten) {
    for (const bool secondClickAfterTheStep : {false, true}) {
        SCOPED_TRACE(secondClickAfterTheStep ? "after" : "during");
        Written.clear();
        FillPageOne();
        auto* next = Ui.Get<QPushButton>("buNext");
        Keys.Gate.Close();
        QTest::mouseClick(next, Qt::LeftButton);
        if (secondClickAfterTheStep) {
            Keys.Gate.Open();
            Ui.WaitIdle();
        }
        QTest::mouseDClick(next, Qt::LeftButton);
        QTest::mouseRelease(next, Qt::LeftButton);
        Keys.Gate.Open();
        Ui.WaitIdle();
        ASSERT_EQ(Ui.Page(), "tsUsbToken") << Ui.Error().toStdString();
        EXPECT_EQ(Ui.Devices().size(), 2);
        Ui.WaitIdle();
        EXPECT_TRUE(Written.empty());
        Ui.Click("btPrev");
    }
}

TEST_F(WizardFormTest, DoubleClickOnPageTwoLeavesTheSuccessTextShown) {
    ReachPageTwo();
    auto* next = Ui.Get<QPushButton>("buNext");
    WriteGate.Close();
    QTest::mouseClick(next, Qt::LeftButton);
    QTest::mouseDClick(next, Qt::LeftButton);  // during the write
    QTest::mouseRelease(next, Qt::LeftButton);
    WriteGate.Open();
    Ui.WaitIdle();
    QTest::mouseDClick(next, Qt::LeftButton);  // after it: a double click on "Готово"
    QTest::mouseRelease(next, Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_TRUE(Form.isVisible());
    EXPECT_EQ(Ui.Message(), "Ключи пользователя USER01 перенесены на USB токен");
    EXPECT_EQ(Written.size(), 1u);
}

// Each step shows its text and a moving bar; input meanwhile is dropped, not queued; "Отмена"
// acts while keys are proved or tokens listed, never while the token is written.
TEST_F(WizardFormTest, StatusLineNamesTheRunningStepAndInputWaitsForNothing) {
    struct Case {
        const char* Text;
        TGate& Gate;
        bool OnPageTwo;
        bool CancelWorks;
    } cases[] = {
        {"Проверка ключей…", Keys.Gate, false, true},
        {"Поиск USB токенов…", Devices.Gate, false, true},
        {"Запись ключей на USB токен…", WriteGate, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        Written.clear();
        TMain form(Keys, Devices);
        TFormDriver ui(form);
        ui.Show();
        ui.Type("edUserName", "user01");
        ui.Type("edUserPrivKeyPassw", "secret");
        ui.Type("edPath", QString::fromStdString(Folder.string()));
        if (c.OnPageTwo)
            ui.Click("buNext");
        c.Gate.Close();
        ui.ClickOnly("buNext");
        QTRY_COMPARE_WITH_TIMEOUT(form.findChild<QLabel*>("lbStatus")->text(), QString(c.Text),
                                  10000);
        EXPECT_TRUE(form.findChild<QLabel*>("lbStatus")->isVisible());
        EXPECT_TRUE(form.findChild<QProgressBar*>("pbBusy")->isVisible());
        EXPECT_FALSE(ui.NextEnabled());
        EXPECT_FALSE(ui.Get<QPushButton>("btPrev")->isEnabled());
        EXPECT_EQ(ui.Get<QPushButton>("btExit")->isEnabled(), c.CancelWorks);

        auto* password = ui.Get<QLineEdit>("edUserPrivKeyPassw");
        QTest::keyClicks(password, "xyz");
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &form,
                        Qt::Key_Return);
        QTest::mouseClick(ui.Get<QPushButton>("buNext"), Qt::LeftButton);
        QApplication::processEvents();
        EXPECT_EQ(password->text(), "secret");

        QTest::keyClick(&form, Qt::Key_Escape);
        form.close();
        QApplication::processEvents();
        EXPECT_EQ(form.isVisible(), !c.CancelWorks);
        c.Gate.Open();
        ui.WaitIdle();
        QApplication::processEvents();
        EXPECT_FALSE(form.isVisible());  // a close asked for during the write comes after it
        EXPECT_EQ(Written.size(), c.OnPageTwo ? 1u : 0u);
    }
}

TEST_F(WizardFormTest, PageTwoFollowsTokensPluggedInAndPulledOut) {
    TMain::setPollInterval(50);
    TMain form(Keys, Devices);
    TMain::setPollInterval(1000);
    TFormDriver ui(form);
    ui.Show();
    ui.Type("edUserName", "user01");
    ui.Type("edUserPrivKeyPassw", "secret");
    ui.Type("edPath", QString::fromStdString(Folder.string()));
    ui.Click("buNext");
    ASSERT_EQ(ui.Page(), "tsUsbToken");
    auto* list = ui.Get<QListWidget>("lbxDevices");
    ui.Choose(1);

    const auto line = [](const char* Name, const char* UID) {
        return QString(Name).leftJustified(32, ' ') + "[" + UID + "]";
    };
    Devices.Set({{"TOKEN A", "0A"}, {"TOKEN C", "0C"}, {"TOKEN B", "0B"}});
    QTRY_COMPARE_WITH_TIMEOUT(ui.Devices().size(), 3, 10000);
    EXPECT_EQ(list->currentRow(), 2);  // still TOKEN B
    EXPECT_EQ(list->currentItem()->text(), line("TOKEN B", "0B"));

    Devices.Set({{"TOKEN A", "0A"}, {"TOKEN C", "0C"}});
    QTRY_COMPARE_WITH_TIMEOUT(ui.Devices().size(), 2, 10000);
    EXPECT_EQ(list->currentRow(), -1);  // the chosen token is gone: no other is chosen for it
    EXPECT_FALSE(ui.NextEnabled());
    ui.Choose(1);
    EXPECT_TRUE(ui.NextEnabled());

    Devices.Set({});
    QTRY_VERIFY_WITH_TIMEOUT(ui.Devices().isEmpty(), 10000);
    EXPECT_FALSE(ui.NextEnabled());
    Devices.Set({{"TOKEN D", "0D"}});
    QTRY_COMPARE_WITH_TIMEOUT(ui.Devices(), QStringList{line("TOKEN D", "0D")}, 10000);
    EXPECT_EQ(list->currentRow(), 0);
    ui.Click("buNext");
    ASSERT_EQ(Written.size(), 1u);
    EXPECT_EQ(Written[0], line("TOKEN D", "0D").toStdString() + "|USER01");
}

}  // namespace
}  // namespace brelo::test
