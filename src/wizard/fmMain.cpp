#include "wizard/fmMain.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QStringEncoder>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "transfer/KeyTransferTexts.h"
#include "wizard/AboutDialog.h"
#include "wizard/DeviceDelegate.h"
#include "wizard/FolderChooser.h"
#include "wizard/InputGate.h"
#include "wizard/MessageAccessibility.h"
#include "wizard/ReplaceDialog.h"
#include "wizard/StepWorker.h"
#include "wizard/WizardSettings.h"

namespace brelo {

namespace {

int PollInterval = 1000;

// Passwords leave the widget only as a wiped byte buffer, encoded straight into it: no other
// copy of the text is made on the way.
SecureString SecureUtf8(const QString& Text) {
    QStringEncoder encoder(QStringConverter::Utf8);
    SecureString result(static_cast<std::size_t>(encoder.requiredSpace(Text.size())), '\0');
    char* end = encoder.appendToBuffer(result.data(), Text);
    result.resize(static_cast<std::size_t>(end - result.data()));
    return result;
}

// Reads the field's own text where it lies: trimmed() would copy a password with blanks.
bool IsBlank(const QString& Text) {
    return std::all_of(Text.cbegin(), Text.cend(), [](QChar c) { return c.isSpace(); });
}

}  // namespace

TMain::TMain(TKeyCheck& Keys, TDeviceSource& Devices, QWidget* Parent) : QDialog(Parent) {
    InstallMessageAccessibility();
    setObjectName("Main");
    setWindowTitle(QStringLiteral("Перенос ключей на USB-токен"));
    CreateControls();
    ApplyColours();
    FWorker = std::make_unique<TStepWorker>();
    FController =
        std::make_unique<TKeyTransferController>(Keys, Devices, Events(), FWorker->Runner());
    FController->SetPinsRefusedHint(PinsNotTriedAgainText);
    ConnectInputs();
    FPollTimer = new QTimer(this);
    FPollTimer->setInterval(PollInterval);
    connect(FPollTimer, &QTimer::timeout, this, [this] { FController->PollDevices(); });
    qApp->installEventFilter(this);
    // At least the size the window was designed at; more where the desktop's font needs it.
    // The layout keeps the minimum, so a longer message makes the window taller.
    layout()->setSizeConstraint(QLayout::SetMinimumSize);
    resize(minimumSizeHint().expandedTo(QSize(410, 280)));
}

TMain::~TMain() {
    qApp->removeEventFilter(this);
    FWorker.reset();
}

void TMain::setNextFolderName(std::optional<QString> Folder) {
    SetNextFolderName(std::move(Folder));
}
QString TMain::lastBrowsePrompt() {
    return LastBrowsePrompt();
}
QString TMain::lastBrowseStart() {
    return LastBrowseStart();
}
void TMain::setPollInterval(int Milliseconds) {
    PollInterval = Milliseconds;
}
void TMain::setNextReplaceAnswer(std::optional<bool> Replace) {
    SetNextReplaceAnswer(Replace);
}
QString TMain::lastReplaceQuestion() {
    return LastReplaceQuestion();
}
bool TMain::lastReplaceWasWarning() {
    return LastReplaceWasWarning();
}

bool TMain::isBusy() const {
    return FStep != TWizardStep::None;
}

TKeyTransferEvents TMain::Events() {
    TKeyTransferEvents events;
    events.ShowError = [this](const std::string& Text) {
        ShowText(lbError, Text, TShownText::Error);
    };
    events.ShowSuccess = [this](const std::string& Text) {
        ShowText(lbMessage, Text, TShownText::Message);
    };
    events.ShowNotice = [this](const std::string& Text) {
        ShowText(lbNotice, Text, TShownText::Notice);
    };
    events.HideError = [this] {
        if (FShownText == TShownText::Error)
            FShownText = TShownText::None;
        RelateError();
        ApplyState();
    };
    events.EnableNext = [this](bool Enabled) {
        FNextWanted = Enabled;
        ApplyState();
    };
    events.SwitchPage = [this](TWizardPage Page) {
        pcMain->setCurrentWidget(Page == TWizardPage::Cert ? tsCert : tsUsbToken);
        if (Page == TWizardPage::UsbToken) {
            // The keys were proven: this folder worked, the next run starts with it.
            RememberKeyFolder(
                QFileInfo(QString::fromStdString(FController->KeyPath())).absoluteFilePath());
            const std::string& warning = FController->CertWarning();
            SetMessage(labelCertWarning, QString::fromStdString(warning));
            labelCertWarning->setVisible(!warning.empty());
        }
        ApplyState();
    };
    events.PrevChanged = [this](bool Visible, bool Enabled) {
        btPrev->setVisible(Visible);
        FPrevWanted = Enabled;
        ApplyState();
    };
    events.DevicesChanged = [this](const std::vector<std::string>& Lines, int Selected) {
        ShowDevices(Lines, Selected);
    };
    events.Done = [this] { ShowDone(); };
    events.Close = [this] { done(FController->Done() ? Accepted : Rejected); };
    events.StepChanged = [this](TWizardStep Step) { StepChanged(Step); };
    events.AskReplace = [this](const TReplaceQuestion& Question) {
        return AskReplaceKeys(this, Question);
    };
    return events;
}

void TMain::ConnectInputs() {
    connect(edUserName, &QLineEdit::textChanged, this,
            [this](const QString& Text) { FController->SetUserName(Text.toStdString()); });
    connect(edUserPrivKeyPassw, &QLineEdit::textChanged, this,
            [this](const QString& Text) { FController->SetPassword(SecureUtf8(Text)); });
    connect(edPath, &QLineEdit::textChanged, this,
            [this](const QString& Text) { FController->SetKeyPath(Text.toStdString()); });
    // What the customer sees selected is what is written: a click on the empty part of the list
    // clears the selection, and "Далее >" goes off with it.
    connect(lbxDevices, &QListWidget::itemSelectionChanged, this, [this] {
        const QList<QListWidgetItem*> selected = lbxDevices->selectedItems();
        FController->SetSelectedDevice(selected.isEmpty() ? -1 : lbxDevices->row(selected[0]));
    });
    connect(buNext, &QPushButton::clicked, actNext, &QAction::trigger);
    connect(actNext, &QAction::triggered, this, [this] { actNextExecute(); });
    connect(btPrev, &QPushButton::clicked, this, [this] { btPrevClick(); });
    connect(btExit, &QPushButton::clicked, this, [this] { FController->Exit(); });
    connect(edPathButton, &QToolButton::clicked, this, [this] { edPathPropertiesButtonClick(); });
    connect(btAbout, &QPushButton::clicked, this, [this] { ShowAbout(); });
    FController->SetKeyPath(edPath->text().toStdString());
}

void TMain::showEvent(QShowEvent* Event) {
    QDialog::showEvent(Event);
    if (FShown)
        return;
    FShown = true;
    edPath->setText(StartKeyFolder());
    pcMain->setCurrentWidget(tsCert);
    if (PollInterval > 0)
        FPollTimer->start();
    FocusPage();
}

void TMain::keyPressEvent(QKeyEvent* Event) {
    if (Event->key() == Qt::Key_F1 && Event->modifiers() == Qt::NoModifier) {
        ShowAbout();
        return;
    }
    // Escape is "Отмена": it does nothing once the button is off.
    if (Event->key() == Qt::Key_Escape && Event->modifiers() == Qt::NoModifier) {
        if (btExit->isEnabled())
            btExit->click();
        return;
    }
    // Enter is "Далее >" (and "Готово") wherever the focus is, unless a button that has it
    // takes the key itself. A held key repeats: only its first press counts.
    if (IsEnter(*Event)) {
        if (!Event->isAutoRepeat() && actNext->isEnabled())
            actNext->trigger();
        return;
    }
    QDialog::keyPressEvent(Event);
}

void TMain::closeEvent(QCloseEvent* Event) {
    // A write is never abandoned: the window closes once it has ended.
    if (FStep == TWizardStep::WriteKeys) {
        FCloseWhenIdle = true;
        Event->ignore();
        return;
    }
    FController->Closed();
    QDialog::closeEvent(Event);
}

bool TMain::eventFilter(QObject* Watched, QEvent* Event) {
    if (DropsInput({this, buNext, btPrev, btExit}, FStep != TWizardStep::None, Watched, Event))
        return true;
    return QDialog::eventFilter(Watched, Event);
}

void TMain::actNextExecute() {
    FController->Next();
}

void TMain::btPrevClick() {
    FController->Prev();
    FocusPage();
}

void TMain::edPathPropertiesButtonClick() {
    if (std::optional<QString> chosen = ChooseKeyFolder(this, edPath->text()))
        edPath->setText(*chosen);
}

void TMain::ShowDevices(const std::vector<std::string>& Lines, int Selected) {
    const QSignalBlocker blocker(lbxDevices);
    lbxDevices->setUpdatesEnabled(false);
    lbxDevices->clear();
    for (const std::string& line : Lines) {
        auto* item = new QListWidgetItem(QString::fromStdString(line));
        const auto [name, uid] = SplitDeviceLine(item->text());
        item->setData(Qt::AccessibleTextRole,
                      uid.isEmpty() ? name : name + QStringLiteral(", номер ") + uid);
        // A tooltip that looks like markup is shown as markup: the token's text is escaped.
        item->setToolTip(QStringLiteral("<qt>") +
                         item->data(Qt::AccessibleTextRole).toString().toHtmlEscaped() +
                         QStringLiteral("</qt>"));
        lbxDevices->addItem(item);
    }
    if (Selected >= 0)
        lbxDevices->setCurrentRow(Selected);
    else
        lbxDevices->setCurrentRow(-1);
    lbxDevices->setUpdatesEnabled(true);
    ApplyState();
}

void TMain::ShowText(QLabel* Label, const std::string& Text, TShownText Kind) {
    FShownText = Kind;
    SetMessage(Label, QString::fromStdString(Text));
    if (Kind == TShownText::Error) {
        QAccessibleEvent alert(Label, QAccessible::Alert);
        QAccessible::updateAccessibility(&alert);
    }
    RelateError();
    ApplyState();
}

// The red text names the control to correct: a screen reader finds it through the label's
// relation, and hears it in the control's description when the focus gets there.
void TMain::RelateError() {
    if (FErrorFor != nullptr)
        FErrorFor->setAccessibleDescription(FErrorForDescription);
    FErrorFor = FShownText == TShownText::Error ? ErrorTarget() : nullptr;
    lbError->setProperty(ConcernsProperty, QVariant::fromValue<QObject*>(FErrorFor));
    if (FErrorFor == nullptr)
        return;
    FErrorForDescription = FErrorFor->accessibleDescription();
    FErrorFor->setAccessibleDescription(lbError->property(MessageTextProperty).toString());
}

QWidget* TMain::ErrorTarget() const {
    if (pcMain->currentWidget() == tsUsbToken)
        return lbxDevices;
    switch (FController ? FController->ErrorField() : TInputField::None) {
        case TInputField::Login:
            return edUserName;
        case TInputField::Folder:
            return edPath;
        case TInputField::Password:
        case TInputField::None:
            break;
    }
    return edUserPrivKeyPassw;
}

void TMain::changeEvent(QEvent* Event) {
    QDialog::changeEvent(Event);
    if (Event->type() == QEvent::PaletteChange)
        ApplyColours();
}

// Message colours: red, green and brown as before, where they keep a contrast of 4.5:1 on the
// window's background; otherwise the nearest shade that does (lighter on a dark theme).
void TMain::ApplyColours() {
    const QColor background = palette().color(QPalette::Window);
    const std::pair<QLabel*, QColor> colours[] = {
        {lbError, QColor(0xd0, 0x00, 0x00)},
        {lbMessage, QColor(0x00, 0x80, 0x00)},
        {labelCertWarning, QColor(0xa0, 0x50, 0x00)},
    };
    for (const auto& [label, wanted] : colours) {
        QPalette shades = label->palette();
        shades.setColor(QPalette::WindowText, ReadableOn(wanted, background));
        label->setPalette(shades);
    }
}

void TMain::ShowDone() {
    FPollTimer->stop();
    actNext->setText(QStringLiteral("Готово"));
    FNextWanted = true;
    ApplyState();
}

void TMain::ShowAbout() {
    if (findChild<TAboutDialog*>("About") != nullptr)
        return;
    auto* about = new TAboutDialog(this);
    about->setAttribute(Qt::WA_DeleteOnClose);
    about->open();
}

void TMain::StepChanged(TWizardStep Step) {
    FStep = Step;
    ApplyState();
    if (Step != TWizardStep::None)
        return;
    if (FCloseWhenIdle) {
        done(FController->Done() ? Accepted : Rejected);
    } else {
        FocusPage();
    }
    emit stepFinished();
}

void TMain::ApplyState() {
    const bool busy = FStep != TWizardStep::None;
    const bool done = FController && FController->Done();
    const QString status = QString::fromStdString(TKeyTransferController::StepText(FStep));
    if (busy) {
        SetMessage(lbStatus, status);
        pbBusy->setVisible(!status.isEmpty());
        pnStatus->setVisible(true);
        // The focus waits on the status line, not on a button about to go off or a field about
        // to be hidden with its page: Qt would pass it on to "Отмена", and a screen reader
        // would read that out at every step. The step's end puts it where the page wants it.
        lbStatus->setFocus();
    }
    actNext->setEnabled(!busy && FNextWanted);
    btPrev->setEnabled(!busy && FPrevWanted);
    btExit->setEnabled(!done && FStep != TWizardStep::WriteKeys &&
                       FStep != TWizardStep::AskReplace);
    lbError->setVisible(!busy && FShownText == TShownText::Error);
    lbMessage->setVisible(!busy && FShownText == TShownText::Message);
    lbNotice->setVisible(!busy && FShownText == TShownText::Notice);
    // Page two never says nothing: an empty list says what to do, unless it is being filled.
    const bool noDevices = pcMain->currentWidget() == tsUsbToken && lbxDevices->count() == 0 &&
                           FStep != TWizardStep::ListTokens && !done;
    labelNoDevices->setVisible(noDevices);
    if (FErrorFor != lbxDevices)
        Describe(lbxDevices, lbxDevices->accessibleName(),
                 noDevices
                     ? labelNoDevices->text()
                     : QStringLiteral(
                           "Выберите USB-токен, на который будут перенесены ключи пользователя"));
    pnStatus->setVisible(busy);
    if (busy)
        setCursor(Qt::BusyCursor);
    else
        unsetCursor();
    FitHeight();
}

// A longer message makes the window taller: wrapped text is never cut off.
void TMain::FitHeight() {
    QLayout* top = layout();
    top->activate();
    if (!top->hasHeightForWidth())
        return;
    const int needed = top->totalHeightForWidth(width());
    if (needed > height())
        resize(width(), needed);
}

// Page one: the field a red text names, else the first empty field, else the password (the
// likely culprit of a refusal); page two: the device list; at the end: "Готово".
void TMain::FocusPage() {
    if (FController->Done()) {
        buNext->setFocus();
    } else if (pcMain->currentWidget() == tsUsbToken) {
        lbxDevices->setFocus();
    } else if (FShownText == TShownText::Error && FErrorFor != edUserPrivKeyPassw &&
               FErrorFor != nullptr) {
        // The field the red text names, its text selected for retyping.
        FErrorFor->setFocus();
        if (auto* edit = qobject_cast<QLineEdit*>(FErrorFor))
            edit->selectAll();
    } else {
        for (QLineEdit* edit : {edUserName, edUserPrivKeyPassw, edPath}) {
            if (IsBlank(edit->text())) {
                edit->setFocus();
                return;
            }
        }
        edUserPrivKeyPassw->setFocus();
        edUserPrivKeyPassw->selectAll();
    }
}

}  // namespace brelo