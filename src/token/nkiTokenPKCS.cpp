#include "token/nkiTokenPKCS.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

#include "core/Format.h"
#include "core/Text.h"
#include "token/TokenBlock.h"
#include "token/TokenJournal.h"
#include "token/ZipCell.h"

namespace brelo {

namespace {

std::int32_t CounterValue(CK_ULONG Value) {
    if (Value == CK_UNAVAILABLE_INFORMATION || Value == CK_EFFECTIVELY_INFINITE) {
        return -1;
    }
    return static_cast<std::int32_t>(
        std::min<CK_ULONG>(Value, std::numeric_limits<std::int32_t>::max()));
}

const SecureString kNoPuk("NO_PUK");

static_assert(CKR_BRELO_READ_BACK_DIFFERS == kNkiReadBackDiffers);
static_assert(std::is_same_v<CK_RV, TTokenCode>);
static_assert(CKR_BRELO_OBJECT_TOO_LARGE == kNkiObjectTooLarge);
static_assert(CKR_BRELO_TOKEN_FULL == kNkiTokenFull);
static_assert(CKR_BRELO_BLOCK_IN_JOURNAL == kNkiBlockInJournal);
static_assert(CKR_BRELO_JOURNAL_FAILED == kNkiJournalFailed);
static_assert(CKR_BRELO_OLD_BLOCK_BACK == kNkiOldBlockBack);

/// The largest archive the largest block packs into: deflate's stored blocks and the ZIP
/// headers add far less than this to incompressible data.
constexpr CK_ULONG kMaxPackedBlock = TokenBlock::MaxBlockSize + 4096;

constexpr CK_FLAGS kUserPinFlags =
    CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;

}  // namespace

// ---- life and class operations ----

TnkiTokenPKCS::TnkiTokenPKCS(const std::string& Name, const std::string& UID,
                             const TPKCSMaker& Maker)
    : TBreloUsbToken(Name, UID), FMaker(Maker), FLibrary(PKCSLibraryOfKind(Maker.Kind)) {}

TnkiTokenPKCS::~TnkiTokenPKCS() {
    CloseQuietly();
}

bool TnkiTokenPKCS::Available() const {
    return FLibrary != nullptr && FLibrary->IsUsable();
}

SecureString TnkiTokenPKCS::DefaultPuk() {
    return SecureString(FMaker.DefaultPuk.data(), FMaker.DefaultPuk.size());
}

bool TnkiTokenPKCS::CanReinitialize() {
    switch (FMaker.Reinit) {
        case TReinitRule::Always:
            return true;
        case TReinitRule::Never:
            return false;
        case TReinitRule::OnlyBlank:
            return !IsInitialized();
    }
    return false;
}

bool TnkiTokenPKCS::NeedsCurrentPuk() {
    return FMaker.Reinit == TReinitRule::OnlyBlank ? IsInitialized() : FMaker.NeedsCurrentPuk;
}

void TnkiTokenPKCS::EnumerateDevicesOf(TnkiPKCS* Library, int Filter,
                                       const TnkiAddTokenProc& AddProc,
                                       const TnkiTokenClass& Class) {
    if (!AddProc || Library == nullptr || !Library->IsUsable()) {
        return;
    }
    TPKCSDeviceInfoArray infos;
    std::vector<CK_SLOT_ID> slots;
    if (Library->EnumerateTokens(infos, Filter, &slots) != CKR_OK) {
        return;
    }
    const auto sameToken = [](const CK_TOKEN_INFO& A, const CK_TOKEN_INFO& B) {
        const auto initialised = [](const CK_TOKEN_INFO& I) {
            return (I.flags & CKF_TOKEN_INITIALIZED) != 0;
        };
        return initialised(A) && initialised(B) &&
               std::memcmp(A.serialNumber, B.serialNumber, sizeof A.serialNumber) == 0 &&
               std::memcmp(A.label, B.label, sizeof A.label) == 0;
    };
    for (std::size_t i = 0; i < infos.size(); ++i) {
        const CK_TOKEN_INFO& info = infos[i];
        TTokenIdentity identity;
        for (std::size_t j = 0; j < infos.size() && !identity.AlikeSlot; ++j) {
            if (j != i && sameToken(info, infos[j])) {
                identity.AlikeSlot = slots[j];
            }
        }
        identity.Kind = Class.Kind;
        identity.Library = Library->PlatformLibraryName();
        identity.Slot = slots[i];
        identity.Serial = TnkiPKCS::BytesToStr(info.serialNumber, sizeof info.serialNumber - 1);
        identity.Label = Trim(TnkiPKCS::BytesToStr(info.label, sizeof info.label - 1));
        identity.Model = Trim(TnkiPKCS::BytesToStr(info.model, sizeof info.model - 1));
        identity.Maker =
            Trim(TnkiPKCS::BytesToStr(info.manufacturerID, sizeof info.manufacturerID - 1));
        AddProc(identity, Class);
    }
}

void TnkiTokenPKCS::SetIdentity(const TTokenIdentity& Identity) {
    TBreloUsbToken::SetIdentity(Identity);
    if (Identity.Slot) {
        FSlot = static_cast<CK_SLOT_ID>(*Identity.Slot);
    }
}

// ---- primitives ----

bool TnkiTokenPKCS::DoOpen() {
    CK_SLOT_ID slot = FSlot;
    CK_TOKEN_INFO info{};
    TnkiPKCS::TSlotMatch match = TnkiPKCS::TSlotMatch::Gone;
    std::vector<CK_SLOT_ID> alike;
    const CK_RV rv = FLibrary->FindTokenSlot(FIdentity, slot, match, &info, &alike);
    if (rv == CKR_OK && match == TnkiPKCS::TSlotMatch::Alike && alike.size() >= 2) {
        // Both named by the slot that tells them apart, before any PIN goes to either.
        throw ExceptionNkiTokenChanged(
            0xE0,
            Format("Подключено несколько USB-токенов «%s» с одним серийным номером %s (в "
                   "слотах %d и %d), и программа не может отличить выбранный от других. "
                   "Оставьте подключённым только тот USB-токен, с которым нужно работать, "
                   "и повторите попытку.",
                   {EscapeControls(Trim(FIdentity.Label)), EscapeControls(Trim(FIdentity.Serial)),
                    static_cast<std::int64_t>(alike[0]), static_cast<std::int64_t>(alike[1])}));
    }
    if (rv == CKR_OK && match == TnkiPKCS::TSlotMatch::Alike) {
        RaiseTokensAlike(FIdentity);
    }
    if (rv == CKR_OK && match == TnkiPKCS::TSlotMatch::Gone) {
        RaiseTokenGone(FIdentity);
    }
    if (!Succeeded(rv)) {
        return false;
    }
    FSlot = slot;
    const bool ok = Succeeded(FLibrary->OpenSessionOn(FSession, FSlot));
    FHandle = FSession.Handle();
    FInfo.reset();
    FObjects.reset();
    if (ok) {
        FInfo = info;
    }
    return ok;
}

bool TnkiTokenPKCS::DoClose() {
    FInfo.reset();
    FObjects.reset();
    FOwedProof.reset();  // a proof owed to this session's closing login is not made by another
    // The session is forgotten whatever the library answers, so it is never closed twice.
    const bool ok = Succeeded(FLibrary->CloseSession(FSession));
    return ok && TBreloUsbToken::DoClose();
}

void TnkiTokenPKCS::PinChecked(bool Right, const std::optional<CK_TOKEN_INFO>& After) {
    if (Right && FInfo) {
        FInfo->flags &= ~kUserPinFlags;
    } else if (!Right) {
        FInfo = After;
    }
}

bool TnkiTokenPKCS::DoLogin(const SecureString& Pin, std::int32_t& TriesLeft) {
    CK_TOKEN_INFO after{};
    after.flags = ~CK_FLAGS{0};  // unchanged by the library: not read
    const bool ok =
        Succeeded(FLibrary->UserLogin(FSession.Handle(), FSlot, Pin, TriesLeft, &after));
    PinChecked(ok,
               after.flags != ~CK_FLAGS{0} ? std::optional<CK_TOKEN_INFO>(after) : std::nullopt);
    return ok;
}

bool TnkiTokenPKCS::DoRelogin(const SecureString& Pin) {
    if (!FOwedProof) {
        const bool ok = Succeeded(FLibrary->Relogin(FSession.Handle(), Pin));
        PinChecked(ok, std::nullopt);
        return ok;
    }
    // The relabel's read-back logs in with the new PIN: one fresh instance proves both.
    const SecureBytes value = std::move(*FOwedProof);
    FOwedProof.reset();
    CK_TOKEN_INFO info = FInfo ? *FInfo : CK_TOKEN_INFO{};
    TTokenJournal journal = Journal();
    TWriteAccess access{FSession, FSlot, Pin, info, &journal};
    const bool ok = Succeeded(FLibrary->ProveRelabel(access, value));
    FHandle = FSession.Handle();
    if (FInfo) {
        FInfo = info;
    }
    return ok;
}

bool TnkiTokenPKCS::SessionStands() {
    return IsOpen() && FPinProven && FLibrary->SessionLoggedIn(FSession.Handle());
}

bool TnkiTokenPKCS::DoChangePin(const SecureString& OldPin, const SecureString& NewPin,
                                std::int32_t&) {
    const bool loggedIn = FPinProven && OldPin == FPin;
    const bool ok = Succeeded(FLibrary->SetUserPin(FSession.Handle(), OldPin, NewPin, loggedIn));
    PinChecked(ok, std::nullopt);
    return ok;
}

bool TnkiTokenPKCS::DoChangePuk(const SecureString& OldPuk, const SecureString& NewPuk) {
    return Succeeded(FLibrary->ChangeSOPin(FSession.Handle(), OldPuk, NewPuk));
}

bool TnkiTokenPKCS::DoUnblockPin(const SecureString& Puk, const SecureString& NewPin) {
    if (FMaker.UnblocksByReinit) {
        SecureString pin = NewPin;
        SecureString newPuk = Puk;
        ReinitializeToken(FName, pin, Puk, newPuk);
        return true;
    }
    // InitUserPin closes every session of the slot, ours included.
    FSession.Forget();
    FInfo.reset();
    FObjects.reset();
    FHandle = 0;
    return Succeeded(FLibrary->InitUserPin(FSlot, Puk, NewPin));
}

bool TnkiTokenPKCS::DoGetUID(std::string& UID) {
    UID = FUID;
    FLastError = 0;
    return true;
}

TBlockRules TnkiTokenPKCS::BlockRules() {
    TBlockRules rules;
    rules.MaxSize = FMaker.FixedCellSize > 0 ? static_cast<CK_ULONG>(FMaker.FixedCellSize)
                    : IsCompressed()         ? kMaxPackedBlock
                                             : CK_ULONG{TokenBlock::MaxBlockSize};
    rules.IsWhole = [this](const SecureBytes& Value) {
        TMemoryStream cell(ByteString(reinterpret_cast<const char*>(Value.data()), Value.size()));
        std::unique_ptr<TMemoryStream> plain;
        bool whole = true;
        try {
            plain = IsCompressed() ? Decompress(cell) : nullptr;
            TBreloUsbTokenFileDataHolder holder;
            TokenBlock::Parse(plain ? *plain : cell, holder);
        } catch (const Exception&) {
            whole = false;
        }
        // The copies hold private keys.
        for (TMemoryStream* stream : {&cell, plain.get()}) {
            if (stream != nullptr) {
                SecureWipe(const_cast<char*>(stream->Bytes().data()), stream->Bytes().size());
            }
        }
        return whole;
    };
    return rules;
}

bool TnkiTokenPKCS::DoReadCell(int, TStream& Stream) {
    TnkiPKCS::TDataObjects found;
    CK_RV rv = FLibrary->ReadDataObject(FSession.Handle(), Stream, BlockRules(), &found);
    if (rv == CKR_BRELO_NO_BLOCK) {
        // A replace that stopped between destroying the old block and creating the new one
        // left the old one in the journal: it is the block that counts, and the next write puts
        // it back. Otherwise a token with a PIN and no block reads as sixteen empty entries; the
        // next write creates the block (docs/token-write.md).
        const std::optional<SecureBytes> kept = Journal().Kept();
        Stream.SetSize(0);
        if (kept) {
            Stream.WriteBuffer(kept->data(), static_cast<std::int64_t>(kept->size()));
        } else {
            Stream.WriteBytes(
                ByteString(std::size_t{2} * (TBreloUsbTokenFileDataHolder::HighIndex + 1), '\0'));
        }
        Stream.SetPosition(0);
        rv = CKR_OK;
    }
    const bool ok = Succeeded(rv);
    FObjects.reset();
    if (ok) {
        FObjects = std::move(found);
    }
    return ok;
}

TTokenJournal TnkiTokenPKCS::Journal() {
    const CK_TOKEN_INFO info = FInfo ? *FInfo : CK_TOKEN_INFO{};
    return TTokenJournal(TnkiPKCS::BytesToStr(info.serialNumber, sizeof info.serialNumber - 1),
                         Trim(TnkiPKCS::BytesToStr(info.label, sizeof info.label - 1)));
}

CK_RV TnkiTokenPKCS::WriteBlock(TStream& Stream, const TnkiPKCS::TDataObjects* Known) {
    if (!FInfo) {
        CK_TOKEN_INFO read{};
        if (FLibrary->GetTokenInfoBySlot(FSlot, read) == CKR_OK) {
            FInfo = read;
        }
    }
    CK_TOKEN_INFO info = FInfo ? *FInfo : CK_TOKEN_INFO{};
    TTokenJournal journal = Journal();
    TWriteAccess access{FSession, FSlot, FPin, info, &journal};
    access.DeferLabelProof = FProveAtConfirm;
    FOwedProof.reset();
    const CK_RV rv = FLibrary->WriteDataObject(access, Stream, BlockRules(), Known);
    // The write ends in a session of a fresh instance of the library, logged in with FPin.
    FHandle = FSession.Handle();
    if (FInfo) {
        FInfo = info;
    }
    if (rv == CKR_OK && access.LabelProofOwed) {
        SecureBytes value(static_cast<std::size_t>(Stream.Size()));
        Stream.SetPosition(0);
        Stream.ReadBuffer(value.data(), static_cast<std::int64_t>(value.size()));
        FOwedProof = std::move(value);
    }
    return rv;
}

bool TnkiTokenPKCS::DoWriteCell(int, TStream& Stream) {
    const std::optional<TnkiPKCS::TDataObjects> known = std::exchange(FObjects, std::nullopt);
    return Succeeded(WriteBlock(Stream, known ? &*known : nullptr));
}

// ---- information ----

std::int32_t TnkiTokenPKCS::PinTriesLeft() {
    if (!Available()) {
        return -1;
    }
    CK_TOKEN_INFO info{};
    CK_RV rv = CKR_OK;
    if (IsOpen() && FInfo) {
        info = *FInfo;
    } else {
        rv = TokenInfoNow(info);
    }
    if (rv != CKR_OK) {
        return -1;  // the login that follows meets the same trouble and reports it
    }
    if ((info.flags & CKF_USER_PIN_LOCKED) != 0) {
        return 0;
    }
    return (info.flags & CKF_USER_PIN_FINAL_TRY) != 0 ? 1 : -1;
}

CK_RV TnkiTokenPKCS::TokenInfoNow(CK_TOKEN_INFO& Info) {
    return IsOpen() || FIdentity.Slot ? FLibrary->GetTokenInfoBySlot(FSlot, Info)
                                      : FLibrary->GetTokenInfoBySerial(FUID, Info);
}

CK_TOKEN_INFO TnkiTokenPKCS::ReadTokenInfo() {
    CK_TOKEN_INFO info{};
    if (IsOpen() && FInfo) {
        info = *FInfo;
    } else {
        const CK_RV rv = TokenInfoNow(info);
        FLastError = rv;
        CheckResult();
        if (IsOpen()) {
            FInfo = info;
        }
    }
    switch (FMaker.Memory) {
        case TMemoryFigure::Reported:
            break;
        case TMemoryFigure::FreeAsTotal:
            info.ulTotalPrivateMemory = info.ulFreePrivateMemory;
            break;
        case TMemoryFigure::Fixed18K:
            info.ulTotalPrivateMemory = 18432;
            break;
    }
    return info;
}

bool TnkiTokenPKCS::ReadCellTable() {
    if (!Available()) {
        return false;
    }
    FCells = {TnkiFileStruct{0, -1, {}}};
    FCells[0].Size = FMaker.FixedCellSize > 0 ? FMaker.FixedCellSize
                                              : CounterValue(ReadTokenInfo().ulTotalPrivateMemory);
    return true;
}

std::string TnkiTokenPKCS::GetManufacturer() {
    const CK_TOKEN_INFO info = ReadTokenInfo();
    return TnkiPKCS::BytesToStr(info.manufacturerID, sizeof info.manufacturerID - 1);
}

std::string TnkiTokenPKCS::GetModel() {
    const CK_TOKEN_INFO info = ReadTokenInfo();
    return TnkiPKCS::BytesToStr(info.model, sizeof info.model - 1);
}

std::string TnkiTokenPKCS::GetDescription() {
    const CK_TOKEN_INFO info = ReadTokenInfo();
    return Format(
        "%s %s v. h%d.%d/f%d.%d, %d aaeo",
        {Trim(TnkiPKCS::BytesToStr(info.manufacturerID, sizeof info.manufacturerID - 1)),
         Trim(TnkiPKCS::BytesToStr(info.model, sizeof info.model - 1)), info.hardwareVersion.major,
         info.hardwareVersion.minor, info.firmwareVersion.major, info.firmwareVersion.minor,
         CounterValue(info.ulTotalPrivateMemory)});
}

bool TnkiTokenPKCS::IsInitialized() {
    return (ReadTokenInfo().flags & CKF_TOKEN_INITIALIZED) != 0;
}

// ---- re-initialisation ----

std::int32_t TnkiTokenPKCS::ZeroFillSize(const CK_TOKEN_INFO& Info) {
    const auto free = static_cast<std::int32_t>(Info.ulFreePrivateMemory);
    const auto total = static_cast<std::int32_t>(Info.ulTotalPrivateMemory);
    if (free < 0 || total <= 0 || free > total) {
        return 3072;
    }
    return std::max<std::int32_t>(2, std::min<std::int32_t>(3072, total - free - 1));
}

void TnkiTokenPKCS::ZeroFillCell() {
    TMemoryStream zeros(ByteString(static_cast<std::size_t>(ZeroFillSize(ReadTokenInfo())), '\0'));
    WriteFile(0, zeros);
}

void TnkiTokenPKCS::ReinitializeToken(const std::string& Label, SecureString& Pin,
                                      const SecureString& CurrentPuk, SecureString& NewPuk) {
    if (!Available()) {
        return;
    }
    Assert(!(NeedsCurrentPuk() && CurrentPuk.empty()),
           std::string("Current PUK needed to ReInitialize ") + typeid(*this).name());
    const bool wasOpen = IsOpen();
    if (wasOpen) {
        Close();
    }
    FLastError = FLibrary->InitToken(FSlot, NewPuk, Pin, Label, FUID, CurrentPuk);
    CheckResult();
    // The token now carries the new label; it is still the token that was chosen.
    FIdentity.Label = Trim(Label.substr(0, 32));
    FIdentity.Slot = FSlot;
    if (!DoOpen()) {
        CheckResult();
    }
    try {
        FPin = SecureString(TrimmedView(Pin));
        Login();
        LoadCells();
        UpdateReady();
    } catch (...) {
        CloseQuietly();
        throw;
    }
    if (!wasOpen) {
        Close();
    }
}

void TnkiTokenPKCS::Reinitialize(SecureString& Pin, SecureString& Puk, const std::string& Label,
                                 const SecureString& CurrentPuk) {
    SecureString newPin = DerivePinCode(Pin);
    SecureString newPuk = DerivePukCode(Puk);
    const bool usePuk = HasPuk() && CurrentPuk != kNoPuk;
    SecureString current = CurrentPuk;
    if (!CurrentPuk.empty() && CurrentPuk != kNoPuk) {
        if (CurrentPuk != DefaultPuk()) {
            current = DerivePukCode(CurrentPuk);
        }
    } else if ((!CanReinitialize() && NeedsCurrentPuk()) ||
               (FMaker.AsksForCurrentPuk && IsInitialized() && current.empty())) {
        const CK_FLAGS flags = ReadTokenInfo().flags;
        const CK_FLAGS finalTry = usePuk ? CKF_SO_PIN_FINAL_TRY : CKF_USER_PIN_FINAL_TRY;
        const CK_FLAGS countLow = usePuk ? CKF_SO_PIN_COUNT_LOW : CKF_USER_PIN_COUNT_LOW;
        const std::int32_t tries = (flags & finalTry) != 0 ? 1 : (flags & countLow) != 0 ? 2 : -1;
        current = RequestPin(tries, !usePuk, true);
    }
    if (CanReinitialize()) {
        ReinitializeToken(Label, newPin, current, newPuk);
    } else if (usePuk) {
        FSession.Forget();
        FInfo.reset();
        FObjects.reset();
        FHandle = 0;
        FLastError = FLibrary->ResetUserPin(FSlot, FUID, current, newPin, newPuk);
        if (Puk.empty()) {
            newPuk = current;
        }
        CheckResult();
    } else {
        Open(current, true);
        CheckResult();
        FLastError = FLibrary->ChangeUserPin(FSession.Handle(), current, newPin);
        newPuk = kNoPuk;
        CheckResult();
        FPin = newPin;  // the zero fill reads the cell back with the PIN the token now has
    }
    Pin = SecureString(TrimmedView(newPin));
    Puk = SecureString(TrimmedView(newPuk));
    if (!IsOpen()) {
        Open(Pin, true);
    }
    ZeroFillCell();
}

// ---- the RSA token class ----

SecureString TnkiTokenRSA::RequestPin(std::int32_t TriesLeft, bool UserPin, bool Raw) {
    Assert(static_cast<bool>(FOnGetPin), "no PIN event");
    if (!FPinEntryAllowed) {
        // With entry off nobody is there to answer: the base class says so and stops.
        return TnkiTokenPKCS::RequestPin(TriesLeft, UserPin, Raw);
    }
    SecureString pin;
    FOnGetPin(FName, TriesLeft, pin, UserPin, true);
    return pin;
}

void TnkiTokenRSA::WriteFile(int Index, TStream& Stream) {
    TBreloUsbTokenFileDataHolder holder;
    TokenBlock::Parse(Stream, holder);
    for (int i = 10; i <= TBreloUsbTokenFileDataHolder::HighIndex; ++i) {
        holder.SetData(i, {});
    }
    TMemoryStream block(TokenBlock::Serialize(holder));
    TnkiTokenPKCS::WriteFile(Index, block);
}

void TnkiTokenRSA::Reinitialize(SecureString& Pin, SecureString& Puk, const std::string&,
                                const SecureString&) {
    if (!IsOpen()) {
        if (!NkiPinInputProc) {
            throw Exception("Не найдена процедура ввода PIN-кода");
        }
        SecureString entered;
        if (!NkiPinInputProc(FName, entered)) {
            throw ExceptionNkiAccessDenied(kCodeCancel, "Ввод PIN-кода отменён");
        }
        try {
            Open(entered, true);
        } catch (const ExceptionNkiBlocked&) {
            // Still the locked PIN's class: only the sentence names the maker's tool.
            throw ExceptionNkiBlocked(
                kCodePinLocked,
                "Устройство заблокировано. Для разблокировки воспользуйтесь утилитой "
                "«RSA Control Center» (меню PIN \\ Unblock Your PIN)");
        }
    }
    if (!IsOpen()) {
        return;
    }
    const SecureString newPin = DerivePinCode(Pin);
    FLastError = FLibrary->ChangeUserPin(FSession.Handle(), FPin, newPin);
    CheckResult();
    FPin = newPin;  // the write reads the cell back with the PIN the token now has
    const std::int32_t size = FCells.empty() ? 0 : std::max<std::int32_t>(0, FCells[0].Size - 208);
    TMemoryStream zeros(ByteString(static_cast<std::size_t>(size), '\0'));
    FLastError = WriteBlock(zeros, nullptr);
    CheckResult();
    Pin = SecureString(TrimmedView(newPin));
    Puk = kNoPuk;
}

}  // namespace brelo
