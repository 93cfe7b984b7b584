#include "wizard/fmMain.h"

#include <algorithm>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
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
#include <QValidator>

#include "wizard/StepWorker.h"

namespace brelo {

namespace {

std::optional<std::optional<QString>> NextFolderName;
QString LastBrowsePrompt;
QString LastBrowseStart;
int PollInterval = 1000;

// The login field shows and hands on upper case whatever is typed or pasted.
class TUpperCaseValidator : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString& Input, int&) const override {
        Input = Input.toUpper();
        return Acceptable;
    }
};

// Text carries its mnemonic ("&"); Alt with that letter moves the focus to Buddy.
QLabel* BoldLabel(const QString& Text, const QString& Hint, QWidget* Buddy) {
    auto* label = new QLabel(Text);
    label->setBuddy(Buddy);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    label->setToolTip(Hint);
    return label;
}

// Messages carry texts from outside (a token's name or serial number): never rich text.
QLabel* StateLabel(const char* Name, const char* Color) {
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setObjectName(Name);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("QLabel { color: %1; font-weight: bold; }").arg(Color));
    label->setVisible(false);
    return label;
}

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

// A caption with its mnemonic: the first letter.
QString WithMnemonic(const QString& Caption) {
    for (int i = 0; i < Caption.size(); ++i)
        if (Caption[i].isLetter())
            return Caption.left(i) + '&' + Caption.mid(i);
    return Caption;
}

void Describe(QWidget* Widget, const QString& Name, const QString& Description) {
    Widget->setAccessibleName(Name);
    Widget->setAccessibleDescription(Description);
}

bool IsInput(QEvent::Type Type) {
    switch (Type) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::ContextMenu:
            return true;
        default:
            return false;
    }
}

bool IsEnter(const QKeyEvent& Key) {
    return (Key.key() == Qt::Key_Return || Key.key() == Qt::Key_Enter) &&
           (Key.modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

}  // namespace

TMain::TMain(TKeyCheck& Keys, TDeviceSource& Devices, QWidget* Parent) : QDialog(Parent) {
    setObjectName("Main");
    setWindowTitle(QStringLiteral("Перенос ключей на USB токен"));
    QFont small = font();  // the window was laid out for an 8-point font
    small.setPointSize(8);
    setFont(small);
    CreateControls();
    FWorker = std::make_unique<TStepWorker>();
    FController =
        std::make_unique<TKeyTransferController>(Keys, Devices, Events(), FWorker->Runner());
    ConnectInputs();
    FPollTimer = new QTimer(this);
    FPollTimer->setInterval(PollInterval);
    connect(FPollTimer, &QTimer::timeout, this, [this] { FController->PollDevices(); });
    qApp->installEventFilter(this);
    resize(410, 280);
    setMinimumSize(410, 280);
}

TMain::~TMain() {
    qApp->removeEventFilter(this);
    FWorker.reset();
}

void TMain::setNextFolderName(std::optional<QString> Folder) {
    NextFolderName = std::move(Folder);
}
QString TMain::lastBrowsePrompt() {
    return LastBrowsePrompt;
}
QString TMain::lastBrowseStart() {
    return LastBrowseStart;
}
void TMain::setPollInterval(int Milliseconds) {
    PollInterval = Milliseconds;
}

bool TMain::isBusy() const {
    return FStep != TWizardStep::None;
}

void TMain::CreateControls() {
    pcMain = new QStackedWidget;
    pcMain->setObjectName("pcMain");
    pcMain->addWidget(CreateCertPage());
    pcMain->addWidget(CreateUsbTokenPage());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(pcMain, 1);
    layout->addWidget(CreateBottomPanel());
    // Set once the button sits in the window; before that Qt cannot register it as the default.
    buNext->setDefault(true);
    SetTabOrder();
}

void TMain::SetTabOrder() {
    QWidget* order[] = {
        edUserName, edUserPrivKeyPassw, edPath, edPathButton, lbxDevices, btPrev, buNext, btExit};
    for (std::size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
}

QWidget* TMain::CreateCertPage() {
    tsCert = new QWidget;
    tsCert->setObjectName("tsCert");
    auto* layout = new QVBoxLayout(tsCert);
    layout->setContentsMargins(12, 8, 12, 4);
    layout->setSpacing(2);
    layout->addWidget(
        new QLabel(QStringLiteral("Веедите наименование пользователя, пароль и путь к ключам,\n"
                                  "которые будут перенесены на USB токен")));
    layout->addSpacing(4);

    edUserName = new QLineEdit;
    edUserName->setObjectName("edUserName");
    edUserName->setValidator(new TUpperCaseValidator(edUserName));
    edUserName->setToolTip(QStringLiteral("Имя пользователя системы"));
    Describe(edUserName, QStringLiteral("Логин пользователя"),
             QStringLiteral("Имя пользователя системы"));
    layout->addWidget(BoldLabel(QStringLiteral("&Логин пользователя"),
                                QStringLiteral("Логин пользователя системы"), edUserName));
    layout->addWidget(edUserName);

    edUserPrivKeyPassw = new QLineEdit;
    edUserPrivKeyPassw->setObjectName("edUserPrivKeyPassw");
    edUserPrivKeyPassw->setEchoMode(QLineEdit::Password);
    edUserPrivKeyPassw->setToolTip(
        QStringLiteral("Пароль пользователя к секретному ключу.\nТребуется для входа в программу"));
    Describe(edUserPrivKeyPassw, QStringLiteral("Пароль к секретному ключу"),
             QStringLiteral("Пароль пользователя к секретному ключу. Требуется для входа в "
                            "программу"));
    layout->addWidget(
        BoldLabel(QStringLiteral("&Пароль к секретному ключу"),
                  QStringLiteral("Пароль пользователя к секретному ключу.\nТребуется для входа в "
                                 "программу, как в режиме Online, так и в режиме Offline"),
                  edUserPrivKeyPassw));
    layout->addWidget(edUserPrivKeyPassw);

    edPath = new QLineEdit(QStringLiteral("A:\\"));
    edPath->setObjectName("edPath");
    edPathButton = new QToolButton;
    edPathButton->setObjectName("edPathButton");
    edPathButton->setText(QStringLiteral("…"));
    edPathButton->setFocusPolicy(Qt::StrongFocus);
    Describe(edPath, QStringLiteral("Путь к секретному ключу"),
             QStringLiteral("Папка с файлами ключей пользователя"));
    Describe(edPathButton, QStringLiteral("Выбрать папку"),
             QStringLiteral("Выбор папки с файлами ключей пользователя"));
    auto* pathRow = new QHBoxLayout;
    pathRow->setSpacing(0);
    pathRow->addWidget(edPath);
    pathRow->addWidget(edPathButton);
    layout->addWidget(BoldLabel(QStringLiteral("Пу&ть к секретному ключу"), QString(), edPath));
    layout->addLayout(pathRow);
    layout->addStretch(1);
    return tsCert;
}

QWidget* TMain::CreateUsbTokenPage() {
    tsUsbToken = new QWidget;
    tsUsbToken->setObjectName("tsUsbToken");
    auto* layout = new QVBoxLayout(tsUsbToken);
    layout->setContentsMargins(12, 8, 12, 4);
    lbxDevices = new QListWidget;
    lbxDevices->setObjectName("lbxDevices");
    auto* prompt =
        new QLabel(QStringLiteral("&Выберете USB токен, на который будут перенесены \n"
                                  "ключи пользователя "));
    prompt->setBuddy(lbxDevices);
    layout->addWidget(prompt);
    Describe(lbxDevices, QStringLiteral("USB токены"),
             QStringLiteral("Выберете USB токен, на который будут перенесены ключи пользователя"));
    // Device lines are a padded name and a bracketed UID: columns line up in a fixed font.
    lbxDevices->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    layout->addWidget(lbxDevices, 1);
    // What page one found wrong with the certificate; the transfer stays allowed.
    labelCertWarning = new QLabel;
    labelCertWarning->setTextFormat(Qt::PlainText);
    labelCertWarning->setObjectName("labelCertWarning");
    labelCertWarning->setWordWrap(true);
    labelCertWarning->setStyleSheet("color: #a05000;");
    labelCertWarning->setVisible(false);
    layout->addWidget(labelCertWarning);
    return tsUsbToken;
}

QWidget* TMain::CreateBottomPanel() {
    auto* panel = new QWidget;
    panel->setObjectName("pnBottom");
    panel->setFixedHeight(82);
    lbError = StateLabel("lbError", "#d00000");
    lbMessage = StateLabel("lbMessage", "#008000");
    Describe(lbError, QStringLiteral("Ошибка"), QString());
    Describe(lbMessage, QStringLiteral("Сообщение"), QString());

    // The status line takes the place of the red and green texts while a step runs.
    pnStatus = new QWidget;
    pnStatus->setObjectName("pnStatus");
    pbBusy = new QProgressBar;
    pbBusy->setObjectName("pbBusy");
    pbBusy->setRange(0, 0);  // no end known: the bar just moves
    pbBusy->setTextVisible(false);
    pbBusy->setFixedSize(64, 12);
    Describe(pbBusy, QStringLiteral("Выполняется"), QString());
    lbStatus = new QLabel;
    lbStatus->setTextFormat(Qt::PlainText);
    lbStatus->setObjectName("lbStatus");
    Describe(lbStatus, QStringLiteral("Состояние"), QString());
    auto* status = new QHBoxLayout(pnStatus);
    status->setContentsMargins(0, 0, 0, 0);
    status->addWidget(pbBusy);
    status->addWidget(lbStatus, 1);
    pnStatus->setVisible(false);

    btPrev = new QPushButton(WithMnemonic(QStringLiteral("< Назад")));
    btPrev->setObjectName("btPrev");
    btPrev->setVisible(false);
    Describe(btPrev, QStringLiteral("Назад"), QStringLiteral("Вернуться к вводу логина и пароля"));
    buNext = new QPushButton;
    buNext->setObjectName("buNext");
    btExit = new QPushButton(WithMnemonic(QStringLiteral("Отмена")));
    btExit->setObjectName("btExit");
    Describe(btExit, QStringLiteral("Отмена"), QStringLiteral("Закрыть программу"));
    actNext = new QAction(QStringLiteral("Далее >"), this);
    actNext->setObjectName("actNext");
    actNext->setEnabled(false);
    const auto showAction = [this] {
        buNext->setText(WithMnemonic(actNext->text()));
        buNext->setEnabled(actNext->isEnabled());
        Describe(buNext, actNext->text().remove('>').trimmed(),
                 FController && FController->Done() ? QStringLiteral("Закрыть программу")
                                                    : QStringLiteral("Перейти к следующему шагу"));
    };
    showAction();
    connect(actNext, &QAction::changed, this, showAction);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(btPrev);
    buttons->addWidget(buNext);
    buttons->addWidget(btExit);
    auto* layout = new QGridLayout(panel);
    layout->setContentsMargins(12, 4, 12, 8);
    layout->addWidget(lbError, 0, 0);
    layout->addWidget(lbMessage, 0, 0);
    layout->addWidget(pnStatus, 0, 0);
    layout->setRowStretch(0, 1);
    layout->addLayout(buttons, 1, 0);
    return panel;
}

TKeyTransferEvents TMain::Events() {
    TKeyTransferEvents events;
    events.ShowError = [this](const std::string& Text) {
        lbError->setText(QString::fromStdString(Text));
        FShownText = TShownText::Error;
        ApplyState();
    };
    events.ShowSuccess = [this](const std::string& Text) {
        lbMessage->setText(QString::fromStdString(Text));
        FShownText = TShownText::Message;
        ApplyState();
    };
    events.HideError = [this] {
        if (FShownText == TShownText::Error)
            FShownText = TShownText::None;
        ApplyState();
    };
    events.EnableNext = [this](bool Enabled) {
        FNextWanted = Enabled;
        ApplyState();
    };
    events.SwitchPage = [this](TWizardPage Page) {
        pcMain->setCurrentWidget(Page == TWizardPage::Cert ? tsCert : tsUsbToken);
        if (Page == TWizardPage::UsbToken) {
            const std::string& warning = FController->CertWarning();
            labelCertWarning->setText(QString::fromStdString(warning));
            labelCertWarning->setVisible(!warning.empty());
        }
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
    return events;
}

void TMain::ConnectInputs() {
    connect(edUserName, &QLineEdit::textChanged, this,
            [this](const QString& Text) { FController->SetUserName(Text.toStdString()); });
    connect(edUserPrivKeyPassw, &QLineEdit::textChanged, this,
            [this](const QString& Text) { FController->SetPassword(SecureUtf8(Text)); });
    connect(edPath, &QLineEdit::textChanged, this,
            [this](const QString& Text) { FController->SetKeyPath(Text.toStdString()); });
    connect(lbxDevices, &QListWidget::currentRowChanged, this,
            [this](int Row) { FController->SetSelectedDevice(Row); });
    connect(buNext, &QPushButton::clicked, actNext, &QAction::trigger);
    connect(actNext, &QAction::triggered, this, [this] { actNextExecute(); });
    connect(btPrev, &QPushButton::clicked, this, [this] { btPrevClick(); });
    connect(btExit, &QPushButton::clicked, this, [this] { FController->Exit(); });
    connect(edPathButton, &QToolButton::clicked, this, [this] { edPathPropertiesButtonClick(); });
    FController->SetKeyPath(edPath->text().toStdString());
}

void TMain::showEvent(QShowEvent* Event) {
    QDialog::showEvent(Event);
    if (FShown)
        return;
    FShown = true;
    edPath->setText(QDir::currentPath());
    pcMain->setCurrentWidget(tsCert);
    if (PollInterval > 0)
        FPollTimer->start();
    FocusPage();
}

void TMain::keyPressEvent(QKeyEvent* Event) {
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
    if (DropsInput(Watched, Event))
        return true;
    return QDialog::eventFilter(Watched, Event);
}

bool TMain::DropsInput(QObject* Watched, QEvent* Event) const {
    if (!IsInput(Event->type()))
        return false;
    auto* widget = qobject_cast<QWidget*>(Watched);
    if (!widget || widget->window() != this)
        return false;
    // The second click of a double click is not a second "Далее >": it would act on a page
    // the customer has not seen yet, or close the window before the success text is read.
    if (Event->type() == QEvent::MouseButtonDblClick && (widget == buNext || widget == btPrev))
        return true;
    if (FStep == TWizardStep::None)
        return false;
    // While a step runs only "Отмена" acts, when it is on; everything else is dropped, so
    // nothing queues up for the page that comes next.
    if (btExit->isEnabled()) {
        if (widget == btExit && Event->type() != QEvent::KeyPress &&
            Event->type() != QEvent::KeyRelease)
            return false;
        const auto* key =
            Event->type() == QEvent::KeyPress ? static_cast<QKeyEvent*>(Event) : nullptr;
        if (key != nullptr && key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
            QMetaObject::invokeMethod(btExit, &QPushButton::click, Qt::QueuedConnection);
            return true;
        }
    }
    return true;
}

void TMain::actNextExecute() {
    FController->Next();
}

void TMain::btPrevClick() {
    FController->Prev();
    FocusPage();
}

void TMain::edPathPropertiesButtonClick() {
    const QString typed = edPath->text();
    QString start = typed.endsWith('/') ? typed : typed + '/';
    if (!QFileInfo(typed).isDir())
        start = QDir::currentPath();
    LastBrowsePrompt = QStringLiteral("Введите путь к ключу");
    LastBrowseStart = start;
    std::optional<QString> chosen;
    if (NextFolderName) {
        chosen = *NextFolderName;
        NextFolderName.reset();
    } else {
        const QString folder = QFileDialog::getExistingDirectory(this, LastBrowsePrompt, start);
        if (!folder.isEmpty())
            chosen = folder;
    }
    if (chosen)
        edPath->setText(*chosen);
}

void TMain::ShowDevices(const std::vector<std::string>& Lines, int Selected) {
    const QSignalBlocker blocker(lbxDevices);
    lbxDevices->setUpdatesEnabled(false);
    lbxDevices->clear();
    for (const std::string& line : Lines) lbxDevices->addItem(QString::fromStdString(line));
    lbxDevices->setCurrentRow(Selected);
    lbxDevices->setUpdatesEnabled(true);
}

void TMain::ShowDone() {
    FPollTimer->stop();
    actNext->setText(QStringLiteral("Готово"));
    FNextWanted = true;
    ApplyState();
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
    actNext->setEnabled(!busy && FNextWanted);
    btPrev->setEnabled(!busy && FPrevWanted);
    btExit->setEnabled(!done && FStep != TWizardStep::WriteKeys);
    lbError->setVisible(!busy && FShownText == TShownText::Error);
    lbMessage->setVisible(!busy && FShownText == TShownText::Message);
    lbStatus->setText(QString::fromStdString(TKeyTransferController::StepText(FStep)));
    pnStatus->setVisible(busy);
    if (busy)
        setCursor(Qt::BusyCursor);
    else
        unsetCursor();
}

// Page one: the first empty field, else the password (the likely culprit of a refusal);
// page two: the device list; at the end: "Готово".
void TMain::FocusPage() {
    if (FController->Done()) {
        buNext->setFocus();
    } else if (pcMain->currentWidget() == tsUsbToken) {
        lbxDevices->setFocus();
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
