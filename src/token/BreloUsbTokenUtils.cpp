/*
 * Holds the nine token hook procedures and the static wrappers through which the rest of the
 * program reaches them, plus the entry holder and key-path helpers those calls use. A key path
 * goes through GetTokenName, which drops the token prefix and everything from the first backslash
 * on, and the trimmed name goes to the registered procedure. Each wrapper asserts that its
 * procedure was set, so registration has to come before any token path is read. The holder wipes
 * every entry it replaces and, when destroyed, all of them.
 */
#include "token/BreloUsbTokenUtils.h"

#include "core/Exceptions.h"
#include "core/Text.h"

namespace brelo {

// Empty until the matching Set…Proc call; the wrappers below assert on an empty one before calling
// it.
TReadTokenFileProc ReadTokenFileProc;
TWriteTokenFileProc WriteTokenFileProc;
TReadTokenDataProc ReadTokenDataProc;
TInstallCertsProc InstallCertsProc;
TWriteKeysProc WriteKeysProc;
TChangePinProc ChangePinProc;
TUnblockPinProc UnblockPinProc;
TTokenPresentProc TokenPresentProc;
TGetTokenInfoProc GetTokenInfoProc;

// ---- TBreloUsbTokenFileDataHolder ----

namespace {
// Both bounds are inclusive: any index outside LowIndex to HighIndex fails the assertion before an
// entry is touched.
void CheckIndex(int Index) {
    Assert(Index >= TBreloUsbTokenFileDataHolder::LowIndex &&
               Index <= TBreloUsbTokenFileDataHolder::HighIndex,
           "token entry index out of range");
}
}  // namespace

TBreloUsbTokenFileDataHolder::~TBreloUsbTokenFileDataHolder() {
    for (auto& entry : FData) {
        WipeString(entry);
    }
}

const ByteString& TBreloUsbTokenFileDataHolder::GetData(int Index) const {
    CheckIndex(Index);
    return FData[static_cast<std::size_t>(Index)];
}

void TBreloUsbTokenFileDataHolder::SetData(int Index, ByteString Value) {
    CheckIndex(Index);
    auto& entry = FData[static_cast<std::size_t>(Index)];
    // The old bytes are wiped before the new value is moved in, so they are cleared rather than
    // only released.
    WipeString(entry);
    entry = std::move(Value);
}

void TBreloUsbTokenFileDataHolder::SetDataList(std::span<const ByteString> Values,
                                               std::span<const int> Indexes) {
    Assert(Values.size() == Indexes.size(), "value and index lists differ in length");
    // Check every index first so that a bad list changes nothing.
    for (int index : Indexes) {
        CheckIndex(index);
    }
    for (std::size_t i = 0; i < Values.size(); ++i) {
        // SetData checks the index again; Values[i] is copied into its by-value parameter, so the
        // caller's list keeps its bytes.
        SetData(Indexes[i], Values[i]);
    }
}

void TBreloUsbTokenFileDataHolder::SetDataList(std::initializer_list<ByteString> Values,
                                               std::initializer_list<int> Indexes) {
    // Lets callers pass both lists in braces, such as {CaCert, TransportCert} with {0, 1}; the
    // lengths must still match.
    SetDataList(std::span<const ByteString>(Values.begin(), Values.size()),
                std::span<const int>(Indexes.begin(), Indexes.size()));
}

// ---- key paths ----

bool TBreloUsbTokenInt::IsTokenPath(std::string_view Text) {
    // A case-sensitive prefix test; the prefix must stand at the very start of the path.
    return Text.starts_with(TokenPrefix);
}

std::string TBreloUsbTokenInt::GetTokenName(std::string_view KeyPath) {
    if (!IsTokenPath(KeyPath)) {
        return {};
    }
    std::string_view name = KeyPath.substr(TokenPrefix.size());
    // Example: after the prefix, "Token A  \keys" is cut to "Token A  ", which Trim turns into
    // "Token A"; a path with no backslash keeps the whole rest.
    if (const auto slash = name.find('\\'); slash != std::string_view::npos) {
        name = name.substr(0, slash);
    }
    return Trim(name);
}

std::string TBreloUsbTokenInt::PadTokenName(std::string_view Name) {
    std::string result;
    std::size_t chars = 0;
    for (char c : Name) {
        // A byte whose top two bits are not 10 begins a UTF-8 character. Continuation bytes are
        // copied without counting, so a multibyte character is never split. Example: "Ключ" is 8
        // bytes but 4 characters and gets TokenNameWidth − 4 spaces; a longer name is cut after
        // TokenNameWidth characters and gets none.
        const bool starts = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        if (starts && chars == TokenNameWidth) {
            break;
        }
        chars += starts ? 1 : 0;
        result += c;
    }
    result.append(TokenNameWidth - chars, ' ');
    return result;
}

// ---- registration ----

void TBreloUsbTokenInt::SetReadTokenFileProc(TReadTokenFileProc Proc) {
    // Each setter replaces any earlier procedure, so a second registration keeps the last one.
    ReadTokenFileProc = std::move(Proc);
}
void TBreloUsbTokenInt::SetWriteTokenFileProc(TWriteTokenFileProc Proc) {
    WriteTokenFileProc = std::move(Proc);
}
void TBreloUsbTokenInt::SetReadTokenDataProc(TReadTokenDataProc Proc) {
    ReadTokenDataProc = std::move(Proc);
}
void TBreloUsbTokenInt::SetInstallCertsProc(TInstallCertsProc Proc) {
    InstallCertsProc = std::move(Proc);
}
void TBreloUsbTokenInt::SetWriteKeysProc(TWriteKeysProc Proc) {
    WriteKeysProc = std::move(Proc);
}
void TBreloUsbTokenInt::SetChangePinProc(TChangePinProc Proc) {
    ChangePinProc = std::move(Proc);
}
void TBreloUsbTokenInt::SetUnblockPinProc(TUnblockPinProc Proc) {
    UnblockPinProc = std::move(Proc);
}
void TBreloUsbTokenInt::SetTokenPresentProc(TTokenPresentProc Proc) {
    TokenPresentProc = std::move(Proc);
}
void TBreloUsbTokenInt::SetGetTokenInfoProc(TGetTokenInfoProc Proc) {
    GetTokenInfoProc = std::move(Proc);
}

// ---- wrappers ----

bool TBreloUsbTokenInt::ReadTokenFile(std::string_view KeyPath, int Entry,
                                      const SecureString& Password, TStream& Data) {
    Assert(static_cast<bool>(ReadTokenFileProc), "ReadTokenFileProc is not registered");
    // Only the name is passed on. A path without the prefix yields an empty name, and the
    // procedure receives it as is.
    return ReadTokenFileProc(GetTokenName(KeyPath), Entry, Password, Data);
}

bool TBreloUsbTokenInt::WriteTokenFile(std::string_view KeyPath, int Entry,
                                       const SecureString& Password, TStream& Data) {
    Assert(static_cast<bool>(WriteTokenFileProc), "WriteTokenFileProc is not registered");
    return WriteTokenFileProc(GetTokenName(KeyPath), Entry, Password, Data);
}

bool TBreloUsbTokenInt::WriteTokenText(std::string_view KeyPath, int Entry,
                                       const SecureString& Password, const ByteString& Text) {
    // Wraps Text in a memory stream so that the write goes through the same registered procedure
    // as WriteTokenFile.
    TMemoryStream stream(Text);
    return WriteTokenFile(KeyPath, Entry, Password, stream);
}

bool TBreloUsbTokenInt::ReadTokenData(std::string_view KeyPath, const SecureString& Password,
                                      TBreloUsbTokenFileDataHolder& Holder) {
    Assert(static_cast<bool>(ReadTokenDataProc), "ReadTokenDataProc is not registered");
    return ReadTokenDataProc(GetTokenName(KeyPath), Password, Holder);
}

bool TBreloUsbTokenInt::TokenPresent(std::string_view KeyPath) {
    Assert(static_cast<bool>(TokenPresentProc), "TokenPresentProc is not registered");
    return TokenPresentProc(GetTokenName(KeyPath));
}

void TBreloUsbTokenInt::GetTokenInfo(std::string_view KeyPath, TUsbTokenInfo& Info) {
    Assert(static_cast<bool>(GetTokenInfoProc), "GetTokenInfoProc is not registered");
    // Info is cleared first, so a procedure that leaves it untouched still returns an empty
    // record.
    Info = TUsbTokenInfo{};
    GetTokenInfoProc(GetTokenName(KeyPath), Info);
}

bool TBreloUsbTokenInt::WriteKeys(const TTokenIdentity& Token, const SecureString& Password,
                                  const std::string& Login, const ByteString& CaCert,
                                  const ByteString& TransportCert, const ByteString& UserCert,
                                  const ByteString& UserKey, const ByteString& GostCert,
                                  const ByteString& GostKey) {
    Assert(static_cast<bool>(WriteKeysProc), "WriteKeysProc is not registered");
    // This wrapper names the token by its identity, so no key path is parsed.
    return WriteKeysProc(Token, Password, Login, CaCert, TransportCert, UserCert, UserKey, GostCert,
                         GostKey);
}

}  // namespace brelo
