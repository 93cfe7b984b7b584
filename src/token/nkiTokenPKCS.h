#pragma once
// Key-storage tokens reached through a vendor's PKCS#11 library: the device is the token
// with the recorded serial number, opening it opens a read-write session, the single memory
// cell is the key-storage data object.

#include <p11-kit/pkcs11.h>

#include <optional>

#include "token/BreloUsbToken.h"
#include "token/TokenJournal.h"
#include "token/nkiPKCSAPI.h"
#include "token/nkiPKCSMakers.h"

namespace brelo {

/// A token of a maker's row (nkiPKCSMakers.h); the row's traits decide where makers differ.
class TnkiTokenPKCS : public TBreloUsbToken {
public:
    TnkiTokenPKCS(const std::string& Name, const std::string& UID, const TPKCSMaker& Maker);
    ~TnkiTokenPKCS() override;

    bool Available() const override;
    std::uint8_t Kind() const override { return FMaker.Kind; }
    bool CanReinitialize() override;
    bool HasPuk() override { return FMaker.HasPuk; }
    bool NeedsCurrentPuk() override;
    bool IsCompressed() override { return FMaker.IsCompressed; }
    SecureString DefaultPuk() override;
    bool ReadCellTable() override;
    /// From the token's flags, read afresh (CKF_USER_PIN_LOCKED, CKF_USER_PIN_FINAL_TRY).
    std::int32_t PinTriesLeft() override;
    std::string GetManufacturer() override;
    std::string GetModel() override;
    std::string GetDescription() override;
    bool IsInitialized() override;
    void Reinitialize(SecureString& Pin, SecureString& Puk, const std::string& Label,
                      const SecureString& CurrentPuk) override;

    /// The token's information: while open, as read when it was opened or after the last
    /// refused PIN (nothing else changes it meanwhile); else from the slot the listing gave, or
    /// found by serial number.
    virtual CK_TOKEN_INFO ReadTokenInfo();
    /// The limits and the wholeness test of this kind's stored block.
    TBlockRules BlockRules();
    /// Also takes the slot the listing found the token in.
    void SetIdentity(const TTokenIdentity& Identity) override;
    /// The vendor's library object (created on first use, kept for the run).
    TnkiPKCS* Library() const { return FLibrary; }
    CK_SLOT_ID Slot() const { return FSlot; }
    /// Writes Size zero bytes to cell 0, sized from the token's memory counters.
    void ZeroFillCell();
    static std::int32_t ZeroFillSize(const CK_TOKEN_INFO& Info);
    /// Reports every token of Library's makers that Filter admits to AddProc as Class.
    static void EnumerateDevicesOf(TnkiPKCS* Library, int Filter, const TnkiAddTokenProc& AddProc,
                                   const TnkiTokenClass& Class);

protected:
    bool DoChangePin(const SecureString& OldPin, const SecureString& NewPin,
                     std::int32_t& TriesLeft) override;
    bool DoLogin(const SecureString& Pin, std::int32_t& TriesLeft) override;
    bool DoChangePuk(const SecureString& OldPuk, const SecureString& NewPuk) override;
    /// Makers that unblock by re-initialisation: the token re-initialised with the PUK as
    /// current and new administrator PIN.
    bool DoUnblockPin(const SecureString& Puk, const SecureString& NewPin) override;
    bool DoGetUID(std::string& UID) override;
    /// Opens the token the identity names and no other: raises ExceptionNkiTokenChanged when
    /// it is gone or can no longer be told from another token.
    bool DoOpen() override;
    bool DoClose() override;
    bool DoReadCell(int Index, TStream& Stream) override;
    bool DoWriteCell(int Index, TStream& Stream) override;
    /// The write has read the block back in a second session already.
    bool DoVerifyCell(int, const ByteString&) override { return true; }
    bool DoRelogin(const SecureString& Pin) override;
    bool SessionStands() override;
    void ProveWriteAtConfirm(bool On) override { FProveAtConfirm = On; }
    SecureString DefaultPin() override { return SecureString("50739261"); }
    /// This token's journal (by the serial number and label it was opened with).
    TTokenJournal Journal();
    /// Writes the block through the library, with this token's journal, in the open session.
    CK_RV WriteBlock(TStream& Stream, const TnkiPKCS::TDataObjects* Known);
    /// C_GetTokenInfo of the token's slot (by serial number when the slot is not known yet).
    CK_RV TokenInfoNow(CK_TOKEN_INFO& Info);

    void ReinitializeToken(const std::string& Label, SecureString& Pin,
                           const SecureString& CurrentPuk, SecureString& NewPuk);
    bool Succeeded(CK_RV Rv) {
        FLastError = Rv;
        return Rv == CKR_OK;
    }

    const TPKCSMaker& FMaker;
    TnkiPKCS* FLibrary;
    CK_SLOT_ID FSlot = 0;
    TPkcsSession FSession;
    /// While open: the token's information (PIN flags kept up to date by every PIN check).
    std::optional<CK_TOKEN_INFO> FInfo;
    /// While open: the key-storage objects the last read located, for the write after it.
    bool FProveAtConfirm = false;
    /// The block whose relabel waits to be read back by ConfirmPin.
    std::optional<SecureBytes> FOwedProof;
    std::optional<TnkiPKCS::TDataObjects> FObjects;

private:
    /// A PIN check the token answered: a right PIN clears the PIN flags (PKCS#11 resets them
    /// on success); a wrong one leaves what was read after it, or nothing known.
    void PinChecked(bool Right, const std::optional<CK_TOKEN_INFO>& After);
};

/// Stores its cell compressed, keeps no entries 10 to 15 and re-initialises by PIN change.
class TnkiTokenRSA : public TnkiTokenPKCS {
public:
    using TnkiTokenPKCS::TnkiTokenPKCS;
    SecureString RequestPin(std::int32_t TriesLeft, bool UserPin, bool Raw) override;
    void WriteFile(int Index, TStream& Stream) override;
    void Reinitialize(SecureString& Pin, SecureString& Puk, const std::string& Label,
                      const SecureString& CurrentPuk) override;
};

}  // namespace brelo
