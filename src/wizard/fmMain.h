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

    TKeyTransferController& controller() { return *FController; }
    /// True while a step (key proof, token listing, write) runs.
    bool isBusy() const;

signals:
    /// A step ended and the window shows its outcome.
    void stepFinished();

protected:
    void showEvent(QShowEvent* Event) override;
    void keyPressEvent(QKeyEvent* Event) override;
    void closeEvent(QCloseEvent* Event) override;
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    enum class TShownText { None, Error, Message };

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
    void ShowDone();
    void StepChanged(TWizardStep Step);
    void ApplyState();
    void FocusPage();
    bool DropsInput(QObject* Watched, QEvent* Event) const;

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
    QLabel* lbError = nullptr;
    QLabel* lbMessage = nullptr;
    QWidget* pnStatus = nullptr;
    QProgressBar* pbBusy = nullptr;
    QLabel* lbStatus = nullptr;
    QPushButton* btPrev = nullptr;
    QPushButton* buNext = nullptr;
    QPushButton* btExit = nullptr;
    QAction* actNext = nullptr;
    QTimer* FPollTimer = nullptr;
};

}  // namespace brelo
