#include "transfer/KeyTransferController.h"

#include <algorithm>
#include <filesystem>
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
#include "transfer/CertSummary.h"
#include "transfer/TokenErrorMessages.h"

namespace brelo {

namespace {

namespace fs = std::filesystem;

// A page-one failure that names the field the customer should correct.
class EPageOneInput : public Exception {
public:
    EPageOneInput(std::string Text, TInputField Field)
        : Exception(std::move(Text)), FField(Field) {}
    TInputField Field() const { return FField; }

private:
    TInputField FField;
};

// True when something is left after trimming; looks without copying (the password).
bool HasNonBlank(std::string_view Text) {
    return !TrimmedView(Text).empty();
}

const char* const MissingCertText = "Отсутствует сертификат — ";
const char* const MissingKeyText = "Отсутствует секретный ключ — ";
const char* const NoFolderText = "Укажите папку с ключами";
const char* const FolderMissingText =
    "Папка с ключами не найдена: %s. Проверьте путь к ключам или выберите папку кнопкой «…»";
const char* const FolderUnreadableText =
    "Папка с ключами недоступна для чтения: %s. Выберите другую папку или попросите "
    "администратора компьютера открыть к ней доступ";
const char* const NotAFolderText =
    "%s — это файл, а не папка. Укажите папку, в которой лежат файлы ключей";
const char* const NoLoginFilesText =
    "В папке %s нет ключей пользователя %s. Проверьте логин и путь к ключам";
const char* const UnreadableKeyFileText = "Не найден файл — ";
const char* const WrongPasswordText = "Указан неверный пароль к секретному ключу";
const char* const BadKeyFormatText =
    "Неверный формат ключа пользователя. Проверьте ключевую дискету (";
const char* const OtherErrorText = "Ошибка: ";
const char* const NoWriteKeysProcText = "Модуль USB-токенов не подключён к программе";
const char* const PlugBackText = " Вставьте USB-токен снова и нажмите «Далее >» ещё раз.";
const char* const ReplaceDeclinedText = "Ключи на USB-токене оставлены как были";
const char* const InternalErrorText =
    "Внутренняя ошибка программы. Сообщите о ней в банк; подробности записаны в журнал ошибок";
const char* const KeysChangedDuringProofText =
    "Файлы ключей в папке изменились во время проверки. Проверьте ключи ещё раз";
const char* const KeysChangedSinceProofText =
    "Файлы ключей в папке изменились после их проверки. Нажмите «< Назад», проверьте ключи "
    "ещё раз и повторите перенос ключей на USB-токен";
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
const char* const ListTokensText = "Поиск USB-токенов…";
const char* const WriteKeysText = "Запись ключей на USB-токен…";

// Key files hold private keys; their copies are wiped when the step ends.
struct TKeySet {
    ByteString Files[6];
    ~TKeySet() {
        for (auto& file : Files) WipeString(file);
    }
};

// A key file is named a key, a certificate a certificate.
std::string MissingFileText(const std::string& Name) {
    const std::string ext = UpperCase(Name.substr(std::min(Name.rfind('.'), Name.size())));
    return (ext == ".KEY" || ext == ".KEY2" ? MissingKeyText : MissingCertText) + Name;
}

bool KeyFileIn(const std::string& Folder, const std::string& Name, bool RaiseIfMissing) {
    // Key disks were made on a file system that ignores letter case.
    if (!FindFileNoCase(Folder, Name).empty())
        return true;
    if (RaiseIfMissing)
        throw EPageOneInput(MissingFileText(Name), TInputField::Folder);
    return false;
}

// Any key file of any login: a folder that holds some is likely the right one for a wrong login.
bool HoldsKeyFiles(const fs::path& Folder) {
    std::error_code ec;
    for (fs::directory_iterator it(Folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string ext = UpperCase(it->path().extension().string());
        if (ext == ".KEY" || ext == ".KEY2")
            return true;
    }
    return false;
}

// The folder itself before its files: missing, unreadable, not a folder, or without any file of
// this login; each with its own sentence and the field to correct.
void CheckKeyFolder(const std::string& Folder, const std::string& Login) {
    if (!HasNonBlank(Folder))
        throw EPageOneInput(NoFolderText, TInputField::Folder);
    const fs::path path(Folder);
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        throw EPageOneInput(Format(FolderUnreadableText, {Folder}), TInputField::Folder);
    if (!fs::exists(status))
        throw EPageOneInput(Format(FolderMissingText, {Folder}), TInputField::Folder);
    if (!fs::is_directory(status))
        throw EPageOneInput(Format(NotAFolderText, {Folder}), TInputField::Folder);
    fs::directory_iterator probe(path, ec);
    if (ec)
        throw EPageOneInput(Format(FolderUnreadableText, {Folder}), TInputField::Folder);
    for (const char* ext : {".cer", ".key", ".cer2", ".key2"})
        if (KeyFileIn(Folder, Login + ext, false))
            return;
    throw EPageOneInput(Format(NoLoginFilesText, {Folder, Login}),
                        HoldsKeyFiles(path) ? TInputField::Login : TInputField::Folder);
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
    TInputField ErrorField = TInputField::None;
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
                   TInputField& ErrorField, std::string& CertWarning,
                   std::vector<std::string>& Digests) {
    CheckKeyFolder(Folder, Login);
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
        const bool wrongPassword = IsWrongPassword(e);
        Error = wrongPassword ? std::string(WrongPasswordText)
                              : BadKeyFormatText + Trim(e.Message()) + ")";
        ErrorField = wrongPassword ? TInputField::Password : TInputField::Folder;
    } catch (const std::exception& e) {
        Error = FailureText(e, OtherErrorText);
    }
}

// The sentence for a write that failed. A token that is gone (by its return code, or no
// longer listed) gets the way back: plug it in again and press "Далее >" again.
std::string WriteFailureText(const std::exception& E, bool TokenPhase, TDeviceSource& Devices,
                             const TDeviceEntry& Token) {
    std::string text = FailureText(E, "");
    if (!TokenPhase || dynamic_cast<const EAssertionFailed*>(&E) != nullptr)
        return text;
    static constexpr std::string_view removedCodes[] = {
        "CKR_DEVICE_REMOVED", "CKR_TOKEN_NOT_PRESENT", "CKR_SESSION_HANDLE_INVALID"};
    const std::string code = Trim(text);
    if (std::find(std::begin(removedCodes), std::end(removedCodes), code) != std::end(removedCodes))
        return TranslateTokenError(code, "") + "." + PlugBackText;
    bool listed = true;
    try {
        listed = FindEntry(Devices.Enumerate(), Token) >= 0;
    } catch (const std::exception&) {
    }
    if (listed)
        return text;
    return "USB-токен «" + EscapeControls(Trim(Token.Name)) + "» не найден: он вынут из разъёма." +
           PlugBackText;
}

std::string CertLine(const char* Where, const std::optional<TCertSummary>& Cert) {
    if (!Cert)
        return std::string(Where) + ": сертификат не читается";
    return std::string(Where) + ": " + Cert->Owner + ", действует с " + Cert->ValidFrom + " по " +
           Cert->ValidUntil;
}

TReplaceQuestion ReplaceQuestion(const TDeviceEntry& Token, const ByteString& OnToken,
                                 const ByteString& InFolder) {
    TReplaceQuestion question;
    question.OnToken = SummariseCert(OnToken);
    question.InFolder = SummariseCert(InFolder);
    question.TokenNewer = question.OnToken && question.InFolder &&
                          question.OnToken->NotBefore > question.InFolder->NotBefore;
    const std::string name = "«" + EscapeControls(Trim(Token.Name)) + "»";
    const std::string both = "\n\n" + CertLine("На токене", question.OnToken) + ".\n" +
                             CertLine("В папке", question.InFolder) + ".\n\n";
    question.Text =
        question.TokenNewer
            ? "На USB-токене " + name + " записаны ключи с более новым сертификатом, чем в папке." +
                  both +
                  "Если заменить их, более новые ключи будут удалены с токена, и восстановить их "
                  "можно будет только с ключевой дискеты, на которой они записаны. Заменить более "
                  "новые ключи на токене старыми ключами из папки?"
            : "На USB-токене " + name + " уже записаны ключи с другим сертификатом." + both +
                  "Заменить их ключами из папки? Ключи, которые сейчас на токене, будут удалены.";
    return question;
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
    FErrorField = TInputField::None;
    FCertWarning.clear();
    BeginStep(TWizardStep::ProveKeys);
    auto proof = std::make_shared<TProof>();
    FRunner(
        [&keys = FKeys, proof, login = FUserName, password = FPassword, folder = FKeyPath] {
            try {
                bool gost = false;
                ProveUserKeys(keys, login, password, folder, gost, proof->Proven, proof->Error,
                              proof->ErrorField, proof->CertWarning, proof->Digests);
                proof->HasGostKeys = gost;
            } catch (const EPageOneInput& e) {
                proof->Error = e.Message();
                proof->ErrorField = e.Field();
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
        FErrorField = Proof.ErrorField;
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
        SetDevices(Listing.Entries, ChosenIn(Listing.Entries));
    }
    EndStep();
}

void TKeyTransferController::FillDeviceList() {
    SetDevices({}, -1);
    std::vector<TDeviceEntry> entries = FDevices.Enumerate();
    const int selected = ChosenIn(entries);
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
    std::string Error;
    std::optional<TReplaceQuestion> Question;
};

void TKeyTransferController::TransferKeys() {
    if (FStep != TWizardStep::None || FSelected < 0)
        return;
    BeginStep(TWizardStep::WriteKeys);
    auto write = std::make_shared<TWrite>();
    write->Token = FDeviceEntries[FSelected];
    write->Login = FUserName;
    write->Password = FPassword;
    FRunner(
        [&devices = FDevices, write, folder = FKeyPath, gost = FHasGostKeys,
         proven = FProvenDigests] {
            bool tokenPhase = false;
            try {
                const std::vector<std::string> names = KeySetNames(write->Login, gost);
                for (std::size_t i = 0; i < names.size(); ++i)
                    write->Keys.Files[i] = ReadKeySetFileIn(folder, names[i]);
                for (std::size_t i = 0; i < names.size(); ++i)
                    if (i >= proven.size() || Sha256(write->Keys.Files[i]) != proven[i])
                        throw Exception(KeysChangedSinceProofText);
                if (!WriteKeysProc)
                    throw Exception(NoWriteKeysProcText);
                tokenPhase = true;
                devices.RefreshWriteTokens();
                const ByteString onToken = devices.UserCertOnToken(
                    write->Token.Token, UpperCase(write->Login), write->Password);
                if (!onToken.empty() && !SameCert(onToken, write->Keys.Files[2]))
                    write->Question = ReplaceQuestion(write->Token, onToken, write->Keys.Files[2]);
                write->Ready = true;
            } catch (const std::exception& e) {
                write->Error = WriteFailureText(e, tokenPhase, devices, write->Token);
            }
        },
        [this, write] {
            if (!write->Ready)
                return WriteDone(*write);
            if (write->Question && !(FEvents.AskReplace && FEvents.AskReplace(*write->Question))) {
                ShowError(ReplaceDeclinedText);
                return EndStep();
            }
            WriteKeys(write);
        });
}

void TKeyTransferController::WriteKeys(const std::shared_ptr<TWrite>& Write) {
    FRunner(
        [&devices = FDevices, write = Write] {
            try {
                const ByteString* files = write->Keys.Files;
                WriteKeysProc(write->Token.Token, write->Password, UpperCase(write->Login),
                              files[0], files[1], files[2], files[3], files[4], files[5]);
                write->Written = true;
            } catch (const std::exception& e) {
                write->Error = WriteFailureText(e, true, devices, write->Token);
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
    } else {
        ShowError(Write.Error);
    }
    EndStep();
}

std::string TKeyTransferController::SuccessText(const std::string& Login,
                                                const TDeviceEntry& Token) {
    // The token's texts are the token's: escaped, as in its device line.
    std::string text = "Ключи пользователя " + Login + " перенесены на USB-токен «" +
                       EscapeControls(Trim(Token.Name)) + "»";
    return Token.UID.empty() ? text : text + " (номер " + EscapeControls(Trim(Token.UID)) + ")";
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

// The token the customer chose, wherever it is now (none while it is pulled out and others
// remain); else the one chosen for them while it stays; else a token alone in the list. Among
// several the customer chooses.
int TKeyTransferController::ChosenIn(const std::vector<TDeviceEntry>& Entries) const {
    if (FChosen) {
        const int found = FindEntry(Entries, *FChosen);
        if (found >= 0)
            return found;
    } else if (FSelected >= 0) {
        const int found = FindEntry(Entries, FDeviceEntries[FSelected]);
        if (found >= 0)
            return found;
    }
    return Entries.size() == 1 && (!FChosen || FDeviceEntries.empty()) ? 0 : -1;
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
