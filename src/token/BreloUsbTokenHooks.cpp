// The nine token hooks as the key-storage module implements them, and the list through
// which they find their tokens.
#include <chrono>
#include <memory>

#include "core/Format.h"
#include "core/Text.h"
#include "token/BreloUsbToken.h"
#include "token/TokenBlock.h"
#include "token/TokenLock.h"
#include "token/WriteProgress.h"
#include "token/nkiTokenAuthor.h"
#include "token/nkiTokenPKCS.h"

namespace brelo {

namespace {

/// All kinds, initialised or not. A hook that names its token by a device line lists them when
/// nothing was listed since the last refresh; a write to a token another listing found adds
/// that token without listing.
std::unique_ptr<TBreloUsbTokenList> HookTokenList;
bool HookTokensListed = false;

TBreloUsbTokenList& HookTokens() {
    if (!HookTokenList) {
        HookTokenList = std::make_unique<TBreloUsbTokenList>();
    }
    return *HookTokenList;
}

const SecureString kNoPuk("NO_PUK");

/// Runs Work on T, closing T when Work fails; T stays open for what follows otherwise.
template <typename F>
void OpenUnlessFails(TBreloUsbToken& T, F&& Work) {
    try {
        Work();
    } catch (...) {
        T.CloseQuietly();
        throw;
    }
}

/// Runs Work on T, closing T on every path. Once Work has succeeded, ending the session
/// changes nothing it left on the token, so a failing logout or close is not a failure.
template <typename F>
void Guarded(TBreloUsbToken& T, F&& Work) {
    OpenUnlessFails(T, std::forward<F>(Work));
    T.CloseQuietly();
}

/// The PIN change after a written block failed: put the previous block back so that the token
/// is as it was; when even that fails, say plainly what the token now holds.
[[noreturn]] void PinChangeFailed(TBreloUsbToken& T, const TBreloUsbTokenFileDataHolder& Previous,
                                  const Exception& Failure) {
    const auto* nki = dynamic_cast<const ExceptionNki*>(&Failure);
    const TTokenCode code = nki != nullptr ? nki->Code : kCodeGeneralError;
    try {
        T.WriteHolder(Previous);
        NoteKeysOnToken(TKeysOnToken::Old);
    } catch (...) {
        throw ExceptionNkiPinNotChanged(
            code, Format("Ключи записаны на USB-токен, но PIN-код токена не изменён (%s). "
                         "Повторите перенос ключей на этот токен.",
                         {Trim(Failure.Message())}));
    }
    throw;
}

/// A login with the PIN just set closes the transfer: the token takes it.
void ConfirmNewPin(TBreloUsbToken& T) {
    try {
        T.ConfirmPin();
    } catch (const ExceptionNki& failure) {
        throw ExceptionNki(failure.Code,
                           Format("Ключи записаны на USB-токен и PIN-код токена изменён, но вход "
                                  "с новым PIN-кодом не удался (%s). Повторите перенос ключей.",
                                  {Trim(failure.Message())}));
    }
}

/// Writes Holder (the write reads it back before it returns), then moves the user PIN to the
/// one derived from Password and logs in with it.
void WriteHolderAndChangePin(TBreloUsbToken& T, const TBreloUsbTokenFileDataHolder& Previous,
                             const TBreloUsbTokenFileDataHolder& Holder,
                             const SecureString& Password) {
    NoteKeysOnToken(TKeysOnToken::Writing);
    // The login with the new PIN reads the relabelled block back: one look for both.
    T.ProveWriteAtConfirm(true);
    try {
        T.WriteHolder(Holder);
    } catch (...) {
        T.ProveWriteAtConfirm(false);
        throw;
    }
    T.ProveWriteAtConfirm(false);
    NoteKeysOnToken(TKeysOnToken::NewLoginPin);
    try {
        SecureString result;
        T.ChangePin(Password, SecureString(), result, true);
    } catch (const Exception& failure) {
        PinChangeFailed(T, Previous, failure);
    }
    NoteKeysOnToken(TKeysOnToken::New);
    ConfirmNewPin(T);
}

/// While it lives, T answers a refused PIN with Second (once) instead of raising: the login
/// then tries it in the same session, behind the same guard.
class TSecondPin {
public:
    TSecondPin(TBreloUsbToken& T, SecureString Second)
        : FToken(T),
          FSecond(std::move(Second)),
          FEvent(T.FOnGetPin),
          FRaise(T.FRaiseOnBadPin),
          FEntry(T.FPinEntryAllowed) {
        T.FOnGetPin = [this](const std::string&, int TriesLeft, SecureString& Pin, bool UserPin,
                             bool) {
            Pin = UserPin && !FOffered ? FSecond : SecureString();
            FTriesLeft = TriesLeft;
            FOffered = true;
        };
        T.FRaiseOnBadPin = false;
        T.FPinEntryAllowed = true;
    }
    ~TSecondPin() {
        FToken.FOnGetPin = FEvent;
        FToken.FRaiseOnBadPin = FRaise;
        FToken.FPinEntryAllowed = FEntry;
    }
    TSecondPin(const TSecondPin&) = delete;
    TSecondPin& operator=(const TSecondPin&) = delete;

    bool Offered() const { return FOffered; }
    /// What the token said after the last refusal.
    std::int32_t TriesLeft() const { return FTriesLeft; }

private:
    TBreloUsbToken& FToken;
    SecureString FSecond;
    TnkiGetPinEvent FEvent;
    bool FRaise, FEntry;
    bool FOffered = false;
    std::int32_t FTriesLeft = -1;
};

/// Opens T for a transfer with the PIN derived from Login; when the token refuses it and can
/// spare another try, with the PIN derived from Password in the same session: that one opens a
/// token an earlier transfer for this customer got to the PIN change on. True when Password's
/// PIN opened it.
bool OpenForTransfer(TBreloUsbToken& T, const std::string& Login, const SecureString& Password) {
    bool offered = false;
    std::int32_t triesLeft = -1;
    {
        TSecondPin second(T, T.DeriveUserPin(Password));
        T.Open(SecureString(Login), false);  // the guard in Login spares the final try
        offered = second.Offered();
        triesLeft = second.TriesLeft();
    }
    if (!T.PinProven()) {
        T.CloseQuietly();  // neither PIN: not this customer's token
        throw ExceptionNkiBadPin(triesLeft);
    }
    return offered;
}

/// The token a transfer opened to read the certificate it asks about, kept open, logged in and
/// locked while the customer answers: the write then goes on in the same session, with no
/// second listing, session or login, and no other program can try a PIN meanwhile.
struct THeldToken {
    TBreloUsbToken* Token = nullptr;
    TTokenIdentity Identity;
    std::string Login;
    SecureString Password;
    bool PinMoved = false;
    TBreloUsbTokenFileDataHolder Holder;
    std::unique_ptr<TTokenLock> Lock;
    std::chrono::steady_clock::time_point Since = std::chrono::steady_clock::now();
};
std::unique_ptr<THeldToken> Held;

/// A session held this long may have been dropped by the token (pulled out and back, put to
/// sleep) and is asked whether it still stands; a shorter hold is not worth the round trip, and
/// a session lost within it fails the write's first call, with nothing written.
constexpr auto kAskHeldSessionAfter = std::chrono::seconds(2);

/// The held token for this write, when the session still stands; null otherwise (and any token
/// held for another write is closed and unlocked).
std::unique_ptr<THeldToken> TakeHeld(const TTokenIdentity& Token, const std::string& Login,
                                     const SecureString& Password) {
    std::unique_ptr<THeldToken> held = std::move(Held);
    if (held && held->Identity == Token && held->Login == Login && held->Password == Password &&
        (std::chrono::steady_clock::now() - held->Since < kAskHeldSessionAfter ||
         held->Token->SessionStands())) {
        return held;
    }
    if (held) {
        held->Token->CloseQuietly();
    }
    return nullptr;
}

/// Finds the listed Token, locks it, opens it for a transfer and reads its block; the token is
/// left open, logged in and locked.
std::unique_ptr<THeldToken> OpenAndRead(const TTokenIdentity& Token, const std::string& Login,
                                        const SecureString& Password) {
    auto held = std::make_unique<THeldToken>();
    held->Token = &FindToken(Token);
    held->Lock = std::make_unique<TTokenLock>(held->Token->UID());
    held->Identity = Token;
    held->Login = Login;
    held->Password = Password;
    held->PinMoved = OpenForTransfer(*held->Token, Login, Password);
    OpenUnlessFails(*held->Token, [&] { held->Token->ReadHolder(held->Holder); });
    return held;
}

/// Runs Work on the token Name finds, locked and opened with Password's PIN, closed after.
template <typename F>
bool WithOpenToken(const std::string& Name, const SecureString& Password, F&& Work) {
    TBreloUsbToken& token = FindToken(Name);
    const TTokenLock lock(token.UID());
    token.Open(Password, false);
    Guarded(token, [&] { Work(token); });
    return true;
}

bool ReadTokenFileImpl(const std::string& Name, int Entry, const SecureString& Password,
                       TStream& Data) {
    return WithOpenToken(Name, Password, [&](TBreloUsbToken& T) { T.ReadEntry(Entry, Data); });
}

bool WriteTokenFileImpl(const std::string& Name, int Entry, const SecureString& Password,
                        TStream& Data) {
    return WithOpenToken(Name, Password, [&](TBreloUsbToken& T) { T.WriteEntry(Entry, Data); });
}

bool ReadTokenDataImpl(const std::string& Name, const SecureString& Password,
                       TBreloUsbTokenFileDataHolder& Holder) {
    return WithOpenToken(Name, Password, [&](TBreloUsbToken& T) { T.ReadHolder(Holder); });
}

bool InstallCertsImpl(const std::string& Name, const SecureString& Password,
                      const std::string& Login, const ByteString& UserCert,
                      const ByteString& GostCert) {
    TBreloUsbToken& token = FindToken(Name);
    const TTokenLock lock(token.UID());
    TBreloUsbTokenFileDataHolder holder;
    token.Open(SecureString(Login), false);
    Guarded(token, [&] {
        token.ReadHolder(holder);
        const TBreloUsbTokenFileDataHolder previous = holder;
        for (int i = 0; i < 4; ++i) {
            holder.SetData(10 + i, previous.GetData(2 + i));
        }
        holder.SetDataList({UserCert, previous.GetData(7), GostCert, previous.GetData(9)},
                           {2, 3, 4, 5});
        holder.SetDataList({{}, {}, {}, {}}, {6, 7, 8, 9});
        WriteHolderAndChangePin(token, previous, holder, Password);
    });
    return true;
}

bool WriteKeysImpl(const TTokenIdentity& Token, const SecureString& Password,
                   const std::string& Login, const ByteString& CaCert,
                   const ByteString& TransportCert, const ByteString& UserCert,
                   const ByteString& UserKey, const ByteString& GostCert,
                   const ByteString& GostKey) {
    NoteKeysOnToken(TKeysOnToken::Old);
    std::unique_ptr<THeldToken> held = TakeHeld(Token, Login, Password);
    if (!held) {
        held = OpenAndRead(Token, Login, Password);
    }
    TBreloUsbToken& token = *held->Token;
    TBreloUsbTokenFileDataHolder& holder = held->Holder;
    const bool pinMoved = held->PinMoved;
    Guarded(token, [&] {
        const TBreloUsbTokenFileDataHolder previous = holder;
        holder.SetDataList({CaCert, TransportCert, UserCert, UserKey, GostCert, GostKey},
                           {0, 1, 2, 3, 4, 5});
        for (int i = 6; i <= 13; ++i) {
            holder.SetData(i, {});
        }
        if (pinMoved) {
            NoteKeysOnToken(TKeysOnToken::Writing);
            token.WriteHolder(holder);  // the PIN is already the customer's
            NoteKeysOnToken(TKeysOnToken::New);
        } else {
            WriteHolderAndChangePin(token, previous, holder, Password);
        }
    });
    return true;
}

bool ChangePinImpl(const std::string& Name, const SecureString& NewPassword,
                   const SecureString& OldPassword) {
    SecureString result;
    TBreloUsbToken& token = FindToken(Name);
    const TTokenLock lock(token.UID());
    token.ChangePin(NewPassword, OldPassword, result, true);
    return true;
}

bool UnblockPinImpl(const std::string& Name, const SecureString& NewPassword,
                    const SecureString& Puk) {
    TBreloUsbToken& token = FindToken(Name);
    const TTokenLock lock(token.UID());
    if (Puk != kNoPuk && token.HasPuk()) {
        SecureString result;
        token.UnblockPin(NewPassword, Puk, result, true);
    } else {
        SecureString pin = NewPassword;
        SecureString puk = Puk;
        Guarded(token, [&] { token.Reinitialize(pin, puk, std::string(), kNoPuk); });
    }
    return true;
}

bool TokenPresentImpl(const std::string& Name) {
    try {
        FindToken(Name);
        return true;
    } catch (const EListError&) {
        return false;  // not listed; anything else is a failure of its own
    }
}

void GetTokenInfoImpl(const std::string& Name, TUsbTokenInfo& Info) {
    Info = TUsbTokenInfo{};
    try {
        const TBreloUsbToken& token = FindToken(Name);
        Info.Name = token.Name();
        Info.SerialNumber = token.UID();
        Info.TokenType = token.Kind() & 0x7F;
    } catch (const EListError&) {
        Info = TUsbTokenInfo{};  // not listed: the empty record says so
    }
}

}  // namespace

ByteString UserCertOnToken(const TTokenIdentity& Token, const std::string& Login,
                           const SecureString& Password) {
    ReleaseHeldToken();
    Held = OpenAndRead(Token, Login, Password);
    return Held->Holder.GetData(TokenEntry::UserCert);
}

void ReleaseHeldToken() {
    if (Held) {
        Held->Token->CloseQuietly();
        Held.reset();
    }
}

TBreloUsbToken& FindToken(const std::string& DeviceText) {
    ReleaseHeldToken();  // another hook on the token would wait for its own lock
    if (!HookTokensListed) {
        HookTokens().Refresh(0, 0);
        HookTokensListed = true;
    }
    // The whole line decides, never the serial number alone: several tokens may share one.
    const std::vector<TnkiToken*> found = HookTokenList->FindAllByDeviceText(DeviceText);
    if (found.empty()) {
        const std::string uid = ExtractUID(DeviceText);
        throw EListError(uid.empty()
                             ? Format("Устройство с заданным именем \"%s\" не найдено в списке.",
                                      {EscapeControls(DeviceText)})
                             : Format("Устройство с UID %s не найдено", {EscapeControls(uid)}));
    }
    if (found.size() > 1) {
        const auto describe = [](const TnkiToken& Token) {
            const TTokenIdentity& id = Token.Identity();
            std::string text = Format(
                "«%s» [%s]", {EscapeControls(Trim(id.Label)), EscapeControls(Trim(id.Serial))});
            if (id.Slot) {
                text += Format(" в слоте %d", {static_cast<std::int64_t>(*id.Slot)});
            }
            if (!id.Model.empty()) {
                text += " (" + EscapeControls(id.Model) + ")";
            }
            return text;
        };
        throw ExceptionNkiTokenChanged(
            0xE0,
            Format("Под «%s» подходят несколько подключённых USB-токенов: %s и %s. "
                   "Программа не стала открывать ни один из них. Оставьте подключённым "
                   "только нужный USB-токен и повторите попытку.",
                   {EscapeControls(Trim(DeviceText)), describe(*found[0]), describe(*found[1])}));
    }
    found.front()->FPinEntryAllowed = false;
    return dynamic_cast<TBreloUsbToken&>(*found.front());
}

TBreloUsbToken& FindToken(const TTokenIdentity& Token) {
    // A PKCS#11 token proves at its opening that its slot still holds it. A native one is
    // opened by its name alone: only a listing tells that the name is still that token.
    const bool provesItself = Token.Slot.has_value();
    if (!provesItself && !HookTokensListed) {
        HookTokens().Refresh(0, 0);
        HookTokensListed = true;
    }
    TnkiToken* found = HookTokens().FindByIdentity(Token);
    if (found == nullptr && provesItself) {
        found = HookTokens().AddListed(Token);
    }
    if (found == nullptr) {
        RaiseTokenGone(Token);
    }
    found->FPinEntryAllowed = false;
    return dynamic_cast<TBreloUsbToken&>(*found);
}

void RegisterBreloUsbTokenHooks() {
    RegisterNativeTokenKind();
    RegisterPKCSTokenKinds();
    TBreloUsbTokenInt::SetReadTokenFileProc(ReadTokenFileImpl);
    TBreloUsbTokenInt::SetWriteTokenFileProc(WriteTokenFileImpl);
    TBreloUsbTokenInt::SetReadTokenDataProc(ReadTokenDataImpl);
    TBreloUsbTokenInt::SetInstallCertsProc(InstallCertsImpl);
    TBreloUsbTokenInt::SetWriteKeysProc(WriteKeysImpl);
    TBreloUsbTokenInt::SetChangePinProc(ChangePinImpl);
    TBreloUsbTokenInt::SetUnblockPinProc(UnblockPinImpl);
    TBreloUsbTokenInt::SetTokenPresentProc(TokenPresentImpl);
    TBreloUsbTokenInt::SetGetTokenInfoProc(GetTokenInfoImpl);
}

void RefreshBreloUsbTokens() {
    ReleaseHeldToken();
    HookTokensListed = false;
}

void ReleaseBreloUsbTokens() {
    ReleaseHeldToken();
    HookTokenList.reset();
    HookTokensListed = false;
    ReleasePKCSLibraries();
}

}  // namespace brelo
