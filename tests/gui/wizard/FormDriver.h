#pragma once
// Drives the wizard window the way a customer does: by the controls' names, with typed keys
// and mouse clicks, on the offscreen platform.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTest>

#include "wizard/fmMain.h"

namespace brelo::test {

/// One application object for the whole test program.
inline QApplication& App() {
    static int argc = 1;
    static char name[] = "wizard-test";
    static char* argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* app = new QApplication(argc, argv);
    // The user's own settings (the remembered key folder) are never read or written.
    QStandardPaths::setTestModeEnabled(true);
    return *app;
}

class TFormDriver {
public:
    explicit TFormDriver(TMain& Form) : FForm(Form) {}

    /// Shows the window and makes it the active one, so that typed keys reach its focus.
    void Show() {
        FForm.show();
        FForm.activateWindow();
        if (!QTest::qWaitForWindowActive(&FForm, 10000))
            ADD_FAILURE() << "the window did not become active";
    }

    template <typename W>
    W* Get(const char* Name) const {
        W* widget = FForm.findChild<W*>(Name);
        if (!widget)
            ADD_FAILURE() << "no control " << Name;
        return widget;
    }
    void Type(const char* Field, const QString& Text) {
        auto* edit = Get<QLineEdit>(Field);
        edit->clear();
        for (const QChar c : Text) {
            if (c.unicode() < 128) {
                QTest::keyClick(edit, c.toLatin1());
            } else {  // QTest maps only ASCII to keys; other letters arrive as key text
                QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(c),
                                    Qt::NoModifier);
            }
        }
    }
    /// Clicks, then waits until the step the click started (if any) has ended.
    void Click(const char* Button) {
        ClickOnly(Button);
        WaitIdle();
    }
    void ClickOnly(const char* Button) {
        QTest::mouseClick(Get<QAbstractButton>(Button), Qt::LeftButton);
    }
    /// A key typed to the widget that has the focus, then waits as Click does.
    void Key(Qt::Key Key, Qt::KeyboardModifiers Modifiers = Qt::NoModifier) {
        QWidget* target = QApplication::focusWidget();
        QTest::keyClick(target ? target : &FForm, Key, Modifiers);
        WaitIdle();
    }
    /// Generous: CI machines are shared and slow.
    void WaitIdle(int TimeoutMs = 30000) {
        QApplication::processEvents();
        QDeadlineTimer deadline(TimeoutMs);
        while (FForm.isBusy() && !deadline.hasExpired()) QTest::qWait(5);
        if (FForm.isBusy())
            ADD_FAILURE() << "the window is still busy after " << TimeoutMs << " ms";
    }
    /// A button's caption as shown, without its mnemonic mark.
    QString Caption(const char* Button) const {
        return Get<QAbstractButton>(Button)->text().remove('&');
    }
    QString Focus() const {
        QWidget* focus = QApplication::focusWidget();
        return focus ? focus->objectName() : QString();
    }
    void Choose(int Row) { Get<QListWidget>("lbxDevices")->setCurrentRow(Row); }
    QString Page() const { return Get<QStackedWidget>("pcMain")->currentWidget()->objectName(); }
    QString Error() const {
        auto* label = Get<QLabel>("lbError");
        return label->isVisible() ? label->text() : QString();
    }
    QString Message() const {
        auto* label = Get<QLabel>("lbMessage");
        return label->isVisible() ? label->text() : QString();
    }
    QString Notice() const {
        auto* label = Get<QLabel>("lbNotice");
        return label->isVisible() ? label->text() : QString();
    }
    bool NextEnabled() const { return Get<QPushButton>("buNext")->isEnabled(); }
    QStringList Devices() const {
        QStringList lines;
        auto* list = Get<QListWidget>("lbxDevices");
        for (int i = 0; i < list->count(); ++i) lines << list->item(i)->text();
        return lines;
    }

private:
    TMain& FForm;
};

}  // namespace brelo::test
