#include "token/nkiPKCSAPI.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>
#include <utility>

#include "core/Text.h"
#include "token/nkiPKCSDetail.h"

namespace brelo {

using namespace pkcs_detail;

// ---- logins and PINs ----

CK_RV TnkiPKCS::LoginAs(CK_SESSION_HANDLE Session, CK_USER_TYPE User, const SecureString& Pin) {
    return FFunctionList->C_Login(Session, User, PinPtr(Pin), Pin.size());
}

CK_RV TnkiPKCS::LoginToChange(CK_SESSION_HANDLE Session, CK_USER_TYPE User,
                              const SecureString& Pin) {
    const CK_RV rv = LoginAs(Session, User, Pin);
    if (rv == CKR_USER_ALREADY_LOGGED_IN) {
        return CKR_OK;
    }
    if (rv != CKR_USER_ANOTHER_ALREADY_LOGGED_IN) {
        return rv;
    }
    const CK_RV out = FFunctionList->C_Logout(Session);
    return out != CKR_OK ? out : LoginAs(Session, User, Pin);
}

CK_RV TnkiPKCS::UserLogin(CK_SESSION_HANDLE Session, CK_SLOT_ID Slot, const SecureString& Pin,
                          std::int32_t& TriesLeft, CK_TOKEN_INFO* Info) {
    if (!IsUsable()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    CK_RV rv = LoginAs(Session, CKU_USER, Pin);
    if (rv == CKR_USER_ALREADY_LOGGED_IN && FFunctionList->C_Logout(Session) == CKR_OK) {
        rv = LoginAs(Session, CKU_USER, Pin);
    }
    if (rv != CKR_OK) {
        CK_TOKEN_INFO info{};
        const CK_RV read = FFunctionList->C_GetTokenInfo(Slot, &info);
        TriesLeft = (info.flags & CKF_USER_PIN_FINAL_TRY) != 0 ? 1 : 2;
        if (Info != nullptr && read == CKR_OK) {
            *Info = info;
        }
    }
    return rv;
}

CK_RV TnkiPKCS::Relogin(CK_SESSION_HANDLE Session, const SecureString& Pin) {
    if (!IsUsable()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    const CK_RV rv = FFunctionList->C_Logout(Session);
    return rv != CKR_OK ? rv : LoginAs(Session, CKU_USER, Pin);
}

bool TnkiPKCS::SessionLoggedIn(CK_SESSION_HANDLE Session) {
    CK_SESSION_INFO info{};
    return IsUsable() && FFunctionList->C_GetSessionInfo(Session, &info) == CKR_OK &&
           info.state == CKS_RW_USER_FUNCTIONS;
}

CK_RV TnkiPKCS::SetUserPin(CK_SESSION_HANDLE Session, const SecureString& OldPin,
                           const SecureString& NewPin, bool LoggedIn) {
    if (!IsUsable()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (LoggedIn) {
        return FFunctionList->C_SetPIN(Session, PinPtr(OldPin), OldPin.size(), PinPtr(NewPin),
                                       NewPin.size());
    }
    const CK_RV rv = LoginToChange(Session, CKU_USER, OldPin);
    if (rv != CKR_OK) {
        return rv;
    }
    return FFunctionList->C_SetPIN(Session, PinPtr(OldPin), OldPin.size(), PinPtr(NewPin),
                                   NewPin.size());
}

CK_RV TnkiPKCS::ChangeSOPin(CK_SESSION_HANDLE Session, const SecureString& OldSOPin,
                            const SecureString& NewSOPin) {
    if (!IsUsable()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    const SecureString oldPin = AdminPin(OldSOPin);
    const SecureString newPin = AdminPin(NewSOPin);
    CK_RV rv = LoginToChange(Session, CKU_SO, oldPin);
    if (rv != CKR_OK) {
        return rv;
    }
    rv = FFunctionList->C_SetPIN(Session, PinPtr(oldPin), oldPin.size(), PinPtr(newPin),
                                 newPin.size());
    FFunctionList->C_Logout(Session);
    return rv;
}

CK_RV TnkiPKCS::InitUserPin(CK_SLOT_ID Slot, const SecureString& SOPin,
                            const SecureString& UserPin) {
    return OnSoleSession(Slot, [&](CK_SESSION_HANDLE Session) {
        const CK_RV rv = LoginAs(Session, CKU_SO, AdminPin(SOPin));
        return rv != CKR_OK ? rv
                            : FFunctionList->C_InitPIN(Session, PinPtr(UserPin), UserPin.size());
    });
}

CK_RV TnkiPKCS::ChangeSOPinOnSlot(CK_SLOT_ID Slot, const SecureString& OldSOPin,
                                  const SecureString& NewSOPin) {
    return OnSoleSession(
        Slot, [&](CK_SESSION_HANDLE Session) { return ChangeSOPin(Session, OldSOPin, NewSOPin); });
}

CK_RV TnkiPKCS::SlotWithoutSessions(CK_SLOT_ID& Slot, const std::string& Serial, bool MustClose) {
    const CK_RV rv = FindSlotBySerial(Slot, Serial);
    if (rv != CKR_OK) {
        return rv;
    }
    const CK_RV closed = FFunctionList->C_CloseAllSessions(Slot);
    return MustClose ? closed : CKR_OK;
}

CK_RV TnkiPKCS::OnSoleSession(CK_SLOT_ID Slot,
                              const std::function<CK_RV(CK_SESSION_HANDLE)>& Work) {
    if (!IsUsable()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    FFunctionList->C_CloseAllSessions(Slot);
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
    const CK_RV opened =
        FFunctionList->C_OpenSession(Slot, kSessionFlags, nullptr, nullptr, &handle);
    if (opened != CKR_OK) {
        return opened;
    }
    TPkcsSession session(FFunctionList, handle);
    const CK_RV rv = Work(handle);
    session.Close();
    return rv;
}

CK_RV TnkiPKCS::InitToken(CK_SLOT_ID& Slot, const SecureString& NewSOPin,
                          const SecureString& UserPin, const std::string& Label,
                          const std::string& Serial, const SecureString& CurrentSOPin) {
    CK_RV rv = SlotWithoutSessions(Slot, Serial, true);
    if (rv != CKR_OK) {
        return rv;
    }
    unsigned char label[33] = {};
    const std::string padded = (Label.substr(0, 32) + std::string(32, ' ')).substr(0, 32);
    std::copy(padded.begin(), padded.end(), label);
    const bool differ = !CurrentSOPin.empty() && CurrentSOPin != NewSOPin;
    const SecureString& pin = differ ? CurrentSOPin : NewSOPin;
    const SecureString adminPin = AdminPin(pin);
    rv = FFunctionList->C_InitToken(Slot, PinPtr(adminPin), adminPin.size(), label);
    if (rv != CKR_OK) {
        return rv;
    }
    rv = InitUserPin(Slot, pin, UserPin);
    if (rv != CKR_OK || !differ) {
        return rv;
    }
    return ChangeSOPinOnSlot(Slot, CurrentSOPin, NewSOPin);
}

CK_RV TnkiPKCS::ResetUserPin(CK_SLOT_ID& Slot, const std::string& Serial, const SecureString& SOPin,
                             const SecureString& UserPin, const SecureString& NewSOPin) {
    CK_RV rv = SlotWithoutSessions(Slot, Serial, false);
    if (rv != CKR_OK) {
        return rv;
    }
    rv = InitUserPin(Slot, SOPin, UserPin);
    // No new administrator PIN keeps the current one: a library refuses an empty PIN, and the
    // user PIN would stay reset under a reported failure.
    if (rv != CKR_OK || SOPin.empty() || NewSOPin.empty()) {
        return rv;
    }
    return ChangeSOPinOnSlot(Slot, SOPin, NewSOPin);
}

}  // namespace brelo
