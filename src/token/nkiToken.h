#pragma once
// The one model through which every USB token is reached, whatever library talks to it:
// open, log in, read and write memory cells, change and unblock the PIN. Every failing device
// call becomes one of the ExceptionNki family, whose message is the return code's name.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/ByteString.h"
#include "core/Exceptions.h"
#include "core/Streams.h"
#include "token/BreloUsbTokenUtils.h"
#include "token/nkiGetPinDefault.h"
#include "token/nkiTokenCodes.h"
#include "token/nkiTokenErrors.h"

namespace brelo {

/// One memory cell of a device. FileId is the cell's number on the device; Size -1 = unknown.
struct TnkiFileStruct {
    std::int32_t FileId = 0;
    std::int32_t Size = -1;
    std::string Name;
};
using TnkiFileStructArray = std::vector<TnkiFileStruct>;

/// Optional PIN prompt used by one re-initialisation path; false = cancelled (unset here).
using TNkiPinInputProc = std::function<bool(const std::string& DeviceName, SecureString& Pin)>;
extern TNkiPinInputProc NkiPinInputProc;

class TnkiToken;

/// A token class as the lists see it: what AddToken needs to create a token of that class.
struct TnkiTokenClass {
    const char* ClassName;
    std::uint8_t Kind;
    std::function<std::unique_ptr<TnkiToken>(
        const std::string& Name, const TnkiGetPinEvent& OnGetPin, const std::string& UID)>
        Create;
};

/// Reports one device to a list: what identifies it (its label is the device name, its serial
/// the UID) and its token class.
using TnkiAddTokenProc =
    std::function<void(const TTokenIdentity& Identity, const TnkiTokenClass& Class)>;

class TnkiToken : public TnkiTokenCodes {
public:
    static constexpr std::int32_t DeleteMark = 20120526;

    /// Each concrete class closes an open device in its own destructor (CloseQuietly): here
    /// the class's DoClose can no longer be reached.
    virtual ~TnkiToken() = default;
    TnkiToken(const TnkiToken&) = delete;
    TnkiToken& operator=(const TnkiToken&) = delete;

    /// Creates a token of class T; a missing UID is read from the device.
    template <typename T>
    static std::unique_ptr<TnkiToken> Create(const std::string& Name,
                                             const TnkiGetPinEvent& OnGetPin,
                                             const std::string& UID) {
        return Adopt(std::make_unique<T>(Name, UID), Name, OnGetPin);
    }
    /// Completes a token just made under Name: its PIN event, its UID read from the device
    /// when missing, and its identity.
    static std::unique_ptr<TnkiToken> Adopt(std::unique_ptr<TnkiToken> Token,
                                            const std::string& Name,
                                            const TnkiGetPinEvent& OnGetPin) {
        Token->FOnGetPin = OnGetPin;
        if (Token->FUID.empty()) {
            Token->ReadUID();
        }
        Token->FIdentity.Kind = Token->Kind();
        Token->FIdentity.Label = Name;
        Token->FIdentity.Serial = Token->FUID;
        return Token;
    }

    // ---- overridable behaviour ----
    virtual void LoadCells();
    virtual void UpdateReady() { FReady = !FCells.empty(); }
    virtual SecureString RequestPin(std::int32_t TriesLeft, bool UserPin, bool Raw);
    /// User PIN tries the token has left as far as it tells before a check: 0 locked, 1 the
    /// final try, -1 unknown or plenty. The model's own: what the last refusal reported.
    virtual std::int32_t PinTriesLeft() { return FTriesLeft; }
    virtual TTokenCode LastError() const { return FLastError; }
    virtual bool CanReinitialize() { return false; }
    virtual bool HasPuk() { return true; }
    virtual bool ReadCellTable() { return Available(); }
    virtual bool IsCompressed() { return false; }
    /// A new stream with the stored form of Stream (from its start), rewound.
    virtual std::unique_ptr<TMemoryStream> Compress(TStream& Stream) = 0;
    /// A new stream with the block held in Stream (from its current position), rewound.
    virtual std::unique_ptr<TMemoryStream> Decompress(TStream& Stream) = 0;
    virtual SecureString DeriveUserPin(const SecureString& Password) {
        return DerivePinCode(Password);
    }
    virtual SecureString DerivePuk(const SecureString& Password) { return DerivePukCode(Password); }
    virtual bool Available() const { return false; }
    virtual std::uint8_t Kind() const { return 0; }
    virtual void WriteFile(int Index, TStream& Stream);
    virtual void ReadFile(int Index, TStream& Stream);
    /// The customer's sentence for Code (TokenErrorSentence, without a login).
    virtual std::string ErrorText(TTokenCode Code);
    virtual std::string GetManufacturer() = 0;
    virtual std::string GetModel() = 0;
    virtual std::string GetDescription() = 0;
    virtual void Open(const SecureString& Pin, bool Raw);
    virtual void Reinitialize(SecureString& Pin, SecureString& Puk, const std::string& Label,
                              const SecureString& CurrentPuk) = 0;
    virtual SecureString DefaultPin() = 0;
    virtual SecureString DefaultPuk() = 0;
    virtual bool NeedsCurrentPuk() { return false; }
    virtual bool IsInitialized() = 0;

    // ---- fixed operations ----
    void Login();
    /// Raises ExceptionNkiLastTry when a wrong PIN now could lock the token (PinTriesLeft 0
    /// or 1): the program makes no check on its own that could spend the last try.
    void GuardPinTries();
    /// After a PIN change on the open token: a login with the new PIN, which the token must
    /// take. No guard: the change itself proved the old PIN, so the token's count is full.
    void ConfirmPin();
    /// Raises the exception for LastError() unless it is 0: its class and code tell what
    /// failed, its message is the customer's sentence (ErrorText).
    void CheckResult();
    void Close();
    /// Close for destructors and cleanup paths: never throws.
    void CloseQuietly() noexcept;
    bool IsOpen() const { return FHandle != 0; }
    /// On: the next block write may leave its last read-back to ConfirmPin, whose login with the
    /// PIN set meanwhile then looks at the token once for both. Kinds that read back inside
    /// their write ignore it.
    virtual void ProveWriteAtConfirm(bool On) { (void)On; }
    /// The device is open and still logged in with the PIN it took (a session left open while
    /// the customer answered a question may have been dropped by the token meanwhile).
    virtual bool SessionStands() { return IsOpen() && FPinProven; }
    void RefreshUID();
    TnkiFileStruct GetCell(int Index) const;
    void ReadUID();
    void ChangePin(const SecureString& NewPin, const SecureString& OldPin, SecureString& Result,
                   bool Derive);
    void UnblockPin(const SecureString& NewPin, const SecureString& Puk, SecureString& Result,
                    bool Derive);
    SecureString DerivePin(const SecureString& Text, bool UserPin);

    const std::string& Name() const { return FName; }
    const std::string& UID() const { return FUID; }
    /// The token as its listing found it; the name and UID alone for a token made directly.
    const TTokenIdentity& Identity() const { return FIdentity; }
    /// Records what the listing found; Open then refuses a device that is no longer this one.
    virtual void SetIdentity(const TTokenIdentity& Identity) { FIdentity = Identity; }
    bool Ready() const { return FReady; }
    /// The open device took FPin (a login or a PIN change since it was opened).
    bool PinProven() const { return FPinProven; }
    const SecureString& Pin() const { return FPin; }
    std::int32_t TriesLeft() const { return FTriesLeft; }
    const TnkiFileStructArray& Cells() const { return FCells; }

    bool FRaiseOnBadPin = true;
    bool FPinEntryAllowed = true;
    std::int32_t FDeleteMark = 0;
    TnkiGetPinEvent FOnGetPin;

protected:
    TnkiToken(std::string Name, std::string UID) : FName(std::move(Name)), FUID(std::move(UID)) {}

    // Device primitives: true on success; the device's code goes to FLastError; never raise.
    virtual bool DoChangePin(const SecureString& OldPin, const SecureString& NewPin,
                             std::int32_t& TriesLeft) = 0;
    virtual bool DoLogin(const SecureString& Pin, std::int32_t& TriesLeft) = 0;
    virtual bool DoChangePuk(const SecureString& OldPuk, const SecureString& NewPuk) = 0;
    virtual bool DoUnblockPin(const SecureString& Puk, const SecureString& NewPin) = 0;
    virtual bool DoGetUID(std::string& UID) = 0;
    virtual bool DoOpen() = 0;
    /// Subclasses close the device first, then call this to forget the handle.
    virtual bool DoClose() {
        FHandle = 0;
        return true;
    }
    virtual bool DoReadCell(int Index, TStream& Stream) = 0;
    virtual bool DoWriteCell(int Index, TStream& Stream) = 0;
    /// After a write of Stored to cell Index: reads the cell back and compares (a cell of a
    /// fixed size begins with the block); FLastError kNkiReadBackDiffers when it differs.
    /// Kinds that read back inside their write answer true.
    virtual bool DoVerifyCell(int Index, const ByteString& Stored);
    /// A login with Pin that proves the token takes it: by default the device is opened
    /// afresh and logged in.
    virtual bool DoRelogin(const SecureString& Pin);
    /// Cells of this kind keep their size whatever is written (the block is their beginning).
    virtual bool FixedSizeCells() const { return false; }

    /// Runs Body with the device open, opening it first when it is closed (a failed open
    /// raises). Unless KeepOpen, the device is closed afterwards, quietly when Body raised.
    template <typename F>
    void RunOpened(bool KeepOpen, F&& Body) {
        if (!IsOpen() && !DoOpen()) {
            CheckResult();
        }
        try {
            Body();
        } catch (...) {
            if (!KeepOpen) {
                CloseQuietly();
            }
            throw;
        }
        if (!KeepOpen) {
            Close();
        }
    }

    /// Fails unless cell Index exists (a token that is not ready has none).
    const TnkiFileStruct& CheckedCell(int Index) const;

    std::string FName;
    std::string FUID;
    TTokenIdentity FIdentity;
    bool FReady = false;
    std::int32_t FTriesLeft = -1;
    std::uintptr_t FHandle = 0;
    TnkiFileStructArray FCells;
    SecureString FPin;
    TTokenCode FLastError = 0;
    /// The open device took FPin (a login or a PIN change): its try count is full.
    bool FPinProven = false;
};

}  // namespace brelo
