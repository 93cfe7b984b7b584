#pragma once
// The key-transfer wizard's window. It only wires its controls to TKeyTransferController;
// the controls carry the names the wizard's logic and its tests refer to. Token and crypto
// calls run on one worker thread, so the window repaints and shows what it is doing; input
// that arrives while a step runs is dropped.

#include <QDialog>
#include <QString>
#include <memory>
#include <optional>

#include "transfer/KeyTransferController.h"
#include "wizard/Contrast.h"

class QAction;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTimer;
class QToolButton;
class QWidget;

namespace brelo {

class TStepWorker;

class TMain : public QDialog {
    Q_OBJECT

public:
    TMain(TKeyCheck& Keys, TDeviceSource& Devices, QWidget* Parent = nullptr);
    /// Waits for the step that is running.
    ~TMain() override;

    /// Test seam for the folder-browse dialog: the next browse answers Folder (an empty
    /// optional: the customer cancels) instead of showing the dialog.
    static void setNextFolderName(std::optional<QString> Folder);
    /// Prompt and start folder of the last browse, shown or answered through the seam.
    static QString lastBrowsePrompt();
    static QString lastBrowseStart();
    /// How often page two lists the tokens again, for windows made after the call; 0: never.
    /// One second by default.
    static void setPollInterval(int Milliseconds);
    /// Test seam for the question before keys on a token are replaced: the next question is
    /// answered (true: replace) instead of being shown; an empty optional shows it again.
    /// Forgets the last question.
    static void setNextReplaceAnswer(std::optional<bool> Replace);
    /// The last question asked, and whether it was the stronger one (defaulting to no).
    static QString lastReplaceQuestion();
    static bool lastReplaceWasWarning();

    TKeyTransferController& controller() { return *FController; }
    /// True while a step (key proof, token listing, write) runs.
    bool isBusy() const;

signals:
    /// A step ended and the window shows its outcome.
    void stepFinished();

protected:
    void showEvent(QShowEvent* Event) override;
    void changeEvent(QEvent* Event) override;
    void keyPressEvent(QKeyEvent* Event) override;
    void closeEvent(QCloseEvent* Event) override;
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    enum class TShownText { None, Error, Message, Notice };

    void CreateControls();
    QWidget* CreateCertPage();
    QWidget* CreateUsbTokenPage();
    QWidget* CreateBottomPanel();
    void SetTabOrder();
    TKeyTransferEvents Events();
    void ConnectInputs();

    void actNextExecute();
    void btPrevClick();
    void edPathPropertiesButtonClick();
    void ShowDevices(const std::vector<std::string>& Lines, int Selected);
    void ShowText(QLabel* Label, const std::string& Text, TShownText Kind);
    void ApplyColours();
    void FitHeight();
    void RelateError();
    QWidget* ErrorTarget() const;
    void ShowDone();
    void ShowAbout();
    void StepChanged(TWizardStep Step);
    void ApplyState();
    void FocusPage();

    std::unique_ptr<TKeyTransferController> FController;
    // Declared after the controller: it goes first and waits for the work that uses it.
    std::unique_ptr<TStepWorker> FWorker;
    bool FShown = false;
    TWizardStep FStep = TWizardStep::None;
    TShownText FShownText = TShownText::None;
    bool FNextWanted = false;
    bool FPrevWanted = true;
    bool FCloseWhenIdle = false;

    QStackedWidget* pcMain = nullptr;
    QWidget* tsCert = nullptr;
    QWidget* tsUsbToken = nullptr;
    QLineEdit* edUserName = nullptr;
    QLineEdit* edUserPrivKeyPassw = nullptr;
    QLineEdit* edPath = nullptr;
    QToolButton* edPathButton = nullptr;
    QListWidget* lbxDevices = nullptr;
    QLabel* labelCertWarning = nullptr;
    QLabel* labelNoDevices = nullptr;
    /// The control the red text concerns, and the description it had before.
    QWidget* FErrorFor = nullptr;
    QString FErrorForDescription;
    QLabel* lbError = nullptr;
    QLabel* lbMessage = nullptr;
    /// A plain message: the customer's own choice, neither a failure nor the success.
    QLabel* lbNotice = nullptr;
    QWidget* pnStatus = nullptr;
    QProgressBar* pbBusy = nullptr;
    QLabel* lbStatus = nullptr;
    QPushButton* btPrev = nullptr;
    QPushButton* buNext = nullptr;
    QPushButton* btExit = nullptr;
    QPushButton* btAbout = nullptr;
    QAction* actNext = nullptr;
    QTimer* FPollTimer = nullptr;
};

}  // namespace brelo
