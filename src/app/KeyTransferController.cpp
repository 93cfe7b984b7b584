/*
 * Runs a two-page wizard that moves a user's key files from a key folder onto a USB token, and
 * reports every step to the UI through optional callbacks in FEvents. On the Cert page, Next is
 * enabled only while both the user name and the password contain visible characters.
 * ValidateUserKey then checks that the key files exist and that the password can be encoded, and
 * ProveKeys has TKeyCheck test the keys before switching to the UsbToken page and filling the
 * device list. On that page, Next runs TransferKeys, which reads the key set and hands it to
 * WriteKeysProc. After success FDone is set and Next only closes the wizard.
 */
#include "app/KeyTransferController.h"

#include <algorithm>
#include <iostream>

#include "app/TokenErrorMessages.h"
#include "core/CryptoErrors.h"
#include "core/Encoding.h"
#include "core/Exceptions.h"
#include "core/Format.h"
#include "core/Messages.h"
#include "core/Streams.h"
#include "core/Text.h"
#include "cryptoman/KeyFiles.h"
#include "token/BreloUsbTokenUtils.h"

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
const char* const PasswordEncodingText =
    "Пароль содержит символ, которого нет в кодировке Windows-1251. Ключевые дискеты защищены "
    "паролями из русских и латинских букв, цифр и знаков препинания: проверьте раскладку "
    "клавиатуры";

// "1 день", "2 дня", "5 дней".
std::string DaysText(int Days) {
    // Follows Russian plural rules: 1 and 21 take "день", 3 takes "дня", while 12 and 111 take
    // "дней" because their last two digits fall from 11 to 14.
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
            // A day count of zero or less leaves the number out of the text.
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
    // The message is trimmed and uppercased before the comparison, so " wrongpassw " also counts
    // as a wrong password.
    return E.Code() == 39 || message == "WRONGPASSW" ||
           message == UpperCase(GetMessageText("WrongPassw"));
}

// True when something is left after trimming; looks without copying (the password).
bool HasNonBlank(std::string_view Text) {
    // Counts any byte above a space as visible, which includes every byte of a multi-byte UTF-8
    // character.
    return std::any_of(Text.begin(), Text.end(),
                       [](char c) { return static_cast<unsigned char>(c) > ' '; });
}

// Key files hold private keys; their copies are wiped when the step ends.
struct TKeySet {
    // Slots 0 and 1 hold CA.CER and TRANSPORT.CER, and slots 2 to 5 hold the user's .CER, .KEY,
    // .CER2 and .KEY2. The last two stay default-constructed when there are no GOST keys.
    ByteString Files[6];
    ~TKeySet() {
        for (auto& file : Files) WipeString(file);
    }
};

}  // namespace

TKeyTransferController::TKeyTransferController(TKeyCheck& Keys, TDeviceSource& Devices,
                                               TKeyTransferEvents Events)
    : FKeys(Keys), FDevices(Devices), FEvents(std::move(Events)) {}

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
    // Any index outside the current list gives -1, and TransferKeys then does nothing.
    FSelected = Index >= 0 && Index < static_cast<int>(FDeviceLines.size()) ? Index : -1;
}

void TKeyTransferController::UpdateNext() {
    if (FPage != TWizardPage::Cert || FDone)
        return;
    SetNextEnabled(HasNonBlank(FUserName) && HasNonBlank(FPassword));
}

void TKeyTransferController::Next() {
    if (FDone) {
        if (FEvents.Close)
            FEvents.Close();
    } else if (FPage == TWizardPage::Cert) {
        // A click while Next is disabled is ignored, even though the page is Cert.
        if (FNextEnabled)
            ValidateUserKey();
    } else {
        TransferKeys();
    }
}

void TKeyTransferController::Prev() {
    if (FDone)
        return;
    // PrevChanged(false, true) is sent here, and the final UpdateNext sets Next again from the
    // current name and password.
    SwitchPage(TWizardPage::Cert);
    if (FEvents.PrevChanged)
        FEvents.PrevChanged(false, true);
    SetNextEnabled(true);
    UpdateNext();
}

void TKeyTransferController::Exit() {
    // Once the transfer is done, Exit does nothing and only Next closes the wizard.
    if (!FDone && FEvents.Close)
        FEvents.Close();
}

void TKeyTransferController::ValidateUserKey() {
    try {
        if (FEvents.HideError)
            FEvents.HideError();
        const std::string login = FUserName;
        // The .cer and .key files are required, and a missing one throws with its name.
        KeyFileExists(login + ".cer", true);
        KeyFileExists(login + ".key", true);
        // Either GOST file marks the pair as present, and both must then exist.
        FHasGostKeys =
            KeyFileExists(login + ".cer2", false) || KeyFileExists(login + ".key2", false);
        if (FHasGostKeys) {
            KeyFileExists(login + ".cer2", true);
            KeyFileExists(login + ".key2", true);
        }
        FKeys.AttachGost(FHasGostKeys);
        try {
            // Every key disk is protected by Windows-1251 bytes: such a password opens none.
            std::string bytes = Utf8ToCp1251(FPassword);
            WipeString(bytes);
        } catch (const EEncodingError&) {
            throw Exception(PasswordEncodingText);
        }
        ProveKeys(login);
    } catch (const std::exception& e) {
        // Every failure of this step, including an unencodable password, is shown without a
        // prefix.
        ShowFailure(e, "");
    }
}

void TKeyTransferController::ProveKeys(const std::string& Login) {
    FKeys.BeginUse();
    // EndUse must run whatever happens, and a failure of its own must not hide the first one.
    struct TUseBracket {
        TKeyCheck& Keys;
        // The destructor runs on a normal return and on an exception. Anything EndUse throws is
        // swallowed, so the first error still reaches the handlers below.
        ~TUseBracket() {
            try {
                Keys.EndUse();
            } catch (...) {
            }
        }
    } bracket{FKeys};
    FKeys.ReleaseKeys();
    FKeys.SetKeyInfo(Login, FPassword, FKeyPath);
    try {
        FCertWarning.clear();
        FKeys.CheckUserKeys();
        FKeys.CheckKeyPairs();
        // The certificate check produces warnings rather than failures, so the page still advances
        // and FCertWarning keeps the text.
        FCertWarning = CertWarningText(FKeys.CheckUserCert(CertWarnDays));
        if (FEvents.PrevChanged)
            FEvents.PrevChanged(true, true);
        SwitchPage(TWizardPage::UsbToken);
        // An enumeration failure thrown from here reaches the std::exception handler below, after
        // the page has already switched.
        FillDeviceList();
    } catch (const EZTCryptoError& e) {
        FCertWarning.clear();
        if (IsWrongPassword(e)) {
            ShowError(WrongPasswordText);
        } else {
            // Any other crypto error shows the trimmed library message in parentheses, which
            // closes the bracket that BadKeyFormatText opens.
            ShowError(BadKeyFormatText + Trim(e.Message()) + ")");
        }
    } catch (const std::exception& e) {
        FCertWarning.clear();
        ShowFailure(e, OtherErrorText);
    }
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

void TKeyTransferController::ShowFailure(const std::exception& E, const std::string& Prefix) {
    // Failed assertions go to standard error, and the user sees only InternalErrorText.
    if (dynamic_cast<const EAssertionFailed*>(&E) != nullptr) {
        std::cerr << "BreloKeyTransfer: " << E.what() << std::endl;
        ShowError(InternalErrorText);
    } else {
        ShowError(Prefix + E.what());
    }
}

void TKeyTransferController::FillDeviceList() {
    // A list that failed to refresh must not keep offering the lines of an earlier run.
    FDeviceLines.clear();
    FSelected = -1;
    SetNextEnabled(false);
    std::vector<std::string> lines;
    try {
        for (const TDeviceEntry& entry : FDevices.Enumerate()) lines.push_back(DeviceLine(entry));
    } catch (...) {
        // The cleared list is published before the error is passed on, so the UI shows no devices
        // and the selection stays -1.
        PublishDevices();
        throw;
    }
    FDeviceLines = std::move(lines);
    if (!FDeviceLines.empty())
        FSelected = 0;
    PublishDevices();
    SetNextEnabled(!FDeviceLines.empty());
}

void TKeyTransferController::TransferKeys() {
    if (FSelected < 0)
        return;
    try {
        const std::string login = FUserName;
        TKeySet keys;
        const char* const names[4] = {".CER", ".KEY", ".CER2", ".KEY2"};
        keys.Files[0] = ReadKeySetFile("CA.CER");
        keys.Files[1] = ReadKeySetFile("TRANSPORT.CER");
        // Only the two base files are read when there are no GOST keys; otherwise all four are
        // read.
        for (int i = 0; i < (FHasGostKeys ? 4 : 2); ++i)
            keys.Files[2 + i] = ReadKeySetFile(login + names[i]);
        if (!WriteKeysProc)
            throw Exception(NoWriteKeysProcText);
        // The login is passed uppercased. The keys object wipes the read files when it goes out of
        // scope, whether or not the write succeeds.
        WriteKeysProc(FDeviceLines[FSelected], FPassword, UpperCase(login), keys.Files[0],
                      keys.Files[1], keys.Files[2], keys.Files[3], keys.Files[4], keys.Files[5]);
        ShowSuccess(Format(SuccessFormat, {login}));
        FDone = true;
        if (FEvents.PrevChanged)
            FEvents.PrevChanged(true, false);
        if (FEvents.Done)
            FEvents.Done();
    } catch (const std::exception& e) {
        ShowFailure(e, "");
    }
}

std::string TKeyTransferController::DeviceLine(const TDeviceEntry& Entry) {
    // The padded token name is followed by the UID in square brackets.
    return TBreloUsbTokenInt::PadTokenName(Entry.Name) + "[" + Entry.UID + "]";
}

bool TKeyTransferController::KeyFileExists(const std::string& Name, bool RaiseIfMissing) const {
    // Key disks were made on a file system that ignores letter case.
    if (!FindFileNoCase(FKeyPath, Name).empty())
        return true;
    if (RaiseIfMissing)
        throw Exception(MissingKeyFileText + Name);
    return false;
}

ByteString TKeyTransferController::ReadKeySetFile(const std::string& Name) const {
    try {
        const std::string path = FindFileNoCase(FKeyPath, Name);
        if (!path.empty())
            return ReadFileBytes(path);
    } catch (const std::exception&) {
    }
    // Both a file that is not found and a read failure are reported the same way: the file is
    // named as not found.
    throw Exception(UnreadableKeyFileText + Name);
}

void TKeyTransferController::ShowError(const std::string& Text) {
    if (FEvents.ShowError)
        FEvents.ShowError(TranslateTokenError(Text, FUserName));
}

void TKeyTransferController::ShowSuccess(const std::string& Text) {
    if (FEvents.ShowSuccess)
        FEvents.ShowSuccess(Text);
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
