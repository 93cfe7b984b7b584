#include "transfer/KeyTransferController.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>

#include "core/Crypto.h"
#include "core/CryptoErrors.h"
#include "core/Encoding.h"
#include "core/Exceptions.h"
#include "core/Format.h"
#include "core/Messages.h"
#include "core/Streams.h"
#include "core/Text.h"
#include "cryptoman/KeyFiles.h"
#include "token/BreloUsbTokenUtils.h"
#include "transfer/TokenErrorMessages.h"

namespace brelo {

namespace {

const char* const MissingKeyFileText = "Отсутствует сертификат - ";
const char* const UnreadableKeyFileText = "Не найден файл - ";
const char* const WrongPasswordText = "Указан неверный пароль к секретному ключу";
const char* const BadKeyFormatText =
    "Не верный формат ключа пользователя. Проверьте ключевую дискету (";
const char* const OtherErrorText = "Ошибка: ";
const char* const SuccessFormat = "Ключи пользователя %S перенесены на USB токен";
const char* const NoWriteKeysProcText = "Модуль USB токенов не подключен к программе";
const char* const InternalErrorText =
    "Внутренняя ошибка программы. Сообщите о ней в банк; подробности записаны в журнал ошибок";
const char* const KeysChangedDuringProofText =
    "Файлы ключей в папке изменились во время проверки. Проверьте ключи ещё раз";
const char* const KeysChangedSinceProofText =
    "Файлы ключей в папке изменились после их проверки. Нажмите \"< Назад\", проверьте ключи "
    "ещё раз и повторите перенос ключей на USB токен";
const char* const PasswordEncodingText =
    "Пароль содержит символ, которого нет в кодировке Windows-1251. Ключевые дискеты защищены "
    "паролями из русских и латинских букв, цифр и знаков препинания: проверьте раскладку "
    "клавиатуры";

// "1 день", "2 дня", "5 дней".
std::string DaysText(int Days) {
    const int tens = Days % 100, ones = Days % 10;
    const char* word = tens >= 11 && tens <= 14 ? "дней"
                       : ones == 1              ? "день"
                       : ones >= 2 && ones <= 4 ? "дня"
                                                : "дней";
    return std::to_string(Days) + " " + word;
}

std::string FindingText(const TCertFinding& Finding) {
    using TKind = TCertFinding::TKind;
    switch (Finding.Kind) {
        case TKind::Expired:
            return Finding.Days > 0 ? "срок действия сертификата пользователя истёк " +
                                          DaysText(Finding.Days) + " назад"
                                    : std::string("срок действия сертификата пользователя истёк");
        case TKind::NotYetValid:
            return "срок действия сертификата пользователя ещё не наступил (проверьте дату на "
                   "компьютере)";
        case TKind::ExpiresSoon:
            return "срок действия сертификата пользователя истекает через " +
                   DaysText(Finding.Days);
        case TKind::ExpiresToday:
            return "срок действия сертификата пользователя истекает сегодня";
        case TKind::UnknownIssuer:
            return "сертификат пользователя выдан не тем центром сертификации, чей сертификат "
                   "лежит в папке ключей (CA.CER)";
    }
    return {};
}

// A wrong password is told by its code or by its text, translated or not.
bool IsWrongPassword(const EZTCryptoError& E) {
    const std::string message = UpperCase(Trim(E.Message()));
    return E.Code() == 39 || message == "WRONGPASSW" ||
           message == UpperCase(GetMessageText("WrongPassw"));
}

// The text of a step's failure: a programming error as one fixed sentence (its detail on
// standard error), anything else as Prefix + its message.
std::string FailureText(const std::exception& E, const std::string& Prefix) {
    if (dynamic_cast<const EAssertionFailed*>(&E) != nullptr) {
        std::cerr << "BreloKeyTransfer: " << E.what() << std::endl;
        return InternalErrorText;
    }
    return Prefix + E.what();
}

const char* const ProveKeysText = "Проверка ключей…";
const char* const ListTokensText = "Поиск USB токенов…";
const char* const WriteKeysText = "Запись ключей на USB токен…";

// True when something is left after trimming; looks without copying (the password).
bool HasNonBlank(std::string_view Text) {
    return std::any_of(Text.begin(), Text.end(),
                       [](char c) { return static_cast<unsigned char>(c) > ' '; });
}

// Key files hold private keys; their copies are wiped when the step ends.
struct TKeySet {
    ByteString Files[6];
    ~TKeySet() {
        for (auto& file : Files) WipeString(file);
    }
};

bool KeyFileIn(const std::string& Folder, const std::string& Name, bool RaiseIfMissing) {
    // Key disks were made on a file system that ignores letter case.
    if (!FindFileNoCase(Folder, Name).empty())
        return true;
    if (RaiseIfMissing)
        throw Exception(MissingKeyFileText + Name);
    return false;
}

ByteString ReadKeySetFileIn(const std::string& Folder, const std::string& Name) {
    try {
        const std::string path = FindFileNoCase(Folder, Name);
        if (!path.empty())
            return ReadFileBytes(path);
    } catch (const std::exception&) {
    }
    throw Exception(UnreadableKeyFileText + Name);
}

// The key set in the order the key-writing hook takes it; the GOST pair only when proven.
std::vector<std::string> KeySetNames(const std::string& Login, bool Gost) {
    std::vector<std::string> names = {"CA.CER", "TRANSPORT.CER", Login + ".CER", Login + ".KEY"};
    if (Gost) {
        names.push_back(Login + ".CER2");
        names.push_back(Login + ".KEY2");
    }
    return names;
}

// What the key set holds now, as SHA-256 digests; empty for a file that cannot be read.
// The write compares them so that the files written are the files proven, without keeping
// key files in memory between the pages.
std::vector<std::string> KeySetDigests(const std::string& Folder,
                                       const std::vector<std::string>& Names) {
    std::vector<std::string> digests;
    for (const std::string& name : Names) {
        try {
            ByteString bytes = ReadKeySetFileIn(Folder, name);
            digests.push_back(Sha256(bytes));
            WipeString(bytes);
        } catch (const Exception&) {
            digests.emplace_back();
        }
    }
    return digests;
}

// The same token in a fresh listing: the one listed just so, else by its UID, or by its name
// when it has none.
int FindEntry(const std::vector<TDeviceEntry>& Entries, const TDeviceEntry& Wanted) {
    for (std::size_t i = 0; i < Entries.size(); ++i) {
        if (Wanted.Token.Kind != 0 && Entries[i].Token == Wanted.Token)
            return static_cast<int>(i);
    }
    for (std::size_t i = 0; i < Entries.size(); ++i) {
        const bool same =
            Wanted.UID.empty() ? Entries[i].Name == Wanted.Name : Entries[i].UID == Wanted.UID;
        if (same)
            return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

// What a step's blocking part hands to the part that shows it. Error is the text for the red
// label, empty when there is nothing to say.
struct TKeyTransferController::TProof {
    std::optional<bool> HasGostKeys;
    bool Proven = false;
    std::string Error;
    std::string CertWarning;
    std::vector<std::string> Digests;
};

struct TKeyTransferController::TListing {
    std::vector<TDeviceEntry> Entries;
    bool Failed = false;
    std::string Error;
};

namespace {

// Page one's checks and the key proof; runs where the step runner puts it.
void ProveUserKeys(TKeyCheck& Keys, const std::string& Login, const SecureString& Password,
                   const std::string& Folder, bool& HasGost, bool& Proven, std::string& Error,
                   std::string& CertWarning, std::vector<std::string>& Digests) {
    KeyFileIn(Folder, Login + ".cer", true);
    KeyFileIn(Folder, Login + ".key", true);
    HasGost =
        KeyFileIn(Folder, Login + ".cer2", false) || KeyFileIn(Folder, Login + ".key2", false);
    if (HasGost) {
        KeyFileIn(Folder, Login + ".cer2", true);
        KeyFileIn(Folder, Login + ".key2", true);
    }
    Keys.AttachGost(HasGost);
    try {
        // Every key disk is protected by Windows-1251 bytes: such a password opens none.
        std::string bytes = Utf8ToCp1251(Password);
        WipeString(bytes);
    } catch (const EEncodingError&) {
        throw Exception(PasswordEncodingText);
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
    const std::vector<std::string> names = KeySetNames(Login, HasGost);
    const std::vector<std::string> before = KeySetDigests(Folder, names);
    try {
        Keys.CheckUserKeys();
        Keys.CheckKeyPairs();
        CertWarning = TKeyTransferController::CertWarningText(
            Keys.CheckUserCert(TKeyTransferController::CertWarnDays));
        Digests = KeySetDigests(Folder, names);
        if (Digests != before) {
            Error = KeysChangedDuringProofText;
            return;
        }
        Proven = true;
    } catch (const EZTCryptoError& e) {
        Error = IsWrongPassword(e) ? std::string(WrongPasswordText)
                                   : BadKeyFormatText + Trim(e.Message()) + ")";
    } catch (const std::exception& e) {
        Error = FailureText(e, OtherErrorText);
    }
}

}  // namespace

TKeyTransferController::TKeyTransferController(TKeyCheck& Keys, TDeviceSource& Devices,
                                               TKeyTransferEvents Events, TStepRunner Runner)
    : FKeys(Keys), FDevices(Devices), FEvents(std::move(Events)), FRunner(std::move(Runner)) {
    if (!FRunner)
        FRunner = [](const std::function<void()>& Work, const std::function<void()>& Then) {
            Work();
            Then();
        };
}

std::string TKeyTransferController::StepText(TWizardStep Step) {
    switch (Step) {
        case TWizardStep::ProveKeys:
            return ProveKeysText;
        case TWizardStep::ListTokens:
            return ListTokensText;
        case TWizardStep::WriteKeys:
            return WriteKeysText;
        case TWizardStep::None:
            break;
    }
    return {};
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
    if (FDone || FStep == TWizardStep::WriteKeys)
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
    FCertWarning.clear();
    BeginStep(TWizardStep::ProveKeys);
    auto proof = std::make_shared<TProof>();
    FRunner(
        [&keys = FKeys, proof, login = FUserName, password = FPassword, folder = FKeyPath] {
            try {
                bool gost = false;
                ProveUserKeys(keys, login, password, folder, gost, proof->Proven, proof->Error,
                              proof->CertWarning, proof->Digests);
                proof->HasGostKeys = gost;
            } catch (const std::exception& e) {
                proof->Error = FailureText(e, "");
            }
        },
        [this, proof] { ProveKeysDone(*proof); });
}

void TKeyTransferController::ProveKeysDone(const TProof& Proof) {
    if (Proof.HasGostKeys)
        FHasGostKeys = *Proof.HasGostKeys;
    FProvenDigests = Proof.Proven ? Proof.Digests : std::vector<std::string>();
    if (!Proof.Proven || FClosed) {
        if (!Proof.Error.empty())
            ShowError(Proof.Error);
        EndStep();
        return;
    }
    FCertWarning = Proof.CertWarning;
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
    FRunner(
        [&devices = FDevices, listing] {
            try {
                listing->Entries = devices.Enumerate();
            } catch (const std::exception& e) {
                listing->Failed = true;
                listing->Error = FailureText(e, OtherErrorText);
            }
        },
        [this, listing] { ListingDone(*listing); });
}

void TKeyTransferController::ListingDone(const TListing& Listing) {
    if (FClosed) {
        // nothing to show it in
    } else if (Listing.Failed) {
        ShowError(Listing.Error);
    } else {
        SetDevices(Listing.Entries, Listing.Entries.empty() ? -1 : 0);
    }
    EndStep();
}

void TKeyTransferController::FillDeviceList() {
    SetDevices({}, -1);
    std::vector<TDeviceEntry> entries = FDevices.Enumerate();
    const int selected = entries.empty() ? -1 : 0;
    SetDevices(std::move(entries), selected);
}

void TKeyTransferController::PollDevices() {
    if (FStep != TWizardStep::None || FPolling || FPage != TWizardPage::UsbToken || FDone)
        return;
    FPolling = true;
    auto listing = std::make_shared<TListing>();
    FRunner(
        [&devices = FDevices, listing] {
            try {
                listing->Entries = devices.Enumerate();
            } catch (const std::exception&) {
                listing->Failed = true;
            }
        },
        [this, listing] {
            FPolling = false;
            // A step begun meanwhile has its own listing or its own page.
            if (listing->Failed || FStep != TWizardStep::None || FPage != TWizardPage::UsbToken ||
                FDone || listing->Entries == FDeviceEntries)
                return;
            int selected =
                FSelected >= 0 ? FindEntry(listing->Entries, FDeviceEntries[FSelected]) : -1;
            if (FDeviceEntries.empty() && !listing->Entries.empty())
                selected = 0;
            SetDevices(std::move(listing->Entries), selected);
        });
}

void TKeyTransferController::TransferKeys() {
    if (FStep != TWizardStep::None || FSelected < 0)
        return;
    BeginStep(TWizardStep::WriteKeys);
    struct TWrite {
        bool Written = false;
        std::string Error;
    };
    auto write = std::make_shared<TWrite>();
    FRunner(
        [&devices = FDevices, write, token = FDeviceEntries[FSelected].Token, login = FUserName,
         password = FPassword, folder = FKeyPath, gost = FHasGostKeys, proven = FProvenDigests] {
            try {
                TKeySet keys;
                const std::vector<std::string> names = KeySetNames(login, gost);
                for (std::size_t i = 0; i < names.size(); ++i)
                    keys.Files[i] = ReadKeySetFileIn(folder, names[i]);
                for (std::size_t i = 0; i < names.size(); ++i)
                    if (i >= proven.size() || Sha256(keys.Files[i]) != proven[i])
                        throw Exception(KeysChangedSinceProofText);
                if (!WriteKeysProc)
                    throw Exception(NoWriteKeysProcText);
                devices.RefreshWriteTokens();
                WriteKeysProc(token, password, UpperCase(login), keys.Files[0], keys.Files[1],
                              keys.Files[2], keys.Files[3], keys.Files[4], keys.Files[5]);
                write->Written = true;
            } catch (const std::exception& e) {
                write->Error = FailureText(e, "");
            }
        },
        [this, write, login = FUserName] {
            if (write->Written) {
                ShowSuccess(Format(SuccessFormat, {login}));
                FDone = true;
                if (FEvents.PrevChanged)
                    FEvents.PrevChanged(true, false);
                if (FEvents.Done)
                    FEvents.Done();
            } else {
                ShowError(write->Error);
            }
            EndStep();
        });
}

std::string TKeyTransferController::CertWarningText(const std::vector<TCertFinding>& Findings) {
    if (Findings.empty())
        return {};
    std::string text = "Внимание: ";
    for (std::size_t i = 0; i < Findings.size(); ++i)
        text += (i > 0 ? "; " : "") + FindingText(Findings[i]);
    return text +
           ". Ключи можно перенести, но для работы с банком обратитесь в банк за новым "
           "сертификатом";
}

std::string TKeyTransferController::DeviceLine(const TDeviceEntry& Entry) {
    return TBreloUsbTokenInt::PadTokenName(EscapeControls(Entry.Name)) + "[" +
           EscapeControls(Entry.UID) + "]";
}

bool TKeyTransferController::KeyFileExists(const std::string& Name, bool RaiseIfMissing) const {
    return KeyFileIn(FKeyPath, Name, RaiseIfMissing);
}

ByteString TKeyTransferController::ReadKeySetFile(const std::string& Name) const {
    return ReadKeySetFileIn(FKeyPath, Name);
}

void TKeyTransferController::ShowError(const std::string& Text) {
    if (FEvents.ShowError)
        FEvents.ShowError(TranslateTokenError(Text, FUserName));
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
