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

// ---- listing and finding ----

std::string TnkiPKCS::BytesToStr(const unsigned char* Bytes, int HighIndex, bool AsNumbers) {
    std::string text;
    for (int i = 0; i <= HighIndex; ++i) {
        text += AsNumbers ? std::to_string(Bytes[i]) : std::string(1, static_cast<char>(Bytes[i]));
    }
    return text;
}

bool TnkiPKCS::ManufacturerMatches(const std::string& Text) const {
    const std::string upper = UpperCase(Text);
    return std::any_of(FManufacturers.begin(), FManufacturers.end(), [&](const std::string& f) {
        return upper.find(UpperCase(f)) != std::string::npos;
    });
}

CK_RV TnkiPKCS::PresentSlots(std::vector<CK_SLOT_ID>& Slots, bool RetryEmpty) {
    Slots.clear();
    if (!FInitialised) {
        FInitialised = FFunctionList->C_Initialize(nullptr) == CKR_OK;
    }
    CK_ULONG count = 0;
    CK_RV rv = FFunctionList->C_GetSlotList(CK_TRUE, nullptr, &count);
    if (rv == CKR_OK && count == 0 && RetryEmpty) {
        // Some readers report their tokens only on the second question.
        std::this_thread::sleep_for(std::chrono::milliseconds(51));
        rv = FFunctionList->C_GetSlotList(CK_TRUE, nullptr, &count);
    }
    if (rv != CKR_OK || count == 0) {
        return rv;
    }
    Slots.resize(count);
    rv = FFunctionList->C_GetSlotList(CK_TRUE, Slots.data(), &count);
    Slots.resize(rv == CKR_OK ? count : 0);
    return rv;
}

TnkiPKCS::TSlotScan TnkiPKCS::ScanSlots(bool RetryEmpty) {
    TSlotScan scan;
    if (!IsUsable()) {
        scan.Listed = CKR_CRYPTOKI_NOT_INITIALIZED;
        return scan;
    }
    std::vector<CK_SLOT_ID> slots;
    scan.Listed = PresentSlots(slots, RetryEmpty);
    for (CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info{};
        const CK_RV rv = FFunctionList->C_GetTokenInfo(slot, &info);
        if (rv == CKR_OK) {
            scan.Tokens.push_back({slot, info});
        } else {
            scan.Silent = rv;
        }
    }
    return scan;
}

CK_RV TnkiPKCS::EnumerateTokens(TPKCSDeviceInfoArray& Infos, int Filter,
                                std::vector<CK_SLOT_ID>* Slots) {
    Infos.clear();
    if (Slots != nullptr) {
        Slots->clear();
    }
    const TSlotScan scan = ScanSlots(true);
    for (const auto& [slot, info] : scan.Tokens) {
        const bool initialised = (info.flags & CKF_TOKEN_INITIALIZED) != 0;
        const bool admitted =
            Filter == 0 || (Filter == 1 && initialised) || (Filter == 2 && !initialised);
        if (admitted && ManufacturerMatches(Trim(
                            BytesToStr(info.manufacturerID, sizeof info.manufacturerID - 1)))) {
            Infos.push_back(info);
            if (Slots != nullptr) {
                Slots->push_back(slot);
            }
        }
    }
    return scan.Listed;
}

CK_RV TnkiPKCS::FindSlotBySerial(CK_SLOT_ID& Slot, const std::string& Serial, CK_TOKEN_INFO* Info) {
    const TSlotScan scan = ScanSlots(false);
    const auto found =
        std::find_if(scan.Tokens.begin(), scan.Tokens.end(),
                     [&](const TSlotToken& T) { return SerialText(T.Info) == Serial; });
    if (found == scan.Tokens.end()) {
        // Without a slot found nothing may go on with whatever slot the caller held before.
        return scan.Listed != CKR_OK   ? scan.Listed
               : scan.Silent != CKR_OK ? scan.Silent
                                       : CKR_TOKEN_NOT_PRESENT;
    }
    Slot = found->Slot;
    if (Info != nullptr) {
        *Info = found->Info;
    }
    return CKR_OK;
}

CK_RV TnkiPKCS::FindTokenSlot(const TTokenIdentity& Identity, CK_SLOT_ID& Slot, TSlotMatch& Match,
                              CK_TOKEN_INFO* Info, std::vector<CK_SLOT_ID>* Alike) {
    Match = TSlotMatch::Gone;
    const auto same = [](const std::string& Wanted, const auto& Field) {
        return Wanted.empty() || Trim(BytesToStr(Field, sizeof Field - 1)) == Wanted;
    };
    const auto isIt = [&](const CK_TOKEN_INFO& Token) {
        return (Token.flags & CKF_TOKEN_INITIALIZED) != 0 && SerialText(Token) == Identity.Serial &&
               Trim(BytesToStr(Token.label, sizeof Token.label - 1)) == Trim(Identity.Label) &&
               same(Identity.Model, Token.model) && same(Identity.Maker, Token.manufacturerID);
    };
    // The listed slot still holding the token the listing found alone is the token: one call.
    // Anything else looks at every slot, so that a token moved, gone or alike is told apart.
    if (Identity.Slot && !Identity.AlikeSlot && IsUsable()) {
        CK_TOKEN_INFO info{};
        const auto slot = static_cast<CK_SLOT_ID>(*Identity.Slot);
        if (FFunctionList->C_GetTokenInfo(slot, &info) == CKR_OK && isIt(info)) {
            Slot = slot;
            Match = TSlotMatch::Found;
            if (Info != nullptr) {
                *Info = info;
            }
            return CKR_OK;
        }
    }
    const TSlotScan scan = ScanSlots(false);
    int alike = 0;
    for (const auto& [slot, info] : scan.Tokens) {
        // An uninitialised slot is never the chosen token, whatever serial number it shows.
        if ((info.flags & CKF_TOKEN_INITIALIZED) == 0 || SerialText(info) != Identity.Serial ||
            Trim(BytesToStr(info.label, sizeof info.label - 1)) != Trim(Identity.Label)) {
            continue;
        }
        ++alike;
        if (Alike != nullptr) {
            Alike->push_back(slot);
        }
        const bool listedSlot = !Identity.Slot || *Identity.Slot == slot;
        if (listedSlot && same(Identity.Model, info.model) &&
            same(Identity.Maker, info.manufacturerID)) {
            Slot = slot;
            Match = TSlotMatch::Found;
            if (Info != nullptr) {
                *Info = info;
            }
        }
    }
    if (alike > 1) {
        Match = TSlotMatch::Alike;
    }
    if (Match != TSlotMatch::Gone) {
        return CKR_OK;
    }
    return scan.Listed != CKR_OK ? scan.Listed : scan.Silent;
}

CK_RV TnkiPKCS::OpenSessionOn(TPkcsSession& Session, CK_SLOT_ID Slot) {
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
    const CK_RV rv = FFunctionList->C_OpenSession(Slot, kSessionFlags, nullptr, nullptr, &handle);
    if (rv == CKR_OK) {
        Session = TPkcsSession(FFunctionList, handle);
    }
    return rv;
}

CK_RV TnkiPKCS::OpenSessionBySerial(TPkcsSession& Session, CK_SLOT_ID& Slot,
                                    const std::string& Serial, CK_TOKEN_INFO* Info) {
    const CK_RV rv = FindSlotBySerial(Slot, Serial, Info);
    return rv != CKR_OK ? rv : OpenSessionOn(Session, Slot);
}

CK_RV TnkiPKCS::GetTokenInfoBySlot(CK_SLOT_ID Slot, CK_TOKEN_INFO& Info) {
    if (!IsUsable()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    return FFunctionList->C_GetTokenInfo(Slot, &Info);
}

CK_RV TnkiPKCS::GetTokenInfoBySerial(const std::string& Serial, CK_TOKEN_INFO& Info) {
    CK_SLOT_ID slot = 0;
    return FindSlotBySerial(slot, Serial, &Info);
}

}  // namespace brelo
