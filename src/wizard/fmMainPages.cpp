// The window's controls and how they are laid out; fmMain.cpp wires them to the controller.
#include <QAction>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QValidator>

#include "wizard/DeviceDelegate.h"
#include "wizard/MessageAccessibility.h"
#include "wizard/fmMain.h"

namespace brelo {

namespace {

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

// A caption with its mnemonic: the first letter.
QString WithMnemonic(const QString& Caption) {
    for (int i = 0; i < Caption.size(); ++i)
        if (Caption[i].isLetter())
            return Caption.left(i) + '&' + Caption.mid(i);
    return Caption;
}

}  // namespace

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
        edUserName, edUserPrivKeyPassw, edPath, edPathButton, lbxDevices, btPrev, buNext, btExit,
        btAbout};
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
    edPath->setPlaceholderText(
        QStringLiteral("Папка с файлами CA.CER, TRANSPORT.CER, ЛОГИН.CER и ЛОГИН.KEY"));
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
    SetMessage(labelNoDevices, QString::fromStdString(TKeyTransferController::NoTokenText()));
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
    lbNotice = StateLabel("lbNotice", QAccessible::StaticText);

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
    lbStatus->setWordWrap(true);  // the write's warning is long: it wraps, the window stays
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
    btAbout = new QPushButton(WithMnemonic(QStringLiteral("О программе")));
    btAbout->setObjectName("btAbout");
    Describe(btAbout, QStringLiteral("О программе"),
             QStringLiteral("Версия, телефон службы поддержки, отчёт для поддержки (F1)"));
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
    buttons->addWidget(btAbout);
    buttons->addStretch(1);
    buttons->addWidget(btPrev);
    buttons->addWidget(buNext);
    buttons->addWidget(btExit);
    auto* layout = new QGridLayout(panel);
    layout->setContentsMargins(12, 4, 12, 8);
    layout->addWidget(lbError, 0, 0);
    layout->addWidget(lbMessage, 0, 0);
    layout->addWidget(lbNotice, 0, 0);
    layout->addWidget(pnStatus, 0, 0);
    layout->setRowStretch(0, 1);
    layout->addLayout(buttons, 1, 0);
    return panel;
}

}  // namespace brelo
