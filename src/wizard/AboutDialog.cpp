#include "wizard/AboutDialog.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>

#include "transfer/ErrorLog.h"
#include "transfer/SupportContact.h"
#include "wizard/MessageAccessibility.h"

namespace brelo {

namespace {

QString DoctorProgram;
QString ReportFolder;

// One implementation of the report: brelo-keytool's own, from the same package. It runs in a
// process of its own, so the window's token calls and the report's never meet.
QString Doctor() {
    return DoctorProgram.isEmpty()
               ? QCoreApplication::applicationDirPath() + QStringLiteral("/brelo-keytool")
               : DoctorProgram;
}

QString ReportPath() {
    QString folder = ReportFolder;
    if (folder.isEmpty()) {
        folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        if (folder.isEmpty() || !QDir(folder).exists())
            folder = QDir::homePath();
    }
    return folder + QStringLiteral("/brelo-report-") +
           QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd-HHmmss")) +
           QStringLiteral(".txt");
}

QString SupportText() {
    const TSupportContact contact = SupportContact();
    if (contact.Phone.empty() && contact.Email.empty())
        return QStringLiteral("С вопросами о переносе ключей позвоните в службу поддержки банка.");
    QString text = QStringLiteral("Служба поддержки банка:");
    if (!contact.Phone.empty())
        text += QStringLiteral("\nтелефон ") + QString::fromStdString(contact.Phone);
    if (!contact.Email.empty())
        text += QStringLiteral("\nэлектронная почта ") + QString::fromStdString(contact.Email);
    return text;
}

QLabel* Text(const char* Name, const QString& Text) {
    QLabel* label = StateLabel(Name, QAccessible::StaticText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    SetMessage(label, Text);
    label->setVisible(true);  // a state label starts hidden; these always show
    return label;
}

}  // namespace

TAboutDialog::TAboutDialog(QWidget* Parent) : QDialog(Parent) {
    setObjectName("About");
    setWindowTitle(QStringLiteral("О программе"));
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(QStringLiteral("Перенос ключей на USB-токен"));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    layout->addWidget(title);
    layout->addWidget(Text("lbVersion", QStringLiteral("Версия ") + QStringLiteral(BRELO_VERSION)));
    layout->addWidget(Text("lbSupport", SupportText()));
    const QString journal = QString::fromStdString(ErrorLogPath());
    if (!journal.isEmpty())
        layout->addWidget(Text("lbJournal", QStringLiteral("Журнал ошибок: ") + journal));
    lbReport = Text("lbReport", QStringLiteral("Отчёт о USB-токенах и библиотеках компьютера "
                                               "поможет службе поддержки найти причину ошибки."));
    layout->addWidget(lbReport);

    auto* buttons = new QDialogButtonBox;
    btReport = buttons->addButton(QStringLiteral("&Сохранить отчёт для поддержки"),
                                  QDialogButtonBox::ActionRole);
    btReport->setObjectName("btReport");
    QPushButton* close =
        buttons->addButton(QStringLiteral("&Закрыть"), QDialogButtonBox::RejectRole);
    close->setObjectName("btClose");
    close->setDefault(true);
    layout->addWidget(buttons);
    connect(btReport, &QPushButton::clicked, this, [this] { SaveReport(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void TAboutDialog::setDoctorProgram(const QString& Program) {
    DoctorProgram = Program;
}

void TAboutDialog::setReportFolder(const QString& Folder) {
    ReportFolder = Folder;
}

void TAboutDialog::SaveReport() {
    btReport->setEnabled(false);
    SetMessage(lbReport, QStringLiteral("Составляется отчёт…"));
    FDoctor = new QProcess(this);
    FDoctor->setProgram(Doctor());
    FDoctor->setArguments({QStringLiteral("doctor")});
    connect(FDoctor, &QProcess::finished, this, [this] { ReportDone(); });
    connect(FDoctor, &QProcess::errorOccurred, this, [this](QProcess::ProcessError Error) {
        if (Error == QProcess::FailedToStart)
            ReportDone();
    });
    FDoctor->start(QIODevice::ReadOnly);
}

void TAboutDialog::ReportDone() {
    const QByteArray report = FDoctor->readAllStandardOutput();
    const bool ran = FDoctor->exitStatus() == QProcess::NormalExit &&
                     FDoctor->error() != QProcess::FailedToStart && !report.isEmpty();
    FDoctor->deleteLater();
    FDoctor = nullptr;
    btReport->setEnabled(true);
    QString path;
    if (ran) {
        path = ReportPath();
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) ||
            file.write(report) != report.size() || !file.flush())
            path.clear();
    }
    SetMessage(lbReport, path.isEmpty()
                             ? QStringLiteral("Отчёт составить не удалось (") + Doctor() +
                                   QStringLiteral("). Сообщите об этом службе поддержки банка.")
                             : QStringLiteral("Отчёт сохранён в файл ") + path +
                                   QStringLiteral(". Отправьте его в службу поддержки банка."));
    emit reportFinished(path);
}

}  // namespace brelo
