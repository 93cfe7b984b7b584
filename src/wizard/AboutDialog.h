#pragma once
// "О программе" (F1): the version, whom to call at the bank and how to reach them, where the
// journal of failures lies, and a report for support staff: the same text brelo-keytool doctor
// prints, saved to a file the dialog names.

#include <QDialog>
#include <QString>

class QLabel;
class QProcess;
class QPushButton;

namespace brelo {

class TAboutDialog : public QDialog {
    Q_OBJECT

public:
    explicit TAboutDialog(QWidget* Parent = nullptr);

    /// Test seams: the program that writes the report (default: brelo-keytool beside this
    /// program) and the folder the report is saved in (default: the user's documents folder,
    /// else the home folder). An empty text restores the default.
    static void setDoctorProgram(const QString& Program);
    static void setReportFolder(const QString& Folder);

signals:
    /// The report was saved (Path) or could not be made (Path empty); the dialog shows which.
    void reportFinished(const QString& Path);

private:
    void SaveReport();
    void ReportDone();

    QLabel* lbReport = nullptr;
    QPushButton* btReport = nullptr;
    QProcess* FDoctor = nullptr;
};

}  // namespace brelo
