#pragma once
// Key-storage tokens: a token keeps one customer's sixteen entries as one block in its first
// memory cell. The list finds the key-storage tokens of every supported kind.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "token/BreloUsbTokenUtils.h"
#include "token/nkiTokenList.h"

namespace brelo {

class TBreloUsbToken : public TnkiToken {
public:
    std::unique_ptr<TMemoryStream> Compress(TStream& Stream) override;
    std::unique_ptr<TMemoryStream> Decompress(TStream& Stream) override;
    SecureString DefaultPin() override { return SecureString("50739261"); }
    SecureString DefaultPuk() override { return SecureString("36142957"); }

    /// Cell 0 into Stream, rewound.
    void ReadBlock(TStream& Stream);
    /// All of Stream into cell 0.
    void WriteBlock(TStream& Stream);
    void ReadHolder(TBreloUsbTokenFileDataHolder& Holder);
    /// Rebuilds the whole block in memory and writes it with one WriteFile; an entry too long
    /// for the format or a block too large for the cell fails before anything is written.
    void WriteHolder(const TBreloUsbTokenFileDataHolder& Holder);
    /// Appends entry Index to Target; true when Target then holds any bytes.
    bool ReadEntry(int Index, TStream& Target);
    void SetEntries(std::initializer_list<ByteString> Values, std::initializer_list<int> Indexes);
    /// Replaces entry Index with all bytes of Source (from its start).
    void WriteEntry(int Index, TStream& Source);

protected:
    using TnkiToken::TnkiToken;
};

/// One kind of key-storage token as the list asks it for devices, and the class that makes a
/// token of the kind from what a listing found.
struct TBreloTokenKind {
    std::uint8_t Kind;
    std::function<void(int Filter, const TnkiAddTokenProc& AddProc)> EnumerateDevices;
    const TnkiTokenClass* Class = nullptr;
};

/// The kinds in the order the list asks them (1 native, 2 to 9 PKCS#11). The order decides
/// which of two same-named devices is kept.
std::vector<TBreloTokenKind>& BreloTokenKinds();

class TBreloUsbTokenList : public TnkiTokenList {
public:
    /// An empty list: nothing is listed until Refresh.
    TBreloUsbTokenList();
    /// Kind 0: every kind in order; 1 to 9: that kind only. Filter as in EnumerateTokens.
    TBreloUsbTokenList(int Kind, int Filter);
    /// Adds the token another listing found, without listing: Open then proves that the token
    /// is there. Null for a kind no module registered.
    TnkiToken* AddListed(const TTokenIdentity& Identity);
    /// Trimmed names compared exactly; EListError when none matches.
    TnkiToken& FindByName(const std::string& Name) const;
    /// Every token a device line names: the whole line (the padded name and the serial number
    /// in brackets, escaped as the lists show it, or as the token reports them) compared with
    /// each token's; a text without a serial number compared with each trimmed name.
    std::vector<TnkiToken*> FindAllByDeviceText(const std::string& DeviceText) const;
    /// Trimmed identifiers compared exactly; EListError when none matches.
    TnkiToken& FindByUID(const std::string& UID) const;
    /// The token listed with exactly this identity; null when none was.
    TnkiToken* FindByIdentity(const TTokenIdentity& Identity) const;

protected:
    void Enumerate(int Kind, int Filter) override;

private:
    /// The first token whose Field, trimmed, is Wanted trimmed; null for none.
    TnkiToken* FindTrimmed(const std::string& Wanted,
                           const std::string& (TnkiToken::*Field)() const) const;
};

/// The UID between "[" and "]" of a device line whose "[" stands at character 33 or later
/// (characters, not bytes: the name is padded to 32 characters); empty otherwise.
std::string ExtractUID(const std::string& DeviceText);

/// The one token a device line (or a bare device name) names, from the list the hooks share;
/// PIN entry is switched off on it, and it is opened by its identity. Raises EListError when
/// none is there, ExceptionNkiTokenChanged naming two of them when several are.
TBreloUsbToken& FindToken(const std::string& DeviceText);
/// The token a listing found, from the list the hooks share; PIN entry is switched off on it. A
/// PKCS#11 token is added without a listing of its own (its opening proves it is there); a
/// native one is looked for in a listing made since the last refresh. Raises
/// ExceptionNkiTokenChanged when the token is not there.
TBreloUsbToken& FindToken(const TTokenIdentity& Token);

/// The customer certificate (entry 2) of the listed Token, read under the PIN a transfer opens
/// it with (Login's, else Password's), so that no PIN is tried that the transfer would not try;
/// fails as the transfer would. The token stays open, logged in and locked for the write with
/// the same Token, Login and Password, until ReleaseHeldToken or any other hook call.
ByteString UserCertOnToken(const TTokenIdentity& Token, const std::string& Login,
                           const SecureString& Password);
/// Closes and unlocks the token UserCertOnToken left open, if any (the customer declined, or
/// the program goes on without writing).
void ReleaseHeldToken();

/// Puts the nine token implementations into the hooks. Programs call it once at start-up,
/// before anything reads a token key path.
void RegisterBreloUsbTokenHooks();
/// The next hook that names its token by a device line lists the tokens again, so that a token
/// plugged in meanwhile can be found and one pulled out is not.
void RefreshBreloUsbTokens();
/// The end of the run: frees the hooks' token list and the PKCS#11 library objects (each
/// library is finalised first). Safe to call more than once; tokens are found afresh after.
void ReleaseBreloUsbTokens();

}  // namespace brelo
