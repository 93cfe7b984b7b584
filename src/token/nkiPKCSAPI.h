#pragma once
// One vendor's PKCS#11 library: loading, token listing by manufacturer, sessions found by a
// token's serial number, logins and PIN changes, re-initialisation and the key-storage data
// object. Nothing here throws for a library's refusal: every operation returns the CK_RV of
// the call that failed, and the token classes turn it into an exception.

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ByteString.h"
#include "core/DynamicLibrary.h"
#include "core/Streams.h"
#include "token/BreloUsbTokenUtils.h"
#include "token/nkiLibrarySearch.h"
#include "token/nkiPKCSMakers.h"

namespace brelo {

using TPKCSDeviceInfoArray = std::vector<CK_TOKEN_INFO>;

/// The program's own verdicts on the key-storage object, in the vendor range of CK_RV so that
/// they travel the way a library's codes do (the token model gives each its sentence).
inline constexpr CK_RV CKR_BRELO_READ_BACK_DIFFERS = CKR_VENDOR_DEFINED | 0x0B1E0001UL;
inline constexpr CK_RV CKR_BRELO_OBJECT_TOO_LARGE = CKR_VENDOR_DEFINED | 0x0B1E0002UL;
/// The new block does not fit on the token; the block it held is there as before.
inline constexpr CK_RV CKR_BRELO_TOKEN_FULL = CKR_VENDOR_DEFINED | 0x0B1E0003UL;
/// The token holds no block now; the one it must hold is kept in the workstation's journal,
/// which the next write puts back.
inline constexpr CK_RV CKR_BRELO_BLOCK_IN_JOURNAL = CKR_VENDOR_DEFINED | 0x0B1E0004UL;
/// The journal could not be written; nothing on the token changed.
inline constexpr CK_RV CKR_BRELO_JOURNAL_FAILED = CKR_VENDOR_DEFINED | 0x0B1E0005UL;
/// The new block could not be written on a token that holds one block; the old one is there
/// again, put back from the journal.
inline constexpr CK_RV CKR_BRELO_OLD_BLOCK_BACK = CKR_VENDOR_DEFINED | 0x0B1E0007UL;
/// The token holds no key-storage object at all (nor one that counts).
inline constexpr CK_RV CKR_BRELO_NO_BLOCK = CKR_VENDOR_DEFINED | 0x0B1E0006UL;

class TTokenJournal;

/// What the token kind knows about its stored block: the largest object it can hold, and
/// whether a value is a whole block (unpacked where the kind packs it, and parsed).
struct TBlockRules {
    CK_ULONG MaxSize = 0;
    std::function<bool(const SecureBytes& Value)> IsWhole;
};

class TPkcsSession;

/// What a write works with besides the block: its session, and what it takes to look at the
/// token through a fresh instance of the library (finalised and initialised again), which
/// answers from the token and not from what the writer's instance remembers.
struct TWriteAccess {
    /// The writer's session, logged in; after a write it is the fresh instance's, logged in
    /// with Pin (the library's other sessions are gone with the instance).
    TPkcsSession& Session;
    CK_SLOT_ID Slot;
    /// The PIN the session is logged in with.
    const SecureString& Pin;
    /// The token as opened: after a restart the slot must still hold the token with this serial
    /// number and label, or nothing is done there. Receives the information read then.
    CK_TOKEN_INFO& Info;
    /// Where the block is kept while a replace destroys before it creates; may be null.
    TTokenJournal* Journal = nullptr;
    /// The relabel's read-back waits for the login with the PIN the caller sets next (it then
    /// looks through a fresh instance once, for both); LabelProofOwed says it was left so.
    bool DeferLabelProof = false;
    bool LabelProofOwed = false;
};

/// How a vendor library was found and started, for a support report.
struct TPKCSLoadReport {
    TLibraryLocation Location;
    bool HasGetFunctionList = false;  ///< the file exports C_GetFunctionList
    CK_RV GetFunctionListResult = CKR_OK;
    bool InitializeCalled = false;
    CK_RV InitializeResult = CKR_OK;
};

/// An open PKCS#11 session, owned by one object at a time. Close logs out (result ignored)
/// and closes; the destructor does the same quietly, so no path leaves a session open.
class TPkcsSession {
public:
    TPkcsSession() = default;
    TPkcsSession(CK_FUNCTION_LIST* Functions, CK_SESSION_HANDLE Handle) noexcept
        : FFunctions(Functions), FHandle(Handle) {}
    ~TPkcsSession() { Close(); }
    TPkcsSession(TPkcsSession&& Other) noexcept;
    TPkcsSession& operator=(TPkcsSession&& Other) noexcept;
    TPkcsSession(const TPkcsSession&) = delete;
    TPkcsSession& operator=(const TPkcsSession&) = delete;

    bool IsOpen() const noexcept { return FHandle != CK_INVALID_HANDLE; }
    CK_SESSION_HANDLE Handle() const noexcept { return FHandle; }
    /// C_Logout, then C_CloseSession whose result is returned; CKR_OK when nothing is open.
    CK_RV Close() noexcept;
    /// Forgets the session without a call: the library has already closed it (for example
    /// C_CloseAllSessions).
    void Forget() noexcept { FHandle = CK_INVALID_HANDLE; }

private:
    CK_FUNCTION_LIST* FFunctions = nullptr;
    CK_SESSION_HANDLE FHandle = CK_INVALID_HANDLE;
};

/// A maker's PKCS#11 library. Created once per maker's row and kept for the run
/// (PKCSLibraryOfKind). Usable when the library loaded, gave its function list and initialised.
class TnkiPKCS {
public:
    virtual ~TnkiPKCS();
    TnkiPKCS(const TnkiPKCS&) = delete;
    TnkiPKCS& operator=(const TnkiPKCS&) = delete;

    /// The library object of Maker's row, started (load, function list, initialise).
    static std::unique_ptr<TnkiPKCS> Create(const TPKCSMaker& Maker);

    /// The library's file name as the system knows it ("eToken.dll").
    std::string LibraryName() const;
    /// The file name loaded on this platform ("libeToken.so").
    std::string PlatformLibraryName() const;
    std::uint8_t LibraryKind() const;
    const TPKCSMaker& Maker() const noexcept { return FMaker; }

    /// On a refusal the token's information read for TriesLeft goes to Info, when given.
    virtual CK_RV UserLogin(CK_SESSION_HANDLE Session, CK_SLOT_ID Slot, const SecureString& Pin,
                            std::int32_t& TriesLeft, CK_TOKEN_INFO* Info = nullptr);
    /// Logs the session out and in again with Pin: one PIN check, no new session.
    CK_RV Relogin(CK_SESSION_HANDLE Session, const SecureString& Pin);
    /// Whether Session still stands, read-write and logged in as the user.
    bool SessionLoggedIn(CK_SESSION_HANDLE Session);
    CK_RV ChangeSOPin(CK_SESSION_HANDLE Session, const SecureString& OldSOPin,
                      const SecureString& NewSOPin);
    CK_RV InitUserPin(CK_SLOT_ID Slot, const SecureString& SOPin, const SecureString& UserPin);
    CK_RV ChangeSOPinOnSlot(CK_SLOT_ID Slot, const SecureString& OldSOPin,
                            const SecureString& NewSOPin);
    CK_RV InitToken(CK_SLOT_ID& Slot, const SecureString& NewSOPin, const SecureString& UserPin,
                    const std::string& Label, const std::string& Serial,
                    const SecureString& CurrentSOPin);
    CK_RV ResetUserPin(CK_SLOT_ID& Slot, const std::string& Serial, const SecureString& SOPin,
                       const SecureString& UserPin, const SecureString& NewSOPin);
    CK_RV ChangeUserPin(CK_SESSION_HANDLE Session, const SecureString& OldPin,
                        const SecureString& NewPin) {
        return SetUserPin(Session, OldPin, NewPin, false);
    }

    bool IsUsable() const noexcept { return FFunctionList != nullptr; }
    /// Where the library was found and how far it started.
    const TPKCSLoadReport& LoadReport() const noexcept { return FLoadReport; }
    /// The library's function list; null while unusable.
    CK_FUNCTION_LIST* Functions() const noexcept { return FFunctionList; }
    /// Filter 0: every token of the class's makers; 1: initialised ones; 2: the others. Slots,
    /// when given, receives each token's slot.
    CK_RV EnumerateTokens(TPKCSDeviceInfoArray& Infos, int Filter,
                          std::vector<CK_SLOT_ID>* Slots = nullptr);
    /// How a listed token stands now.
    enum class TSlotMatch { Found, Gone, Alike };
    /// The slot of the present, initialised token with Identity's serial number and label,
    /// and its maker, model and slot where Identity names them: Found and Slot set; Gone when
    /// no token is that one (a slot that did not answer gives its code instead); Alike when
    /// several tokens have that serial number and label, so that none can be told for it.
    /// Info, when given, receives the found token's information; Alike the slots of the tokens
    /// that cannot be told apart.
    CK_RV FindTokenSlot(const TTokenIdentity& Identity, CK_SLOT_ID& Slot, TSlotMatch& Match,
                        CK_TOKEN_INFO* Info = nullptr, std::vector<CK_SLOT_ID>* Alike = nullptr);
    /// Opens a read-write session on Slot.
    CK_RV OpenSessionOn(TPkcsSession& Session, CK_SLOT_ID Slot);
    /// The slot of the present token whose 16-character serial equals Serial exactly (the
    /// first one when several do). When none does, Slot is unchanged and the result is the
    /// slot list's failure, else a slot's refusal to tell its token, else
    /// CKR_TOKEN_NOT_PRESENT. Info, when given, receives the found token's information.
    CK_RV FindSlotBySerial(CK_SLOT_ID& Slot, const std::string& Serial,
                           CK_TOKEN_INFO* Info = nullptr);
    CK_RV OpenSessionBySerial(TPkcsSession& Session, CK_SLOT_ID& Slot, const std::string& Serial,
                              CK_TOKEN_INFO* Info = nullptr);
    CK_RV CloseSession(TPkcsSession& Session) { return Session.Close(); }
    /// LoggedIn: the session is logged in with OldPin already, so no login precedes C_SetPIN.
    CK_RV SetUserPin(CK_SESSION_HANDLE Session, const SecureString& OldPin,
                     const SecureString& NewPin, bool LoggedIn);
    CK_RV GetTokenInfoBySlot(CK_SLOT_ID Slot, CK_TOKEN_INFO& Info);
    /// As FindSlotBySerial; Info unchanged when no present token has that serial.
    CK_RV GetTokenInfoBySerial(const std::string& Serial, CK_TOKEN_INFO& Info);
    /// The key-storage objects on the token: under the current label, and under the pending
    /// label a new block has until it replaces the old one.
    struct TDataObjects {
        std::vector<CK_OBJECT_HANDLE> Current;
        std::vector<CK_OBJECT_HANDLE> Pending;
        /// The value sizes the objects stated when they were located.
        std::map<CK_OBJECT_HANDLE, CK_ULONG> Sizes;
        /// The pending objects' labels (which carry the digest of their value).
        std::map<CK_OBJECT_HANDLE, std::string> Labels;
        /// The values read with the labels, where the search asked for them and they fitted.
        std::map<CK_OBJECT_HANDLE, SecureBytes> Values;
        /// Of several current objects (left by earlier versions) the one found last counts.
        CK_OBJECT_HANDLE LastCurrent() const;
    };
    /// ValueRoom: each object's value is read with its label when it is no longer than this.
    CK_RV LocateDataObjects(CK_SESSION_HANDLE Session, TDataObjects& Objects,
                            CK_ULONG ValueRoom = 0);
    /// The value of the block that counts (a pending one only when it counts, else the
    /// current one) into Stream (size, bytes, position 0); Stream untouched on failure. Changes
    /// nothing on the token. Found, when given, receives the objects located.
    /// CKR_BRELO_NO_BLOCK when no block counts.
    CK_RV ReadDataObject(CK_SESSION_HANDLE Session, TStream& Stream, const TBlockRules& Rules,
                         TDataObjects* Found = nullptr);
    /// Replaces the block with all of Stream so that, whichever call fails, the token holds
    /// the old block or the new one, and nothing old goes (nor does the caller move the PIN)
    /// before the new block has been read back through a fresh instance of the library and
    /// found equal byte for byte. In place where the library lets a data object's value change
    /// and the change reads back; else a new object under the pending label (with the digest of
    /// its value), read back, the old one destroyed, the new one relabelled and read back; on a
    /// token without room for both, the old block goes to the journal, is destroyed, and the
    /// new one is created (docs/token-write.md). A token left half-way by an earlier write, or
    /// a journal left by one, is settled first. Known: the objects a read in this session
    /// located, to spare a search.
    /// CKR_BRELO_READ_BACK_DIFFERS: the new block read back otherwise; the old one stands.
    /// CKR_BRELO_TOKEN_FULL: the new block does not fit; the old one stands.
    CK_RV WriteDataObject(TWriteAccess& Access, TStream& Stream, const TBlockRules& Rules,
                          const TDataObjects* Known = nullptr);
    /// The read-back a write left owed (Access.LabelProofOwed), through a fresh instance logged
    /// in with Access.Pin; a relabel the token did not keep gets the copy a refused one gets.
    CK_RV ProveRelabel(TWriteAccess& Access, const SecureBytes& Value);
    /// False once this library answered an in-place value change with a refusal or with a
    /// value that read back otherwise: it is not asked again in this run.
    bool InPlaceWrites() const noexcept { return FInPlaceWrites; }
    /// False once this library refused a label change or did not keep one.
    bool Relabels() const noexcept { return FRelabels; }
    /// The pending label for a block with this value: "BreloKeys.new:" and the first 16 bytes
    /// of its SHA-256 in hexadecimal.
    static std::string PendingLabel(const SecureBytes& Value);
    /// Whether Value is the value a pending object with Label was made with.
    static bool PendingCounts(const std::string& Label, const SecureBytes& Value);

    static std::string BytesToStr(const unsigned char* Bytes, int HighIndex,
                                  bool AsNumbers = false);
    bool ManufacturerMatches(const std::string& Text) const;
    const std::vector<std::string>& Manufacturers() const { return FManufacturers; }

    /// "name.dll" becomes "libname.so".
    static std::string LinuxLibraryName(const std::string& WindowsName);

    /// Shorter than Length: extended with zero bytes to exactly Length; otherwise unchanged.
    static SecureString PadAdminPin(const SecureString& Pin, std::size_t Length);

private:
    explicit TnkiPKCS(const TPKCSMaker& Maker);
    /// Administrator PINs as the maker's library wants them.
    SecureString AdminPin(const SecureString& Pin) const;
    /// Loads, asks for the function list and initialises; failure leaves the object unusable.
    void LoadVendorLibrary();
    CK_RV PresentSlots(std::vector<CK_SLOT_ID>& Slots, bool RetryEmpty);
    /// A present slot and what C_GetTokenInfo told of its token.
    struct TSlotToken {
        CK_SLOT_ID Slot;
        CK_TOKEN_INFO Info;
    };
    /// Each present slot that tells its token, in the library's order; a slot that does not
    /// (a token being pulled out) hides only itself, its refusal (the last one) in Silent.
    /// Listed: the slot list's result (CKR_CRYPTOKI_NOT_INITIALIZED while unusable).
    struct TSlotScan {
        std::vector<TSlotToken> Tokens;
        CK_RV Listed = CKR_OK;
        CK_RV Silent = CKR_OK;
    };
    /// The one scan every look-up makes.
    TSlotScan ScanSlots(bool RetryEmpty);
    /// Every key-storage object of the application, whatever its label, in the library's order.
    /// CurrentOnly: the objects under the current label alone.
    CK_RV FindObjects(CK_SESSION_HANDLE Session, std::vector<CK_OBJECT_HANDLE>& Objects,
                      bool CurrentOnly = false);
    CK_RV DestroyAll(CK_SESSION_HANDLE Session, const std::vector<CK_OBJECT_HANDLE>& Objects,
                     CK_OBJECT_HANDLE Keep);
    /// The value, refused with CKR_BRELO_OBJECT_TOO_LARGE before anything is allocated when
    /// the object says it is longer than MaxSize.
    /// Size: what the object stated when located, which spares asking again.
    CK_RV ReadValue(CK_SESSION_HANDLE Session, CK_OBJECT_HANDLE Object, CK_ULONG MaxSize,
                    SecureBytes& Value, std::optional<CK_ULONG> Size = std::nullopt);
    /// ReadValue, or the value the search read with the label.
    CK_RV ValueOf(CK_SESSION_HANDLE Session, const TDataObjects& Objects, CK_OBJECT_HANDLE Object,
                  CK_ULONG MaxSize, SecureBytes& Value);
    /// The first pending object that counts, or CK_INVALID_HANDLE. One counts when its value
    /// matches the digest in its label; one with the bare pending label (left by earlier
    /// versions) only when no current object is there and its value parses as a block.
    CK_OBJECT_HANDLE CountingPending(CK_SESSION_HANDLE Session, const TDataObjects& Objects,
                                     const TBlockRules& Rules);
    /// Finalises the library and initialises it again, finds the token on the access's slot
    /// again, opens a session there, logs in and locates the objects.
    CK_RV Fresh(TWriteAccess& Access, TDataObjects& Objects);
    /// Fresh without locating the objects: the new instance's session, logged in.
    CK_RV Restart(TWriteAccess& Access);
    /// Object's value is Expected, no longer and no shorter: read into a buffer one byte longer.
    CK_RV ValueIs(CK_SESSION_HANDLE Session, CK_OBJECT_HANDLE Object, const SecureBytes& Expected);
    /// ReadBack of the current block: found by its label, its value read at once.
    CK_RV ReadBackCurrent(TWriteAccess& Access, const SecureBytes& Expected, TDataObjects& Objects,
                          CK_OBJECT_HANDLE& Object);
    /// Looks at the token through a fresh instance: CKR_OK when exactly one object under the
    /// current label (Pending false) or under this value's pending label holds Expected.
    /// Object receives its handle in the fresh instance.
    CK_RV ReadBack(TWriteAccess& Access, bool Pending, const SecureBytes& Expected,
                   TDataObjects& Objects, CK_OBJECT_HANDLE& Object);
    /// Destroys each object of Objects; after a failed destroy looks again and goes on when the
    /// object is gone nevertheless. The code of a destroy that did not happen.
    CK_RV DestroyEach(CK_SESSION_HANDLE Session, const std::vector<CK_OBJECT_HANDLE>& Objects);
    /// Gives the pending object holding Value the current label, and reads it back; a library
    /// that refuses (or does not keep) the change gets a current copy, or, without room for
    /// one, the journal's way.
    CK_RV PromotePending(TWriteAccess& Access, CK_OBJECT_HANDLE Pending, const SecureBytes& Value);
    /// After a relabel the token refused or did not keep: a current copy of Value, then the
    /// pending object goes; without room for the copy, the journal's way.
    CK_RV CopyOverPending(TWriteAccess& Access, const SecureBytes& Value);
    /// The pending object that holds Value (by the digest in its label, or by its value when it
    /// has the bare pending label), or CK_INVALID_HANDLE.
    CK_OBJECT_HANDLE PendingHolding(CK_SESSION_HANDLE Session, TDataObjects& Objects,
                                    const SecureBytes& Value);
    /// Creates Value under the current label and reads it back; what a failed creation left
    /// under that label is destroyed.
    CK_RV CreateCurrent(TWriteAccess& Access, const SecureBytes& Value);
    /// Leaves one object, the one that counts, under the current label (a pending one that
    /// does not count is removed); puts back a journal's block when nothing counts.
    CK_RV Settle(TWriteAccess& Access, TDataObjects& Objects, const TBlockRules& Rules);
    /// CreateCurrent on a token that holds no block, then the journal goes. When it fails and
    /// Back is given, Back is created instead: CKR_BRELO_TOKEN_FULL (for CKR_DEVICE_MEMORY) or
    /// CKR_BRELO_OLD_BLOCK_BACK when it is there again, else CKR_BRELO_BLOCK_IN_JOURNAL.
    CK_RV CreateAlone(TWriteAccess& Access, const SecureBytes& Value, const SecureBytes* Back);
    /// The move through the pending label, on a settled token (no pending object).
    CK_RV ReplaceDataObject(TWriteAccess& Access, const TDataObjects& Objects,
                            const SecureBytes& Value, const TBlockRules& Rules);
    /// Destroy, then create: the old block kept in the journal first.
    CK_RV ReplaceThroughJournal(TWriteAccess& Access, const TDataObjects& Objects,
                                const SecureBytes& Value, const TBlockRules& Rules);
    CK_RV LoginAs(CK_SESSION_HANDLE Session, CK_USER_TYPE User, const SecureString& Pin);
    /// LoginAs for a PIN change: a session already logged in as User stays so, one logged in
    /// as the other user is logged out first.
    CK_RV LoginToChange(CK_SESSION_HANDLE Session, CK_USER_TYPE User, const SecureString& Pin);
    /// The slot of the token with Serial (FindSlotBySerial), with every session on it closed;
    /// unless MustClose, a refusal to close them is not a failure.
    CK_RV SlotWithoutSessions(CK_SLOT_ID& Slot, const std::string& Serial, bool MustClose);
    /// Closes every session on Slot, opens a new read-write one, runs Work on it and closes
    /// it; Work's result, or the failure to open.
    CK_RV OnSoleSession(CK_SLOT_ID Slot, const std::function<CK_RV(CK_SESSION_HANDLE)>& Work);

    const TPKCSMaker& FMaker;
    std::vector<std::string> FManufacturers;
    TDynamicLibrary FLibrary;
    TPKCSLoadReport FLoadReport;
    CK_FUNCTION_LIST* FFunctionList = nullptr;
    CK_C_GetFunctionList FGetFunctionList = nullptr;
    bool FInPlaceWrites = true;
    bool FRelabels = true;
    /// False after a restart whose C_Initialize failed, until one succeeds.
    bool FInitialised = true;
};

}  // namespace brelo
