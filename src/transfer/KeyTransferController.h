#pragma once
// The key-transfer wizard without its window: page one proves the customer's keys, page two
// hands the key files to the chosen token. The Qt form and the command-line companion both
// drive it and show what it reports.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ByteString.h"
#include "transfer/KeyFolder.h"
#include "transfer/KeyTransferPorts.h"

namespace brelo {

enum class TWizardPage { Cert, UsbToken };

/// The step that is running; the window shows its text and takes no input meanwhile.
/// ReadToken reads what the token holds before the write; AskReplace is the question between
/// the two (no status text: the question speaks for itself).
enum class TWizardStep { None, ProveKeys, ListTokens, ReadToken, AskReplace, WriteKeys };

/// Runs a step's blocking calls (Work) where they do not hold up the caller, possibly on
/// another thread, then Then on the caller's thread. Works run one at a time, in order.
/// Work touches only what it captured and the crypto and token layers.
using TStepRunner = std::function<void(std::function<void()> Work, std::function<void()> Then)>;

/// Asked before a write replaces keys of another certificate on the token.
struct TReplaceQuestion {
    std::optional<TCertSummary> OnToken;   ///< empty: the token's certificate does not parse
    std::optional<TCertSummary> InFolder;  ///< empty: the folder's certificate does not parse
    /// The token's certificate starts later than the folder's: replacing it loses newer keys,
    /// so the answer should default to no.
    bool TokenNewer = false;
    /// The whole question, both certificates' owner and validity included.
    std::string Text;
};

/// How the controller reports; every member may be left empty.
struct TKeyTransferEvents {
    std::function<void(const std::string& Text)> ShowError;    ///< red text, success text hidden
    std::function<void(const std::string& Text)> ShowSuccess;  ///< green text, red text hidden
    /// A plain message (the customer's own choice, not a failure); unset: ShowError.
    std::function<void(const std::string& Text)> ShowNotice;
    std::function<void()> HideError;
    std::function<void(bool Enabled)> EnableNext;
    std::function<void(TWizardPage Page)> SwitchPage;
    /// The "< Назад" button: shown or hidden, enabled or disabled.
    std::function<void(bool Visible, bool Enabled)> PrevChanged;
    std::function<void(const std::vector<std::string>& Lines, int Selected)> DevicesChanged;
    /// The transfer succeeded: the next step now reads "Готово" and closes; "Отмена" is off.
    std::function<void()> Done;
    std::function<void()> Close;
    /// A step began, or (None) the last one ended.
    std::function<void(TWizardStep Step)> StepChanged;
    /// The token holds keys of another certificate: true replaces them. Unset: never replaced.
    std::function<bool(const TReplaceQuestion& Question)> AskReplace;
};

class TKeyTransferController {
public:
    /// Without a Runner every step runs at once on the caller's thread.
    TKeyTransferController(TKeyCheck& Keys, TDeviceSource& Devices, TKeyTransferEvents Events,
                           TStepRunner Runner = nullptr);

    // The three inputs of page one and the selection of page two.
    void SetUserName(std::string Value);
    void SetPassword(SecureString Value);
    void SetKeyPath(std::string Value);
    /// Index into DeviceLines(); -1 for none.
    void SetSelectedDevice(int Index);

    const std::string& UserName() const { return FUserName; }
    const std::string& KeyPath() const { return FKeyPath; }
    TWizardPage Page() const { return FPage; }
    bool Done() const { return FDone; }
    bool NextEnabled() const { return FNextEnabled; }
    bool HasGostKeys() const { return FHasGostKeys; }
    const std::vector<std::string>& DeviceLines() const { return FDeviceLines; }
    /// The tokens behind DeviceLines(), in the same order.
    const std::vector<TDeviceEntry>& DeviceEntries() const { return FDeviceEntries; }
    int SelectedDevice() const { return FSelected; }
    TWizardStep Step() const { return FStep; }
    /// The status line of a step: "Проверка ключей…", "Поиск USB-токенов…", "Чтение
    /// USB-токена…", "Запись ключей на USB-токен… Не вынимайте…"; empty for None and AskReplace.
    static std::string StepText(TWizardStep Step);
    /// What page one found wrong with the customer's certificate, for page two; empty when
    /// nothing was found. The transfer stays allowed.
    const std::string& CertWarning() const { return FCertWarning; }
    /// The field the red text of page one asks to correct; None when it names no field.
    TInputField ErrorField() const { return FErrorField; }
    /// Under an empty device list: what to do when no token is listed, and whom to call.
    static std::string NoTokenText();
    /// The text shown once the keys are on the token, naming the token.
    static std::string SuccessText(const std::string& Login, const TDeviceEntry& Token);

    /// Days ahead of its end that a certificate is warned about.
    static constexpr int CertWarnDays = 30;
    /// The warning for the findings of the certificate check; empty for none.
    static std::string CertWarningText(const std::vector<TCertFinding>& Findings);

    /// Re-evaluates whether the next step is allowed; on page two the state is left alone.
    void UpdateNext();
    /// "Далее >": closes when done, validates on page one, transfers on page two. Ignored
    /// while a step runs.
    void Next();
    /// "< Назад"; ignored while a step runs.
    void Prev();
    /// "Отмена"; ignored while the token is written.
    void Exit();
    /// The window went away: a key proof or listing still running ends without showing
    /// anything or starting the next step.
    void Closed() { FClosed = true; }

    /// Page one: proves the keys and, on success, moves to page two and lists the tokens.
    void ValidateUserKey();
    /// Lists the usable tokens as device lines at once; the next step is allowed when there is
    /// one. Failures are raised (the wizard's own listing is a step of ValidateUserKey).
    void FillDeviceList();
    /// Page two: reads the key set; asks (AskReplace) before keys of another certificate on
    /// the token are replaced; hands the key set to the key-writing hook.
    void TransferKeys();
    /// Page two, between steps: lists the tokens again without emptying the list first; lines
    /// of tokens plugged in appear, lines of tokens pulled out go, the selection stays on the
    /// same token (by UID) and comes back with it. A failed listing changes nothing.
    void PollDevices();

    /// The device line of a token: its name padded or cut to 32 characters, then "[UID]";
    /// both with control characters and bytes that are not UTF-8 escaped (EscapeControls).
    static std::string DeviceLine(const TDeviceEntry& Entry);
    /// Shows Text in red; the journal gets it with the step, after Code (a token failure's
    /// return-code name) when there is one.
    void ShowError(const std::string& Text, const std::string& Code = "");
    void ShowSuccess(const std::string& Text);
    /// A plain message: ShowNotice, else ShowError.
    void ShowNotice(const std::string& Text);
    /// Added to the sentence for a token that took neither PIN: what pressing again does where
    /// the program stays open (the window: PinsNotTriedAgainText).
    void SetPinsRefusedHint(std::string Hint) { FPinsRefusedHint = std::move(Hint); }

private:
    struct TProof;
    struct TListing;
    struct TWrite;
    struct TRefusal;
    bool RefusedBefore();
    void ForgetRefusalUnlessListed(const std::vector<TDeviceEntry>& Entries);
    void WriteKeys(const std::shared_ptr<TWrite>& Write);
    void ReleaseToken();
    void WriteDone(const TWrite& Write);
    int ChosenIn(const std::vector<TDeviceEntry>& Entries) const;
    void ProveKeysDone(const TProof& Proof);
    void ListTokens();
    void ListingDone(const TListing& Listing);
    void SetDevices(std::vector<TDeviceEntry> Entries, int Selected);
    void BeginStep(TWizardStep Step);
    void EndStep();
    void PublishDevices();
    void SetNextEnabled(bool Enabled);
    void SwitchPage(TWizardPage Page);

    TKeyCheck& FKeys;
    TDeviceSource& FDevices;
    TKeyTransferEvents FEvents;
    TStepRunner FRunner;

    std::string FUserName;
    SecureString FPassword;
    std::string FKeyPath;
    std::vector<TDeviceEntry> FDeviceEntries;
    std::vector<std::string> FDeviceLines;
    int FSelected = -1;
    /// The token the customer chose; kept while it is pulled out.
    std::optional<TDeviceEntry> FChosen;
    TInputField FErrorField = TInputField::None;
    TWizardStep FStep = TWizardStep::None;
    bool FPolling = false;
    bool FClosed = false;
    std::string FCertWarning;
    /// SHA-256 of each file of the key set as page one proved it.
    std::vector<std::string> FProvenDigests;
    /// The token that took neither PIN, with the keys it refused; no PIN is tried on it again
    /// with the same keys until it leaves the list.
    std::shared_ptr<TRefusal> FRefused;
    std::string FPinsRefusedHint;

    TWizardPage FPage = TWizardPage::Cert;
    bool FNextEnabled = false;
    bool FDone = false;
    bool FHasGostKeys = false;
};

}  // namespace brelo
