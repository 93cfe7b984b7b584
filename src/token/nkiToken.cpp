#include "token/nkiToken.h"

#include "core/Format.h"
#include "core/Text.h"

namespace brelo {

TNkiPinInputProc NkiPinInputProc;

namespace {

/// The PIN up to its first zero character.
SecureString UpToZero(const SecureString& Pin) {
    const auto zero = Pin.find('\0');
    return zero == SecureString::npos ? Pin : SecureString(Pin.data(), zero);
}
}  // namespace

// ---- errors ----

std::string TnkiToken::ErrorText(TTokenCode Code) {
    return TokenErrorSentence(Code);
}

void TnkiToken::CheckResult() {
    const TTokenCode code = LastError();
    if (!Available() || code == 0) {
        return;
    }
    switch (code) {
        case kNkiReadBackDiffers:
            throw ExceptionNkiNotVerified(code, ErrorText(code));
        case kCodeCancel:
            throw ExceptionNkiAccessDenied(code, ErrorText(code));
        case kCodePinIncorrect:
            throw ExceptionNkiBadPin(FTriesLeft);
        case kCodePinLocked:
            throw ExceptionNkiBlocked(code, ErrorText(code));
        default:
            throw ExceptionNki(code, ErrorText(code));
    }
}

// ---- PINs ----

SecureString TnkiToken::RequestPin(std::int32_t TriesLeft, bool UserPin, bool Raw) {
    Assert(static_cast<bool>(FOnGetPin), "no PIN event");
    SecureString pin;
    if (!FPinEntryAllowed) {
        FLastError = kCodePinInvalid;
        CheckResult();
        return pin;
    }
    FOnGetPin(FName, TriesLeft, pin, UserPin, Raw);
    return pin;
}

SecureString TnkiToken::DerivePin(const SecureString& Text, bool UserPin) {
    return UserPin ? DeriveUserPin(Text) : DerivePuk(Text);
}

void TnkiToken::GuardPinTries() {
    const std::int32_t left = PinTriesLeft();
    if (left == 0) {
        throw ExceptionNkiLastTry(kCodePinLocked,
                                  "PIN-код USB-токена заблокирован: превышено допустимое "
                                  "количество попыток. Обратитесь в банк.");
    }
    if (left == 1) {
        throw ExceptionNkiLastTry(
            kCodePinLocked,
            "На USB-токене осталась последняя попытка ввода PIN-кода. Чтобы токен не "
            "заблокировался, программа не стала проверять PIN-код. Обратитесь в банк.");
    }
}

void TnkiToken::Login() {
    if (!Available()) {
        return;
    }
    FReady = false;
    SecureString candidate = !FPin.empty() ? FPin : RequestPin(-1, true, false);
    SecureString tried;
    // A PIN the token has just refused is never offered again: a provider that keeps giving
    // the same answer would otherwise spend every try.
    while (!candidate.empty() && candidate != tried) {
        GuardPinTries();
        if (DoLogin(candidate, FTriesLeft)) {
            FPin = UpToZero(candidate);
            FPinProven = true;
            FReady = true;
            FTriesLeft = -1;
            return;
        }
        tried = candidate;
        if (LastError() != kCodePinIncorrect || FRaiseOnBadPin) {
            CheckResult();
        }
        candidate = RequestPin(FTriesLeft, true, false);
    }
}

void TnkiToken::ChangePin(const SecureString& NewPin, const SecureString& OldPin,
                          SecureString& Result, bool Derive) {
    if (!Available()) {
        return;
    }
    const SecureString newPin = Derive ? DeriveUserPin(NewPin) : NewPin;
    SecureString oldPin;
    if (!OldPin.empty()) {
        oldPin = Derive ? DeriveUserPin(OldPin) : OldPin;
    } else {
        oldPin = !FPin.empty() ? FPin : RequestPin(-1, true, false);
    }
    if (oldPin == newPin) {
        return;
    }
    // One attempt: a refused PIN here is final, whatever the PIN provider would answer.
    RunOpened(IsOpen(), [&] {
        if (oldPin.empty()) {
            return;
        }
        // The open device has just taken this very PIN: its count is full, no flags to read.
        if (!(FPinProven && oldPin == FPin)) {
            GuardPinTries();
        }
        if (!DoChangePin(oldPin, newPin, FTriesLeft)) {
            FPinProven = false;
            CheckResult();
        }
        FPin = newPin;
        FPinProven = true;
        Result = FPin;
        FTriesLeft = -1;
    });
}

void TnkiToken::ConfirmPin() {
    if (!Available()) {
        return;
    }
    if (!DoRelogin(FPin)) {
        CheckResult();
    }
    FPinProven = true;
}

bool TnkiToken::DoRelogin(const SecureString& Pin) {
    Close();
    if (!DoOpen()) {
        return false;
    }
    std::int32_t tries = -1;
    return DoLogin(Pin, tries);
}

void TnkiToken::UnblockPin(const SecureString& NewPin, const SecureString& Puk,
                           SecureString& Result, bool Derive) {
    RunOpened(IsOpen(), [&] {
        if (!Available()) {
            Result.clear();
            return;
        }
        const SecureString newPin = Derive ? DeriveUserPin(NewPin) : NewPin;
        if (Puk.empty()) {
            FLastError = kCodePinIncorrect;
            CheckResult();
        }
        const SecureString puk = Derive ? DerivePuk(Puk) : Puk;
        if (!DoUnblockPin(puk, newPin)) {
            CheckResult();
        }
        Result = newPin;
    });
}

// ---- opening and closing ----

void TnkiToken::Open(const SecureString& Pin, bool Raw) {
    if (!Available()) {
        return;
    }
    if (!DoOpen()) {
        CheckResult();
    }
    try {
        RefreshUID();
        // A device under the listed name may be another one now: the write goes to the
        // token that was chosen or to none.
        if (!FIdentity.Serial.empty() && Trim(FUID) != Trim(FIdentity.Serial)) {
            RaiseTokenGone(FIdentity);
        }
        FPin = Raw ? Pin : DeriveUserPin(Pin);
        Login();
        if (FReady) {
            LoadCells();
            UpdateReady();
        }
    } catch (...) {
        CloseQuietly();
        throw;
    }
}

void TnkiToken::Close() {
    FPinProven = false;
    if (Available() && IsOpen()) {
        if (!DoClose()) {
            FHandle = 0;
            CheckResult();
        }
    }
    FHandle = 0;
}

void TnkiToken::CloseQuietly() noexcept {
    try {
        Close();
    } catch (...) {
        FHandle = 0;
    }
}

void TnkiToken::RefreshUID() {
    if (!DoGetUID(FUID)) {
        CheckResult();
    }
}

void TnkiToken::ReadUID() {
    if (Available() && DoOpen()) {
        try {
            RefreshUID();
        } catch (...) {
            CloseQuietly();
            throw;
        }
        Close();
    }
}

void TnkiToken::LoadCells() {
    if (Available()) {
        ReadCellTable();
    }
}

// ---- cells ----

const TnkiFileStruct& TnkiToken::CheckedCell(int Index) const {
    if (Index < 0 || Index >= static_cast<int>(FCells.size())) {
        throw EOutOfResources(
            Format("Ячейка памяти %d на устройстве %s не найдена", {Index, FName}));
    }
    return FCells[static_cast<std::size_t>(Index)];
}

TnkiFileStruct TnkiToken::GetCell(int Index) const {
    return CheckedCell(Index);
}

void TnkiToken::ReadFile(int Index, TStream& Stream) {
    if (!Available()) {
        return;
    }
    TMemoryStream cell;
    if (!DoReadCell(Index, cell)) {
        CheckResult();
    }
    cell.SetPosition(0);
    std::unique_ptr<TMemoryStream> plain;
    if (IsCompressed()) {
        plain = Decompress(cell);
    }
    TMemoryStream& result = plain ? *plain : cell;
    Stream.SetSize(0);
    Stream.SetPosition(0);
    Stream.WriteBytes(result.Bytes());
    SecureWipe(const_cast<char*>(cell.Bytes().data()), cell.Bytes().size());
    if (plain) {
        SecureWipe(const_cast<char*>(plain->Bytes().data()), plain->Bytes().size());
    }
}

void TnkiToken::WriteFile(int Index, TStream& Stream) {
    if (!Available()) {
        return;
    }
    const TnkiFileStruct& cell = CheckedCell(Index);
    std::unique_ptr<TMemoryStream> packed;
    if (IsCompressed()) {
        packed = Compress(Stream);
    }
    TStream& data = packed ? static_cast<TStream&>(*packed) : Stream;
    const std::int64_t size = data.Size();
    // A cell of unknown size (-1) is left to the device to refuse.
    if (cell.Size >= 0 && cell.Size < size) {
        throw EOutOfResources(
            Format("Блок для записи имеет размер %d байт, больший чем объем %d-й ячейки памяти "
                   "устройства (%d)",
                   {size, cell.FileId, cell.Size}));
    }
    data.SetPosition(0);
    if (!DoWriteCell(Index, data)) {
        CheckResult();
    }
    // Nothing that cannot be undone (a PIN change) follows a write the token has not shown.
    data.SetPosition(0);
    ByteString stored = data.ReadAll();
    const bool same = DoVerifyCell(Index, stored);
    WipeString(stored);
    if (!same) {
        CheckResult();
    }
}

bool TnkiToken::DoVerifyCell(int Index, const ByteString& Stored) {
    TMemoryStream cell;
    if (!DoReadCell(Index, cell)) {
        return false;
    }
    const ByteString& found = cell.Bytes();
    const bool same = FixedSizeCells() ? found.size() >= Stored.size() &&
                                             found.compare(0, Stored.size(), Stored) == 0
                                       : found == Stored;
    SecureWipe(const_cast<char*>(found.data()), found.size());
    FLastError = same ? TTokenCode{0} : TTokenCode{kNkiReadBackDiffers};
    return same;
}

}  // namespace brelo
