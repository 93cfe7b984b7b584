#include "wizard/fmMain.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QStringEncoder>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QValidator>
#include <algorithm>
#include <cmath>

#include "wizard/StepWorker.h"

namespace brelo {

namespace {

std::optional<std::optional<QString>> NextFolderName;
QString LastBrowsePrompt;
QString LastBrowseStart;
int PollInterval = 1000;
std::optional<bool> NextReplaceAnswer;
QString LastReplaceQuestion;
bool LastReplaceWarning = false;

// The role a message label speaks with, and the control its message concerns.
const char* const MessageRoleProperty = "breloMessageRole";
const char* const MessageTextProperty = "breloMessageText";
const char* const ConcernsProperty = "breloConcerns";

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

// WCAG's contrast ratio of two colours (1 to 21).
double Luminance(const QColor& Colour) {
    const auto channel = [](double Value) {
        return Value <= 0.03928 ? Value / 12.92 : std::pow((Value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(Colour.redF()) + 0.7152 * channel(Colour.greenF()) +
           0.0722 * channel(Colour.blueF());
}

}  // namespace

double ContrastRatio(const QColor& A, const QColor& B) {
    const double a = Luminance(A), b = Luminance(B);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QColor ReadableOn(const QColor& Wanted, const QColor& Background) {
    // Towards white on a dark background, towards black on a light one, until it reads.
    const QColor far = Luminance(Background) < 0.18 ? QColor(Qt::white) : QColor(Qt::black);
    QColor colour = Wanted;
    for (int step = 1; step <= 20 && ContrastRatio(colour, Background) < 4.5; ++step) {
        const double t = step / 20.0;
        colour = QColor::fromRgbF(static_cast<float>(Wanted.redF() * (1 - t) + far.redF() * t),
                                  static_cast<float>(Wanted.greenF() * (1 - t) + far.greenF() * t),
                                  static_cast<float>(Wanted.blueF() * (1 - t) + far.blueF() * t));
    }
    return colour;
}

namespace {

// A message label: plain text (token names may hold anything), bold, wrapped, and spoken by a
// screen reader under its message with Role.
QLabel* StateLabel(const char* Name, QAccessible::Role Role) {
    auto* label = new QLabel;
    label->setObjectName(Name);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    label->setProperty(MessageRoleProperty, static_cast<int>(Role));
    label->setVisible(false);
    return label;
}

// Message labels as a screen reader sees them: the message is their name, their role says what
// kind of message it is, and an error names the control to correct.
class TMessageAccessible : public QAccessibleWidget {
public:
    TMessageAccessible(QWidget* Widget, QAccessible::Role Role) : QAccessibleWidget(Widget, Role) {}
    QString text(QAccessible::Text Kind) const override {
        if (Kind == QAccessible::Name)
            return widget()->property(MessageTextProperty).toString();
        return QAccessibleWidget::text(Kind);
    }
    QList<QPair<QAccessibleInterface*, QAccessible::Relation>> relations(
        QAccessible::Relation Match) const override {
        auto result = QAccessibleWidget::relations(Match);
        auto* concerns = qvariant_cast<QObject*>(widget()->property(ConcernsProperty));
        if ((Match & QAccessible::Labelled) && concerns != nullptr) {
            if (QAccessibleInterface* target = QAccessible::queryAccessibleInterface(concerns))
                result.append({target, QAccessible::Labelled});
        }
        return result;
    }
};

QAccessibleInterface* MessageAccessibleFactory(const QString&, QObject* Object) {
    auto* label = qobject_cast<QLabel*>(Object);
    if (label == nullptr || !label->property(MessageRoleProperty).isValid())
        return nullptr;
    return new TMessageAccessible(
        label, static_cast<QAccessible::Role>(label->property(MessageRoleProperty).toInt()));
}

// Shows Text in Label and tells a screen reader, which speaks it.
void SetMessage(QLabel* Label, const QString& Text) {
    const bool changed = Label->property(MessageTextProperty).toString() != Text;
    Label->setProperty(MessageTextProperty, Text);
    Label->setText(Text);
    if (changed && Label->isVisible()) {
        QAccessibleEvent event(Label, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    }
}

// Device lines are a padded name and a bracketed UID; shown as two columns in the desktop's
// font: the name cut with an ellipsis where the UID needs the room, the UID aligned right.
QPair<QString, QString> SplitDeviceLine(const QString& Line) {
    const qsizetype open = Line.lastIndexOf('[');
    if (open < 0 || !Line.endsWith(']'))
        return {Line.trimmed(), QString()};
    return {Line.left(open).trimmed(), Line.mid(open + 1, Line.size() - open - 2)};
}

class TDeviceDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* Painter, const QStyleOptionViewItem& Option,
               const QModelIndex& Index) const override {
        QStyleOptionViewItem option(Option);
        initStyleOption(&option, Index);
        const auto [name, uid] = SplitDeviceLine(option.text);
        option.text.clear();
        const QWidget* view = option.widget;
        QStyle* style = view ? view->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &option, Painter, view);
        // The style's text margin on the right too, so the UID does not touch the frame.
        const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, &option, view) + 1;
        const QRect text = style->subElementRect(QStyle::SE_ItemViewItemText, &option, view)
                               .adjusted(0, 0, -margin, 0);
        const QFontMetrics& metrics = option.fontMetrics;
        const int uidWidth = metrics.horizontalAdvance(uid);
        const int gap = uid.isEmpty() ? 0 : metrics.horizontalAdvance(QStringLiteral("  "));
        const QRect nameRect(text.left(), text.top(), std::max(0, text.width() - uidWidth - gap),
                             text.height());
        Painter->save();
        const bool selected = option.state & QStyle::State_Selected;
        Painter->setPen(option.palette.color(
            option.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled,
            selected ? QPalette::HighlightedText : QPalette::Text));
        Painter->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
                          metrics.elidedText(name, Qt::ElideRight, nameRect.width()));
        Painter->drawText(text, Qt::AlignRight | Qt::AlignVCenter, uid);
        Painter->restore();
    }
    QSize sizeHint(const QStyleOptionViewItem& Option, const QModelIndex& Index) const override {
        // The list is as wide as the window: nothing to scroll sideways.
        QSize size = QStyledItemDelegate::sizeHint(Option, Index);
        size.setWidth(1);
        return size;
    }
};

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

// Only changes are set: each one is announced to a screen reader.
void Describe(QWidget* Widget, const QString& Name, const QString& Description) {
    if (Widget->accessibleName() != Name)
        Widget->setAccessibleName(Name);
    if (Widget->accessibleDescription() != Description)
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
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(MessageAccessibleFactory);
        return true;
    }();
    (void)factoryInstalled;
    setObjectName("Main");
    setWindowTitle(QStringLiteral("Перенос ключей на USB-токен"));
    CreateControls();
    ApplyColours();
    FWorker = std::make_unique<TStepWorker>();
    FController =
        std::make_unique<TKeyTransferController>(Keys, Devices, Events(), FWorker->Runner());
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
void TMain::setNextReplaceAnswer(std::optional<bool> Replace) {
    NextReplaceAnswer = Replace;
    LastReplaceQuestion.clear();
}
QString TMain::lastReplaceQuestion() {
    return LastReplaceQuestion;
}
bool TMain::lastReplaceWasWarning() {
    return LastReplaceWarning;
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
        new QLabel(QStringLiteral("Введите наименование пользователя, пароль и путь к ключам,\n"
                                  "которые будут перенесены на USB-токен")));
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
    edPath->setMinimumWidth(edPath->fontMetrics().horizontalAdvance(QString(40, 'n')));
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
        new QLabel(QStringLiteral("&Выберите USB-токен, на который будут перенесены\n"
                                  "ключи пользователя"));
    prompt->setBuddy(lbxDevices);
    layout->addWidget(prompt);
    Describe(lbxDevices, QStringLiteral("USB-токены"),
             QStringLiteral("Выберите USB-токен, на который будут перенесены ключи пользователя"));
    lbxDevices->setItemDelegate(new TDeviceDelegate(lbxDevices));
    lbxDevices->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    lbxDevices->setUniformItemSizes(true);
    // Room for a 32-character name and a long serial number in the desktop's font.
    const QFontMetrics metrics = lbxDevices->fontMetrics();
    lbxDevices->setMinimumWidth(metrics.horizontalAdvance(QString(32, QChar(u'Ш'))) +
                                metrics.horizontalAdvance(QStringLiteral("  0000-0000-0000-0000")) +
                                2 * lbxDevices->frameWidth() + 24);
    layout->addWidget(lbxDevices, 1);
    // Under an empty list: what to do; the list keeps refreshing meanwhile.
    labelNoDevices = StateLabel("labelNoDevices", QAccessible::StaticText);
    labelNoDevices->setFont(lbxDevices->font());
    SetMessage(labelNoDevices, QString::fromUtf8(TKeyTransferController::NoTokenText));
    layout->addWidget(labelNoDevices);
    // What page one found wrong with the certificate; the transfer stays allowed.
    labelCertWarning = StateLabel("labelCertWarning", QAccessible::StaticText);
    labelCertWarning->setFont(lbxDevices->font());
    layout->addWidget(labelCertWarning);
    return tsUsbToken;
}

QWidget* TMain::CreateBottomPanel() {
    auto* panel = new QWidget;
    panel->setObjectName("pnBottom");
    panel->setMinimumHeight(82);
    lbError = StateLabel("lbError", QAccessible::AlertMessage);
    lbMessage = StateLabel("lbMessage", QAccessible::StaticText);

    // The status line takes the place of the red and green texts while a step runs.
    pnStatus = new QWidget;
    pnStatus->setObjectName("pnStatus");
    pbBusy = new QProgressBar;
    pbBusy->setObjectName("pbBusy");
    pbBusy->setRange(0, 0);  // no end known: the bar just moves
    pbBusy->setTextVisible(false);
    pbBusy->setFixedWidth(64);
    Describe(pbBusy, QStringLiteral("Выполняется"), QString());
    lbStatus = new QLabel;
    lbStatus->setObjectName("lbStatus");
    lbStatus->setTextFormat(Qt::PlainText);
    lbStatus->setProperty(MessageRoleProperty, static_cast<int>(QAccessible::StatusBar));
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
        // At the end the focus is on "Готово": its description repeats the success text.
        const bool done = FController && FController->Done();
        Describe(buNext, actNext->text().remove('>').trimmed(),
                 done ? lbMessage->text() + QStringLiteral(". Закрыть программу")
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
        ShowText(lbError, Text, TShownText::Error);
    };
    events.ShowSuccess = [this](const std::string& Text) {
        ShowText(lbMessage, Text, TShownText::Message);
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
    events.AskReplace = [this](const TReplaceQuestion& Question) { return AskReplace(Question); };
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
    LastBrowsePrompt = QStringLiteral("Выберите папку с ключами");
    LastBrowseStart = start;
    std::optional<QString> chosen;
    if (NextFolderName) {
        chosen = *NextFolderName;
        NextFolderName.reset();
    } else {
        // Qt's own dialog, with the files of a folder in grey: the customer sees whether the
        // keys are there before choosing it, and can choose only a folder.
        QFileDialog dialog(this, LastBrowsePrompt, start);
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setFileMode(QFileDialog::Directory);
        if (auto* files = dialog.findChild<QFileSystemModel*>()) {
            files->setNameFilterDisables(true);
            files->setNameFilters({QStringLiteral("\x01")});  // no file matches: all grey
        }
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
            chosen = dialog.selectedFiles().constFirst();
    }
    if (chosen)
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

bool TMain::AskReplace(const TReplaceQuestion& Question) {
    LastReplaceQuestion = QString::fromStdString(Question.Text);
    LastReplaceWarning = Question.TokenNewer;
    if (NextReplaceAnswer) {
        const bool answer = *NextReplaceAnswer;
        NextReplaceAnswer.reset();
        return answer;
    }
    QMessageBox box(Question.TokenNewer ? QMessageBox::Warning : QMessageBox::Question,
                    QStringLiteral("Заменить ключи на USB-токене?"), LastReplaceQuestion,
                    QMessageBox::NoButton, this);
    box.setTextFormat(Qt::PlainText);
    QPushButton* replace = box.addButton(QStringLiteral("&Заменить"), QMessageBox::AcceptRole);
    QPushButton* keep =
        box.addButton(QStringLiteral("&Оставить как есть"), QMessageBox::RejectRole);
    // Newer keys on the token: a hasty Enter keeps them.
    box.setDefaultButton(Question.TokenNewer ? keep : replace);
    box.setEscapeButton(keep);
    box.exec();
    return box.clickedButton() == replace;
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
    const QString status = QString::fromStdString(TKeyTransferController::StepText(FStep));
    if (busy)
        SetMessage(lbStatus, status);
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
