// The nine token hooks as the key-storage module implements them, and the list through
// which they find their tokens.
#include <exception>
#include <memory>

#include "core/Format.h"
#include "token/BreloUsbToken.h"
#include "token/TokenBlock.h"
#include "token/TokenLock.h"
#include "token/nkiTokenAuthor.h"
#include "token/nkiTokenPKCS.h"

namespace brelo {

namespace {

/// All kinds, initialised or not; filled at the first hook call, listed again on request.
std::unique_ptr<TBreloUsbTokenList> HookTokenList;

const SecureString kNoPuk("NO_PUK");

/// Runs Work on T, closing T on every path. Once Work has succeeded, ending the session
/// changes nothing it left on the token, so a failing logout or close is not a failure.
template <typename F>
void Guarded(TBreloUsbToken& T, F&& Work) {
    try {
        Work();
    } catch (...) {
        T.CloseQuietly();
        throw;
    }
    T.CloseQuietly();
}

/// The PIN change after a written block failed: put the previous block back so that the token
/// is as it was; when even that fails, say plainly what the token now holds.
[[noreturn]] void PinChangeFailed(TBreloUsbToken& T, const TBreloUsbTokenFileDataHolder& Previous,
                                  const Exception& Failure) {
    const auto* nki = dynamic_cast<const ExceptionNki*>(&Failure);
    const std::int32_t code = nki != nullptr ? nki->Code : 5;
    try {
        T.WriteHolder(Previous);
    } catch (...) {
        throw ExceptionNkiPinNotChanged(
            code, Format("Ключи записаны на USB токен, но PIN-код токена не изменён (%s). "
                         "Повторите перенос ключей на этот токен.",
                         {Failure.Message()}));
    }
    throw;
}

/// Writes Holder, then moves the user PIN to the one derived from Password.
void WriteHolderAndChangePin(TBreloUsbToken& T, const TBreloUsbTokenFileDataHolder& Previous,
                             const TBreloUsbTokenFileDataHolder& Holder,
                             const SecureString& Password) {
    T.WriteHolder(Holder);
    try {
        SecureString result;
        T.ChangePin(Password, SecureString(), result, true);
    } catch (const Exception& failure) {
        PinChangeFailed(T, Previous, failure);
    }
}

/// Opens T for a transfer with the PIN derived from Login; when the token refuses it and can
/// spare another try, with the PIN derived from Password: that one opens a token an earlier
/// transfer for this customer got to the PIN change on. True when Password's PIN opened it.
bool OpenForTransfer(TBreloUsbToken& T, const std::string& Login, const SecureString& Password) {
    try {
        T.Open(SecureString(Login), false);
        return false;
    } catch (const ExceptionNkiBadPin&) {
        const std::exception_ptr refused = std::current_exception();
        try {
            T.Open(Password, false);  // the guard in Login spares the final try
            return true;
        } catch (const ExceptionNkiBadPin&) {
            std::rethrow_exception(refused);  // neither PIN: not this customer's token
        }
    }
}

/// Which entries differ between the block written and the one read back, in words.
std::string DescribeDifference(const SecureString& Written, const ByteString& Read) {
    TBreloUsbTokenFileDataHolder wrote, found;
    try {
        std::string plain = Written.str();
        TMemoryStream w(plain);
        WipeString(plain);
        TokenBlock::Parse(w, wrote);
        TMemoryStream r(Read);
        TokenBlock::Parse(r, found);
    } catch (const Exception&) {
        return Format(
            "блок ключей не читается (%d байт вместо %d)",
            {static_cast<std::int64_t>(Read.size()), static_cast<std::int64_t>(Written.size())});
    }
    std::string entries;
    for (int i = TBreloUsbTokenFileDataHolder::LowIndex;
         i <= TBreloUsbTokenFileDataHolder::HighIndex; ++i) {
        if (wrote.GetData(i) != found.GetData(i)) {
            entries += (entries.empty() ? "" : ", ") + std::to_string(i);
        }
    }
    return entries.empty() ? "блок ключей отличается от записанного"
                           : "отличаются записи " + entries;
}

/// Logs in afresh with the PIN derived from Password and reads the block back: the transfer
/// stands only when it equals, byte for byte, what was written (after unpacking).
void VerifyKeys(TBreloUsbToken& T, const SecureString& Password, const SecureString& Written) {
    TMemoryStream read;
    T.Open(Password, false);
    Guarded(T, [&] { T.ReadBlock(read); });
    ByteString bytes = read.Bytes();
    // A native token's file keeps its fixed size; the block is its beginning.
    const bool fixedCell = T.Kind() < 2;
    const bool same = bytes.size() >= Written.size() &&
                      (fixedCell || bytes.size() == Written.size()) &&
                      bytes.compare(0, Written.size(), Written.data(), Written.size()) == 0;
    const std::string difference = same ? std::string() : DescribeDifference(Written, bytes);
    WipeString(bytes);
    if (!same) {
        throw ExceptionNkiNotVerified(
            5, Format("Ключи записаны на USB токен, PIN-код токена изменён, но при проверке на "
                      "токене оказались другие данные: %s. Повторите перенос ключей.",
                      {difference}));
    }
}

bool ReadTokenFileImpl(const std::string& Name, int Entry, const SecureString& Password,
                       TStream& Data) {
    TBreloUsbToken& token = FindToken(Name);
    const TTokenLock lock(token.UID());
    token.Open(Password, false);
    Guarded(token, [&] { token.ReadEntry(Entry, Data); });
    return true;
}

bool WriteTokenFileImpl(const std::string& Name, int Entry, const SecureString& Password,
                        TStream& Data) {
    TBreloUsbToken& token = FindToken(Name);
    const TTokenLock lock(token.UID());
    token.Open(Password, false);
    Guarded(token, [&] { token.WriteEntry(Entry, Data); });
    return true;
}

bool ReadTokenDataImpl(const std::string& Name, const SecureString& Password,
                       TBreloUsbTokenFileDataHolder& Holder) {
    TBreloUsbToken& token = FindToken(Name);
    const TTokenLock lock(token.UID());
    token.Open(Password, false);
    Guarded(token, [&] { token.ReadHolder(Holder); });
    return true;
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

bool WriteKeysImpl(const std::string& DeviceLine, const SecureString& Password,
                   const std::string& Login, const ByteString& CaCert,
                   const ByteString& TransportCert, const ByteString& UserCert,
                   const ByteString& UserKey, const ByteString& GostCert,
                   const ByteString& GostKey) {
    TBreloUsbToken& token = FindToken(DeviceLine);
    const TTokenLock lock(token.UID());
    TBreloUsbTokenFileDataHolder holder;
    SecureString written;
    const bool pinMoved = OpenForTransfer(token, Login, Password);
    Guarded(token, [&] {
        token.ReadHolder(holder);
        const TBreloUsbTokenFileDataHolder previous = holder;
        holder.SetDataList({CaCert, TransportCert, UserCert, UserKey, GostCert, GostKey},
                           {0, 1, 2, 3, 4, 5});
        for (int i = 6; i <= 13; ++i) {
            holder.SetData(i, {});
        }
        if (pinMoved) {
            token.WriteHolder(holder);  // the PIN is already the customer's
        } else {
            WriteHolderAndChangePin(token, previous, holder, Password);
        }
        written = token.LastWritten();
    });
    VerifyKeys(token, Password, written);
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
    } catch (...) {
        return false;
    }
}

void GetTokenInfoImpl(const std::string& Name, TUsbTokenInfo& Info) {
    Info = TUsbTokenInfo{};
    try {
        const TBreloUsbToken& token = FindToken(Name);
        Info.Name = token.Name();
        Info.SerialNumber = token.UID();
        Info.TokenType = token.Kind() & 0x7F;
    } catch (...) {
        Info = TUsbTokenInfo{};
    }
}

}  // namespace

ByteString UserCertOnToken(const std::string& DeviceLine, const std::string& Login,
                           const SecureString& Password) {
    TBreloUsbToken& token = FindToken(DeviceLine);
    const TTokenLock lock(token.UID());
    TBreloUsbTokenFileDataHolder holder;
    OpenForTransfer(token, Login, Password);
    Guarded(token, [&] { token.ReadHolder(holder); });
    return holder.GetData(TokenEntry::UserCert);
}

TBreloUsbToken& FindToken(const std::string& DeviceText) {
    if (!HookTokenList) {
        HookTokenList = std::make_unique<TBreloUsbTokenList>(0, 0);
    }
    const std::string uid = ExtractUID(DeviceText);
    TnkiToken& found =
        uid.empty() ? HookTokenList->FindByName(DeviceText) : HookTokenList->FindByUID(uid);
    found.FPinEntryAllowed = false;
    return dynamic_cast<TBreloUsbToken&>(found);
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
    if (HookTokenList)
        HookTokenList->Refresh(0, 0);
}

void ReleaseBreloUsbTokens() {
    HookTokenList.reset();
    ReleasePKCSLibraries();
}

}  // namespace brelo
