#include "transfer/KeyTransferController.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <typeinfo>

#include "core/Crypto.h"
#include "core/CryptoErrors.h"
#include "core/Encoding.h"
#include "core/Exceptions.h"
#include "core/Text.h"
#include "token/WriteProgress.h"
#include "token/nkiTokenErrors.h"
#include "transfer/CertSummary.h"
#include "transfer/DeviceSelection.h"
#include "transfer/ErrorLog.h"
#include "transfer/FailureTexts.h"
#include "transfer/KeyFolder.h"
#include "transfer/KeyTransferTexts.h"
#include "transfer/SupportContact.h"

namespace brelo {

namespace {

// True when something is left after trimming; looks without copying (the password).
bool HasNonBlank(std::string_view Text) {
    return !TrimmedView(Text).empty();
}

// A wrong password is told by its code, whatever its text.
bool IsWrongPassword(const EZTCryptoError& E) {
    return E.Code() == 39;
}

}  // namespace

struct TKeyTransferController::TListing {
    std::vector<TDeviceEntry> Entries;
    bool Failed = false;
    std::string Error, Code;
    /// The blocking part of a listing: the tokens, or what went wrong.
    void Run(TDeviceSource& Devices) {
        try {
            Entries = Devices.Enumerate();
        } catch (...) {
            Failed = true;
            Error = FailureText(std::current_exception(), OtherErrorText, "");
            Code = FailureCodeName(std::current_exception());
        }
    }
};

namespace {

// What the key proof found: a proven key set, or why not.
struct TKeyProof {
    bool HasGost = false;
    bool Proven = false;
    std::string Error;  ///< the text for the red label; empty when there is nothing to say
    TInputField ErrorField = TInputField::None;
    std::string Code;  ///< a token failure's return-code name, for the journal
    std::string CertWarning;
    /// SHA-256 of each file of the key set as it was proven.
    std::vector<std::string> Digests;
};

// Page one's checks and the key proof; runs where the step runner puts it. A refusal of the
// input itself is raised (EPageOneInput).
TKeyProof ProveUserKeys(TKeyCheck& Keys, const std::string& Login, const SecureString& Password,
                        const std::string& Folder) {
    TKeyProof proof;
    CheckKeyFolder(Folder, Login);
    // Named as a key disk names them; looked up without regard to letter case.
    KeyFileIn(Folder, Login + ".CER", true);
    KeyFileIn(Folder, Login + ".KEY", true);
    proof.HasGost =
        KeyFileIn(Folder, Login + ".CER2", false) || KeyFileIn(Folder, Login + ".KEY2", false);
    if (proof.HasGost) {
        KeyFileIn(Folder, Login + ".CER2", true);
        KeyFileIn(Folder, Login + ".KEY2", true);
    }
    // The certification centre's certificate is part of the proof (and of the key set): its
    // absence is told like the others', not by the crypto layer.
    KeyFileIn(Folder, "CA.CER", true);
    Keys.AttachGost(proof.HasGost);
    try {
        // Every key disk is protected by Windows-1251 bytes: such a password opens none.
        std::string bytes = Utf8ToCp1251(Password);
        WipeString(bytes);
    } catch (const EEncodingError&) {
        throw EPageOneInput(PasswordEncodingText, TInputField::Password);
    }
    Keys.BeginUse();
    // EndUse must run whatever happens, and a failure of its own must not hide the first one.
    struct TUseBracket {
        TKeyCheck& Keys;
        ~TUseBracket() {
            try {
                Keys.EndUse();
            } catch (...) {
            }
        }
    } bracket{Keys};
    Keys.ReleaseKeys();
    Keys.SetKeyInfo(Login, Password, Folder);
    // The files the formats read are the files as they stood before and after the proof.
    const std::vector<std::string> names = KeySetNames(Login, proof.HasGost);
    const std::vector<std::string> before = KeySetDigests(Folder, names);
    try {
        Keys.CheckUserKeys();
        Keys.CheckKeyPairs();
        proof.CertWarning = TKeyTransferController::CertWarningText(
            Keys.CheckUserCert(TKeyTransferController::CertWarnDays));
        proof.Digests = KeySetDigests(Folder, names);
        if (proof.Digests != before) {
            proof.Error = KeysChangedDuringProofText;
            return proof;
        }
        proof.Proven = true;
    } catch (const EZTCryptoError& e) {
        const bool wrongPassword = IsWrongPassword(e);
        proof.Error = wrongPassword ? std::string(WrongPasswordText)
                                    : BadKeyFormatText + Trim(e.Message()) + ")";
        proof.ErrorField = wrongPassword ? TInputField::Password : TInputField::Folder;
    } catch (...) {
        proof.Error = FailureText(std::current_exception(), OtherErrorText, Login);
        proof.Code = FailureCodeName(std::current_exception());
    }
    return proof;
}

// The sentence for a write that failed. A token that is gone (by its return code, or no
// longer listed) is told what it holds now, as the write reported it (State), and the way
// back: plug it in again and press "Далее >" again.
std::string WriteFailureText(const std::exception_ptr& Failure, bool TokenPhase,
                             TDeviceSource& Devices, const TDeviceEntry& Token,
                             const std::string& Login, TKeysOnToken State) {
    std::string text = FailureText(Failure, "", Login);
    if (!TokenPhase || IsInternalError(Failure))
        return text;
    const std::string holds = KeysOnTokenText(State);
    const std::string after = holds.empty() ? PlugBackText : " " + holds + PlugBackText;
    try {
        std::rethrow_exception(Failure);
    } catch (const ExceptionNki& e) {
        // Only the bare failure of a call: a sentence of its own says what to do already.
        if (typeid(e) == typeid(ExceptionNki) && IsTokenRemovedCode(e.Code))
            return Trim(e.Message()) + "." + after;
    } catch (...) {
    }
    bool listed = true;
    try {
        listed = FindEntry(Devices.Enumerate(), Token) >= 0;
    } catch (...) {
    }
    if (listed)
        return text;
    return "USB-токен «" + EscapeControls(Trim(Token.Name)) + "» не найден: он вынут из разъёма." +
           after;
}

}  // namespace

// What the key proof hands to the part that shows it; HasGost only counts when Ran.
struct TKeyTransferController::TProof {
    TKeyProof Found;
    bool Ran = false;
};

TKeyTransferController::TKeyTransferController(TKeyCheck& Keys, TDeviceSource& Devices,
                                               TKeyTransferEvents Events, TStepRunner Runner)
    : FKeys(Keys), FDevices(Devices), FEvents(std::move(Events)), FRunner(std::move(Runner)) {
    if (!FRunner)
        FRunner = [](const std::function<void()>& Work, const std::function<void()>& Then) {
            Work();
            Then();
        };
}

void TKeyTransferController::SetUserName(std::string Value) {
    FUserName = std::move(Value);
    UpdateNext();
}

void TKeyTransferController::SetPassword(SecureString Value) {
    FPassword = std::move(Value);
    UpdateNext();
}

void TKeyTransferController::SetKeyPath(std::string Value) {
    FKeyPath = std::move(Value);
}

void TKeyTransferController::SetSelectedDevice(int Index) {
    FSelected = Index >= 0 && Index < static_cast<int>(FDeviceLines.size()) ? Index : -1;
    FChosen =
        FSelected >= 0 ? std::optional<TDeviceEntry>(FDeviceEntries[FSelected]) : std::nullopt;
    if (FPage == TWizardPage::UsbToken && !FDone && FStep == TWizardStep::None)
        SetNextEnabled(FSelected >= 0);
}

void TKeyTransferController::UpdateNext() {
    if (FPage != TWizardPage::Cert || FDone)
        return;
    SetNextEnabled(HasNonBlank(FUserName) && HasNonBlank(FPassword));
}

void TKeyTransferController::Next() {
    if (FStep != TWizardStep::None)
        return;
    if (FDone) {
        Closed();
        if (FEvents.Close)
            FEvents.Close();
    } else if (FPage == TWizardPage::Cert) {
        if (FNextEnabled)
            ValidateUserKey();
    } else {
        TransferKeys();
    }
}

void TKeyTransferController::Prev() {
    if (FDone || FStep != TWizardStep::None)
        return;
    SwitchPage(TWizardPage::Cert);
    if (FEvents.PrevChanged)
        FEvents.PrevChanged(false, true);
    SetNextEnabled(true);
    UpdateNext();
}

void TKeyTransferController::Exit() {
    // A half-written token is worse than a late close: the write is never abandoned.
    if (FDone || FStep == TWizardStep::WriteKeys || FStep == TWizardStep::AskReplace)
        return;
    Closed();
    if (FEvents.Close)
        FEvents.Close();
}

void TKeyTransferController::ValidateUserKey() {
    if (FStep != TWizardStep::None)
        return;
    if (FEvents.HideError)
        FEvents.HideError();
    FErrorField = TInputField::None;
    FCertWarning.clear();
    BeginStep(TWizardStep::ProveKeys);
    auto proof = std::make_shared<TProof>();
    FRunner(
        [&keys = FKeys, proof, login = FUserName, password = FPassword, folder = FKeyPath] {
            try {
                proof->Found = ProveUserKeys(keys, login, password, folder);
                proof->Ran = true;
            } catch (const EPageOneInput& e) {
                proof->Found.Error = e.Message();
                proof->Found.ErrorField = e.Field();
            } catch (...) {
                proof->Found.Error = FailureText(std::current_exception(), "", login);
                proof->Found.Code = FailureCodeName(std::current_exception());
            }
        },
        [this, proof] { ProveKeysDone(*proof); });
}

void TKeyTransferController::ProveKeysDone(const TProof& Proof) {
    const TKeyProof& found = Proof.Found;
    if (Proof.Ran)
        FHasGostKeys = found.HasGost;
    FProvenDigests = found.Proven ? found.Digests : std::vector<std::string>();
    if (!found.Proven || FClosed) {
        FErrorField = found.ErrorField;
        if (!found.Error.empty())
            ShowError(found.Error, found.Code);
        EndStep();
        return;
    }
    FCertWarning = found.CertWarning;
    if (FEvents.PrevChanged)
        FEvents.PrevChanged(true, true);
    SwitchPage(TWizardPage::UsbToken);
    ListTokens();
}

void TKeyTransferController::ListTokens() {
    // A list that failed to refresh must not keep offering the lines of an earlier run.
    SetDevices({}, -1);
    BeginStep(TWizardStep::ListTokens);
    auto listing = std::make_shared<TListing>();
    FRunner([&devices = FDevices, listing] { listing->Run(devices); },
            [this, listing] { ListingDone(*listing); });
}

void TKeyTransferController::ListingDone(const TListing& Listing) {
    if (FClosed) {
        // nothing to show it in
    } else if (Listing.Failed) {
        ShowError(Listing.Error, Listing.Code);
    } else {
        ForgetRefusalUnlessListed(Listing.Entries);
        SetDevices(Listing.Entries, ChosenIn(Listing.Entries));
    }
    EndStep();
}

void TKeyTransferController::FillDeviceList() {
    SetDevices({}, -1);
    std::vector<TDeviceEntry> entries = FDevices.Enumerate();
    ForgetRefusalUnlessListed(entries);
    const int selected = ChosenIn(entries);
    SetDevices(std::move(entries), selected);
}

void TKeyTransferController::PollDevices() {
    if (FStep != TWizardStep::None || FPolling || FPage != TWizardPage::UsbToken || FDone)
        return;
    FPolling = true;
    auto listing = std::make_shared<TListing>();
    FRunner([&devices = FDevices, listing] { listing->Run(devices); },
            [this, listing] {
                FPolling = false;
                // A step begun meanwhile has its own listing or its own page.
                if (!listing->Failed)
                    ForgetRefusalUnlessListed(listing->Entries);
                if (listing->Failed || FStep != TWizardStep::None ||
                    FPage != TWizardPage::UsbToken || FDone || listing->Entries == FDeviceEntries)
                    return;
                const int selected = ChosenIn(listing->Entries);
                SetDevices(std::move(listing->Entries), selected);
            });
}

// The write in two works: the first reads the key set and the certificate the token holds;
// when that is another one, the customer is asked between the two; the second writes.
struct TKeyTransferController::TWrite {
    TKeySet Keys;
    TDeviceEntry Token;
    std::string Login;
    SecureString Password;
    bool Ready = false, Written = false;
    std::string Error, Code;
    std::optional<TReplaceQuestion> Question;
    bool PinsRefused = false;
};

// A token that took neither PIN, and the keys it refused them for.
struct TKeyTransferController::TRefusal {
    TTokenIdentity Token;
    std::string Login, Folder;
    SecureString Password;
    std::vector<std::string> Digests;
    std::string Text;
};

// The same token with the same keys: another try could only spend the token's counter.
bool TKeyTransferController::RefusedBefore() {
    return FRefused && FSelected >= 0 && FDeviceEntries[FSelected].Token == FRefused->Token &&
           FRefused->Login == FUserName && FRefused->Password == FPassword &&
           FRefused->Folder == FKeyPath && FRefused->Digests == FProvenDigests;
}

// Pulled out (and maybe plugged in again): the token may have been prepared meanwhile.
void TKeyTransferController::ForgetRefusalUnlessListed(const std::vector<TDeviceEntry>& Entries) {
    if (FRefused && std::none_of(Entries.begin(), Entries.end(), [this](const TDeviceEntry& e) {
            return e.Token == FRefused->Token;
        }))
        FRefused.reset();
}

void TKeyTransferController::TransferKeys() {
    if (FStep != TWizardStep::None || FSelected < 0)
        return;
    if (RefusedBefore()) {
        ShowError(FRefused->Text);
        return;
    }
    BeginStep(TWizardStep::ReadToken);
    auto write = std::make_shared<TWrite>();
    write->Token = FDeviceEntries[FSelected];
    write->Login = FUserName;
    write->Password = FPassword;
    FRunner(
        [&devices = FDevices, write, folder = FKeyPath, gost = FHasGostKeys,
         proven = FProvenDigests, hint = FPinsRefusedHint] {
            bool tokenPhase = false;
            try {
                const std::vector<std::string> names = KeySetNames(write->Login, gost);
                for (std::size_t i = 0; i < names.size(); ++i)
                    write->Keys.Files[i] = ReadKeySetFileIn(folder, names[i]);
                for (std::size_t i = 0; i < names.size(); ++i)
                    if (i >= proven.size() || Sha256(write->Keys.Files[i]) != proven[i])
                        throw Exception(KeysChangedSinceProofText);
                if (!devices.CanWriteKeys())
                    throw Exception(NoWriteKeysProcText);
                tokenPhase = true;
                devices.RefreshWriteTokens();
                const ByteString onToken = devices.UserCertOnToken(
                    write->Token.Token, UpperCase(write->Login), write->Password);
                if (!onToken.empty() && !SameCert(onToken, write->Keys.Files[2]))
                    write->Question = ReplaceQuestion(write->Token, onToken, write->Keys.Files[2]);
                write->Ready = true;
            } catch (const EPinsRefused& e) {
                write->PinsRefused = true;
                write->Error = PinsRefusedText(write->Token.Name, UpperCase(write->Login),
                                               e.TriesLeft, SupportContact()) +
                               hint;
            } catch (...) {
                // Reading the token writes nothing on it.
                write->Error = WriteFailureText(std::current_exception(), tokenPhase, devices,
                                                write->Token, write->Login, TKeysOnToken::Old);
                write->Code = FailureCodeName(std::current_exception());
            }
        },
        [this, write] {
            if (write->PinsRefused)
                FRefused = std::make_shared<TRefusal>(TRefusal{write->Token.Token, write->Login,
                                                               FKeyPath, write->Password,
                                                               FProvenDigests, write->Error});
            if (!write->Ready || FClosed) {
                ReleaseToken();
                return WriteDone(*write);
            }
            if (write->Question) {
                BeginStep(TWizardStep::AskReplace);
                if (!(FEvents.AskReplace && FEvents.AskReplace(*write->Question))) {
                    ReleaseToken();
                    ShowNotice(ReplaceDeclinedText);
                    return EndStep();
                }
            }
            WriteKeys(write);
        });
}

// The token the read kept open for the write is let go where no write follows.
void TKeyTransferController::ReleaseToken() {
    FRunner([&devices = FDevices] { devices.ReleaseToken(); }, [] {});
}

void TKeyTransferController::WriteKeys(const std::shared_ptr<TWrite>& Write) {
    BeginStep(TWizardStep::WriteKeys);
    FRunner(
        [&devices = FDevices, write = Write] {
            NoteKeysOnToken(TKeysOnToken::Unknown);
            try {
                devices.WriteKeys(write->Token.Token, write->Password, UpperCase(write->Login),
                                  write->Keys.Files);
                write->Written = true;
            } catch (...) {
                write->Error = WriteFailureText(std::current_exception(), true, devices,
                                                write->Token, write->Login, KeysOnToken());
                write->Code = FailureCodeName(std::current_exception());
            }
        },
        [this, write = Write] { WriteDone(*write); });
}

void TKeyTransferController::WriteDone(const TWrite& Write) {
    if (Write.Written) {
        ShowSuccess(SuccessText(Write.Login, Write.Token));
        FDone = true;
        if (FEvents.PrevChanged)
            FEvents.PrevChanged(true, false);
        if (FEvents.Done)
            FEvents.Done();
    } else if (!FClosed) {
        ShowError(Write.Error, Write.Code);
    }
    EndStep();
}

void TKeyTransferController::ShowError(const std::string& Text, const std::string& Code) {
    const std::string step = StepText(FStep);
    LogError(step.empty() ? "ошибка" : step, Code.empty() ? Trim(Text) : Code + ": " + Trim(Text));
    if (FEvents.ShowError)
        FEvents.ShowError(Text);
}

void TKeyTransferController::ShowNotice(const std::string& Text) {
    if (FEvents.ShowNotice)
        FEvents.ShowNotice(Text);
    else if (FEvents.ShowError)
        FEvents.ShowError(Text);
}

void TKeyTransferController::ShowSuccess(const std::string& Text) {
    if (FEvents.ShowSuccess)
        FEvents.ShowSuccess(Text);
}

void TKeyTransferController::SetDevices(std::vector<TDeviceEntry> Entries, int Selected) {
    FDeviceLines.clear();
    for (const TDeviceEntry& entry : Entries) FDeviceLines.push_back(DeviceLine(entry));
    FDeviceEntries = std::move(Entries);
    FSelected = Selected;
    // A token chosen for the customer in place of theirs ends their old choice.
    if (FChosen && FSelected >= 0 && FindEntry({FDeviceEntries[FSelected]}, *FChosen) < 0)
        FChosen.reset();
    PublishDevices();
    SetNextEnabled(FSelected >= 0);
}

void TKeyTransferController::BeginStep(TWizardStep Step) {
    FStep = Step;
    if (FEvents.StepChanged)
        FEvents.StepChanged(Step);
}

void TKeyTransferController::EndStep() {
    BeginStep(TWizardStep::None);
}

void TKeyTransferController::PublishDevices() {
    if (FEvents.DevicesChanged)
        FEvents.DevicesChanged(FDeviceLines, FSelected);
}

void TKeyTransferController::SetNextEnabled(bool Enabled) {
    FNextEnabled = Enabled;
    if (FEvents.EnableNext)
        FEvents.EnableNext(Enabled);
}

void TKeyTransferController::SwitchPage(TWizardPage Page) {
    FPage = Page;
    if (FEvents.SwitchPage)
        FEvents.SwitchPage(Page);
}

}  // namespace brelo
