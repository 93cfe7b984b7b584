// The wizard window over fake crypto and token layers: controls, captions, the upper-case
// login, the browse seam and the page flow, driven by typing and clicking; the keyboard, double
// clicks, input while a step runs and tokens plugged in while page two is shown.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QFontInfo>
#include <QProgressBar>
#include <QScrollBar>
#include <QSettings>
#include <QStyleFactory>
#include <QTextDocument>
#include <filesystem>
#include <fstream>

#include "FormDriver.h"
#include "StubLayers.h"
#include "core/CryptoErrors.h"
#include "token/BreloUsbTokenUtils.h"
#include "transfer/KeyTransferTexts.h"
#include "wizard/AboutDialog.h"
#include "wizard/AppSetup.h"
#include "wizard/WizardSettings.h"

namespace brelo::test {
namespace {

namespace fs = std::filesystem;

class WizardFormTest : public ::testing::Test {
protected:
    WizardFormTest() {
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
        RememberKeyFolder(QString());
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
    // Page two with the first token chosen.
    void ReachPageTwo() {
        FillPageOne();
        Ui.Click("buNext");
        ASSERT_EQ(Ui.Page(), "tsUsbToken") << Ui.Error().toStdString();
        Ui.Choose(0);
    }
    QString Status() const {
        auto* status = Ui.Get<QWidget>("pnStatus");
        return status->isVisible() ? Ui.Get<QLabel>("lbStatus")->text() : QString();
    }

    /// A folder of this test's own, which holds its settings: made before the form below reads
    /// the remembered key folder, since Qt fixes where a process's settings live at their
    /// first use. So the remembered folder is neither the user's nor a parallel test's.
    static fs::path OwnFolder() {
        std::string pattern = (fs::temp_directory_path() / "brelo-form-XXXXXX").string();
        const fs::path folder = ::mkdtemp(pattern.data());
        const QString config = QString::fromStdString((folder / "config").string());
        qputenv("XDG_CONFIG_HOME", config.toUtf8());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config);
        return folder;
    }

    fs::path Folder = OwnFolder();
    TGate WriteGate;
    TStubKeys Keys;
    TStubTokens Devices{{{"TOKEN A", "0A"}, {"TOKEN B", "0B"}}};
    std::vector<std::string> Written;
    TMain Form{Keys, Devices};
    TFormDriver Ui{Form};
};

TEST_F(WizardFormTest, StartsOnPageOneWithItsControls) {
    EXPECT_EQ(Form.windowTitle(), "Перенос ключей на USB-токен");
    EXPECT_GE(Form.width(), 410);
    EXPECT_GE(Form.height(), 280);
    EXPECT_EQ(Ui.Page(), "tsCert");
    EXPECT_FALSE(Ui.Get<QPushButton>("btPrev")->isVisible());
    EXPECT_EQ(Ui.Caption("buNext"), "Далее >");
    EXPECT_EQ(Ui.Caption("btExit"), "Отмена");
    EXPECT_FALSE(Ui.NextEnabled());
    EXPECT_EQ(Ui.Error(), "");
    EXPECT_EQ(Ui.Message(), "");
    // The test's working folder holds no keys, and no folder is remembered.
    EXPECT_EQ(Ui.Get<QLineEdit>("edPath")->text(), "");
    EXPECT_EQ(Ui.Get<QLineEdit>("edPath")->placeholderText(),
              "Папка с файлами CA.CER, TRANSPORT.CER, ЛОГИН.CER и ЛОГИН.KEY");
    EXPECT_EQ(Ui.Get<QLineEdit>("edUserPrivKeyPassw")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(Ui.Get<QLineEdit>("edUserName")->toolTip(), "Имя пользователя системы");
    EXPECT_GE(Ui.Get<QWidget>("pnBottom")->height(), 82);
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
    EXPECT_EQ(TMain::lastBrowsePrompt(), "Выберите папку с ключами");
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
    // Two tokens: the customer chooses.
    EXPECT_TRUE(Ui.Get<QListWidget>("lbxDevices")->selectedItems().isEmpty());
    EXPECT_FALSE(Ui.NextEnabled());

    Ui.Choose(1);
    Ui.Click("buNext");
    ASSERT_EQ(Written.size(), 1u);
    EXPECT_EQ(Written[0], "TOKEN B" + std::string(25, ' ') + "[0B]|USER01");
    EXPECT_EQ(Ui.Message(),
              "Ключи пользователя USER01 перенесены на USB-токен «TOKEN B» (номер 0B)");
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
        [](auto&&...) -> bool { throw Exception("USB-токен «<h1>OK!</h1>» больше не найден"); });
    ReachPageTwo();
    Ui.Click("buNext");
    EXPECT_EQ(Ui.Error(), "USB-токен «<h1>OK!</h1>» больше не найден");
}

// The device list's tooltip holds the token's name too: shown as written, never as markup.
TEST_F(WizardFormTest, DeviceTooltipShowsTheTokensNameAsPlainText) {
    Devices.Set({{"<h1>OK!</h1>", "<b>0A</b>"}});
    ReachPageTwo();
    ASSERT_EQ(Ui.Devices().size(), 1);
    const QString tip = Ui.Get<QListWidget>("lbxDevices")->item(0)->toolTip();
    QTextDocument shown;
    if (Qt::mightBeRichText(tip))
        shown.setHtml(tip);
    else
        shown.setPlainText(tip);
    EXPECT_EQ(shown.toPlainText(), "<h1>OK!</h1>, номер <b>0A</b>");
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
    Ui.Key(Qt::Key_Down);  // the first token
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
                             "lbxDevices", "btPrev", "buNext", "btExit"}) {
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
        Ui.Choose(0);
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
    EXPECT_EQ(Ui.Message(),
              "Ключи пользователя USER01 перенесены на USB-токен «TOKEN A» (номер 0A)");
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
        {"Поиск USB-токенов…", Devices.Gate, false, true},
        {"Чтение USB-токена…", Devices.CertGate, true, true},
        {"Запись ключей на USB-токен… Не вынимайте USB-токен из разъёма, пока запись не "
         "закончится",
         WriteGate, true, false},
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
        if (c.OnPageTwo) {
            ui.Click("buNext");
            ui.Choose(0);
        }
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
        EXPECT_EQ(Written.size(), c.OnPageTwo && !c.CancelWorks ? 1u : 0u);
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

// Page two never says nothing: an empty list says what to do, and a token plugged in is listed
// and chosen.
TEST_F(WizardFormTest, EmptyListSaysWhatToDoUntilATokenIsPluggedIn) {
    Devices.Set({});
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
    auto* hint = ui.Get<QLabel>("labelNoDevices");
    EXPECT_TRUE(hint->isVisible());
    EXPECT_EQ(hint->text(),
              "Вставьте USB-токен в разъём компьютера — он появится в этом списке. Если токен "
              "вставлен, но его нет в списке, позвоните в службу поддержки банка");
    EXPECT_EQ(ui.Get<QWidget>("lbxDevices")->accessibleDescription(), hint->text());
    EXPECT_FALSE(ui.NextEnabled());
    Devices.Set({{"TOKEN A", "0A"}});
    QTRY_COMPARE_WITH_TIMEOUT(ui.Devices().size(), 1, 10000);
    EXPECT_FALSE(hint->isVisible());
    EXPECT_TRUE(ui.NextEnabled());
}

// What is seen selected is what is written: a click on the empty part of the list clears the
// selection and "Далее >" with it.
TEST_F(WizardFormTest, ClickOnTheEmptyPartOfTheListLeavesNothingToWrite) {
    ReachPageTwo();
    auto* list = Ui.Get<QListWidget>("lbxDevices");
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                      list->visualItemRect(list->item(1)).center());
    EXPECT_TRUE(Ui.NextEnabled());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(10, list->viewport()->height() - 5));
    EXPECT_TRUE(list->selectedItems().isEmpty());
    EXPECT_FALSE(Ui.NextEnabled());
    Ui.Key(Qt::Key_Return);
    EXPECT_TRUE(Written.empty());
}

// Page one's failures move the focus to the field to correct.
TEST_F(WizardFormTest, FocusGoesToTheFieldTheErrorNames) {
    struct Case {
        const char* Name;
        QString Path, Login;
        const char* Focus;
    } cases[] = {
        {"no such folder", "/nonexistent", "user01", "edPath"},
        {"another login", "", "user02", "edUserName"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Ui.Type("edUserName", c.Login);
        Ui.Type("edUserPrivKeyPassw", "secret");
        Ui.Type("edPath", c.Path.isEmpty() ? QString::fromStdString(Folder.string()) : c.Path);
        Ui.Click("buNext");
        EXPECT_EQ(Ui.Page(), "tsCert");
        EXPECT_FALSE(Ui.Error().isEmpty());
        EXPECT_EQ(Ui.Focus(), c.Focus);
        EXPECT_EQ(Ui.Get<QWidget>(c.Focus)->accessibleDescription(), Ui.Error());
    }
}

// Every message reaches a screen reader: after a wrong password the tree holds an alert whose
// name is the message and which names the password field; the change was announced.
TEST_F(WizardFormTest, ScreenReaderReadsTheErrorFromTheAccessibilityTree) {
    static std::vector<std::pair<QObject*, QAccessible::Event>> events;
    events.clear();
    QAccessible::installUpdateHandler(
        [](QAccessibleEvent* Event) { events.emplace_back(Event->object(), Event->type()); });
    QAccessible::setActive(true);
    Keys.RefusePassword = true;
    FillPageOne();
    Ui.Click("buNext");
    ASSERT_EQ(Ui.Error(), "Указан неверный пароль к секретному ключу");

    std::vector<QAccessibleInterface*> alerts;
    std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* Node) {
        if (Node->role() == QAccessible::AlertMessage && !Node->state().invisible)
            alerts.push_back(Node);
        for (int i = 0; i < Node->childCount(); ++i)
            if (QAccessibleInterface* child = Node->child(i))
                walk(child);
    };
    walk(QAccessible::queryAccessibleInterface(&Form));
    QAccessible::installUpdateHandler(nullptr);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]->text(QAccessible::Name), "Указан неверный пароль к секретному ключу");
    auto* password = Ui.Get<QLineEdit>("edUserPrivKeyPassw");
    const auto related = alerts[0]->relations(QAccessible::Labelled);
    ASSERT_EQ(related.size(), 1);
    EXPECT_EQ(related[0].first->object(), password);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(password)->text(QAccessible::Description),
              "Указан неверный пароль к секретному ключу");
    // Events reach a handler only where the platform has an accessibility bridge (not offscreen).
    if (QAccessible::isActive()) {
        const std::pair<QObject*, QAccessible::Event> alert{Ui.Get<QLabel>("lbError"),
                                                            QAccessible::Alert};
        EXPECT_NE(std::find(events.begin(), events.end(), alert), events.end());
    }
    EXPECT_EQ(Ui.Focus(), "edUserPrivKeyPassw");
}

// Keys of another certificate on the token: a question first; "no" writes nothing.
TEST_F(WizardFormTest, KeysOfAnotherCertificateOnTheTokenAreReplacedOnlyAfterTheQuestion) {
    Devices.CertOnToken = "a certificate of other keys";
    ReachPageTwo();
    TMain::setNextReplaceAnswer(false);
    Ui.Click("buNext");
    EXPECT_TRUE(Written.empty());
    // The customer's own choice: a plain message in the window's own colour, not an alert.
    EXPECT_EQ(Ui.Error(), "");
    EXPECT_EQ(Ui.Notice(), "Ключи на USB-токене оставлены как были");
    auto* notice = Ui.Get<QLabel>("lbNotice");
    EXPECT_EQ(notice->palette().color(QPalette::WindowText),
              Form.palette().color(QPalette::WindowText));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(notice)->role(), QAccessible::StaticText);
    EXPECT_TRUE(TMain::lastReplaceQuestion().startsWith(
        "На USB-токене «TOKEN A» уже записаны ключи с другим сертификатом."));
    EXPECT_FALSE(TMain::lastReplaceWasWarning());
    TMain::setNextReplaceAnswer(true);
    Ui.Click("buNext");
    EXPECT_EQ(Written.size(), 1u);
    EXPECT_EQ(Ui.Message(),
              "Ключи пользователя USER01 перенесены на USB-токен «TOKEN A» (номер 0A)");
}

// The desktop's font, not a fixed 8 points; a 32-character name and its serial number fit
// without scrolling; message colours readable on light and dark palettes.
TEST_F(WizardFormTest, FollowsTheDesktopsFontAndColours) {
    const QFont desktopFont = QApplication::font();
    const QPalette desktopPalette = QApplication::palette();
    QFont big = desktopFont;
    big.setPointSize(11);
    QApplication::setFont(big);
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create("Fusion"));
    QPalette dark = fusion->standardPalette();
    dark.setColor(QPalette::Window, QColor(0x35, 0x35, 0x35));
    dark.setColor(QPalette::WindowText, Qt::white);
    dark.setColor(QPalette::Base, QColor(0x2a, 0x2a, 0x2a));
    dark.setColor(QPalette::Text, Qt::white);
    for (const QPalette& palette : {desktopPalette, dark}) {
        QApplication::setPalette(palette);
        const QString name = QString(32, QChar(u'Ж'));
        Devices.Set({{name.toStdString(), "0123-4567-89AB-CDEF"}, {"TOKEN B", "0B"}});
        TMain form(Keys, Devices);
        TFormDriver ui(form);
        ui.Show();
        EXPECT_EQ(QFontInfo(ui.Get<QLabel>("lbError")->font()).pointSize(), 11);
        EXPECT_EQ(QFontInfo(ui.Get<QLineEdit>("edUserName")->font()).pointSize(), 11);
        ui.Type("edUserName", "user01");
        ui.Type("edUserPrivKeyPassw", "secret");
        ui.Type("edPath", QString::fromStdString(Folder.string()));
        ui.Click("buNext");
        auto* list = ui.Get<QListWidget>("lbxDevices");
        EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
        const QFontMetrics metrics = list->fontMetrics();
        EXPECT_GE(list->viewport()->width(),
                  metrics.horizontalAdvance(name + "  0123-4567-89AB-CDEF"));
        const QColor background = form.palette().color(QPalette::Window);
        for (const char* label : {"lbError", "lbMessage", "labelCertWarning"}) {
            const QColor text = ui.Get<QLabel>(label)->palette().color(QPalette::WindowText);
            EXPECT_GE(ContrastRatio(text, background), 4.5) << label;
        }
    }
    QApplication::setPalette(desktopPalette);
    QApplication::setFont(desktopFont);
}

// A long message makes the message panel taller instead of being cut off.
TEST_F(WizardFormTest, MessagePanelGrowsWithItsText) {
    Devices.Set({{"TOKEN A", "0A"}});
    ReachPageTwo();
    TBreloUsbTokenInt::SetWriteKeysProc([](auto&&...) -> bool {
        std::string text;
        for (int i = 0; i < 40; ++i) text += "слово ";
        throw Exception(text + "конец");
    });
    Ui.Click("buNext");
    auto* error = Ui.Get<QLabel>("lbError");
    ASSERT_TRUE(error->isVisible());
    EXPECT_GE(error->height(), error->heightForWidth(error->width()));
    EXPECT_GT(Ui.Get<QWidget>("pnBottom")->height(), 82);
}

// Qt's own texts (the fields' menu, the folder dialog) in Russian, the desktop entry's name for
// the Wayland app id, and the icon on the window.
TEST_F(WizardFormTest, ApplicationSpeaksRussianAndCarriesTheDesktopEntrysNameAndIcon) {
    ASSERT_TRUE(SetUpApplication(Application)) << "qt6-translations-l10n is not installed";
    EXPECT_EQ(QCoreApplication::translate("QLineEdit", "&Undo"), "&Отменить действие");
    EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Look in:"), "Перейти к:");
    EXPECT_EQ(QGuiApplication::desktopFileName(), "ru.brelo.BreloKeyTransfer");
    EXPECT_FALSE(QApplication::windowIcon().isNull());
}

// Opened from the menu the working folder is the home folder: the field starts with the
// folder whose keys were last proven; started from a key folder, that folder wins.
TEST_F(WizardFormTest, KeyFolderFieldStartsWhereTheKeysAre) {
    const QString home = QDir::currentPath();
    const QString keys = QString::fromStdString(Folder.string());
    const fs::path elsewhere = Folder.parent_path() / (Folder.filename().string() + "-home");
    fs::create_directories(elsewhere);
    const auto started = [&](const QString& From) {
        QDir::setCurrent(From);
        TMain form(Keys, Devices);
        TFormDriver ui(form);
        ui.Show();
        QDir::setCurrent(home);
        return ui.Get<QLineEdit>("edPath")->text();
    };
    EXPECT_EQ(started(QString::fromStdString(elsewhere.string())), "");
    FillPageOne();
    Ui.Click("buNext");
    ASSERT_EQ(Ui.Page(), "tsUsbToken");
    EXPECT_EQ(RememberedKeyFolder(), keys);
    EXPECT_EQ(started(QString::fromStdString(elsewhere.string())), keys);

    // A folder of its own keys is proposed before the remembered one.
    const fs::path other = elsewhere / "disk";
    fs::create_directories(other);
    for (const char* name : {"CA.cer", "TRANSPORT.CER", "USER02.CER", "USER02.KEY"})
        std::ofstream(other / name) << name;
    EXPECT_EQ(started(QString::fromStdString(other.string())),
              QString::fromStdString(other.string()));
    fs::remove_all(elsewhere);
}

// "О программе" (F1 and a button): the version, the bank's support contact from its file, the
// journal, and the doctor's report saved to a file the dialog names.
TEST_F(WizardFormTest, AboutShowsVersionSupportAndSavesTheReport) {
    const fs::path support = Folder / "support.conf";
    std::ofstream(support) << "phone = +7 495 000-00-00\nemail = help@bank.example\n";
    qputenv("BRELO_SUPPORT_FILE", QByteArray::fromStdString(support.string()));
    const fs::path doctor = Folder / "doctor";
    std::ofstream(doctor)
        << "#!/bin/sh\n[ \"$1\" = doctor ] && echo 'Мастер покажет устройства: 0'\n";
    fs::permissions(doctor, fs::perms::owner_all);
    TAboutDialog::setDoctorProgram(QString::fromStdString(doctor.string()));
    TAboutDialog::setReportFolder(QString::fromStdString(Folder.string()));

    QTest::keyClick(&Form, Qt::Key_F1);
    auto* about = Form.findChild<TAboutDialog*>("About");
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->windowTitle(), "О программе");
    QTRY_VERIFY(about->isVisible());
    for (const char* name : {"lbVersion", "lbSupport", "lbReport"})
        EXPECT_TRUE(about->findChild<QLabel*>(name)->isVisible()) << name;
    EXPECT_EQ(about->findChild<QLabel*>("lbVersion")->text(), "Версия " BRELO_VERSION);
    EXPECT_EQ(about->findChild<QLabel*>("lbSupport")->text(),
              "Служба поддержки банка:\nтелефон +7 495 000-00-00\nэлектронная почта "
              "help@bank.example");
    QSignalSpy finished(about, &TAboutDialog::reportFinished);
    QTest::mouseClick(about->findChild<QPushButton*>("btReport"), Qt::LeftButton);
    ASSERT_TRUE(finished.wait(10000));
    const QString path = finished[0][0].toString();
    ASSERT_FALSE(path.isEmpty());
    EXPECT_TRUE(path.startsWith(QString::fromStdString(Folder.string()) + "/brelo-report-"));
    QFile saved(path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(saved.readAll()), "Мастер покажет устройства: 0\n");
    EXPECT_EQ(about->findChild<QLabel*>("lbReport")->text(),
              "Отчёт сохранён в файл " + path + ". Отправьте его в службу поддержки банка.");

    // Without the report's program: said so, nothing saved.
    TAboutDialog::setDoctorProgram(QString::fromStdString((Folder / "none").string()));
    QTest::mouseClick(about->findChild<QPushButton*>("btReport"), Qt::LeftButton);
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_EQ(finished[1][0].toString(), "");
    EXPECT_TRUE(
        about->findChild<QLabel*>("lbReport")->text().startsWith("Отчёт составить не удалось"));
    about->close();
    QApplication::processEvents();

    // No file from the bank: whom to call, without a number; the button opens it too.
    qunsetenv("BRELO_SUPPORT_FILE");
    TAboutDialog::setDoctorProgram(QString());
    TAboutDialog::setReportFolder(QString());
    QTRY_VERIFY(Form.findChild<TAboutDialog*>("About") == nullptr);
    Ui.Click("btAbout");
    about = Form.findChild<TAboutDialog*>("About");
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->findChild<QLabel*>("lbSupport")->text(),
              "С вопросами о переносе ключей позвоните в службу поддержки банка.");
    about->close();
}

// The focus goes from page to page without passing "Отмена": a screen reader would read it out
// at every step.
TEST_F(WizardFormTest, FocusNeverPassesCancelOnTheWay) {
    QStringList focused;
    const auto connection =
        QObject::connect(&Application, &QApplication::focusChanged, [&](QWidget*, QWidget* Now) {
            focused << (Now != nullptr ? Now->objectName() : QString());
        });
    Keys.RefusePassword = true;
    FillPageOne();
    Ui.Get<QLineEdit>("edUserPrivKeyPassw")->setFocus();
    Ui.Key(Qt::Key_Return);  // refused: back to the password
    Keys.RefusePassword = false;
    Ui.Key(Qt::Key_Return);  // page two
    ASSERT_EQ(Ui.Page(), "tsUsbToken");
    Ui.Choose(0);
    Ui.Click("buNext");  // from the button itself, which goes off while the token is written
    Ui.Click("buNext");
    QObject::disconnect(connection);
    EXPECT_FALSE(Form.isVisible());
    EXPECT_FALSE(focused.contains("btExit")) << focused.join(", ").toStdString();
    EXPECT_TRUE(focused.contains("lbxDevices")) << focused.join(", ").toStdString();
}

// A token that took neither PIN: the sentence says so, and why pressing again tries nothing;
// pressing again reads nothing from the token.
TEST_F(WizardFormTest, TokenThatTookNeitherPinIsNotTriedAgain) {
    Devices.PinsRefused = 3;
    ReachPageTwo();
    Ui.Click("buNext");
    const QString shown = Ui.Error();
    EXPECT_TRUE(
        shown.startsWith("USB-токен «TOKEN A» не принял ни PIN-код из логина USER01, ни "
                         "PIN-код из пароля"))
        << shown.toStdString();
    EXPECT_TRUE(shown.contains("На токене осталось 3 попытки ввода PIN-кода."))
        << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QString::fromUtf8(PinsNotTriedAgainText))) << shown.toStdString();
    EXPECT_EQ(Devices.CertReads, 1);
    Ui.Click("buNext");
    Ui.Key(Qt::Key_Return);
    EXPECT_EQ(Devices.CertReads, 1);
    EXPECT_EQ(Ui.Error(), shown);
    EXPECT_TRUE(Written.empty());
}

}  // namespace
}  // namespace brelo::test
