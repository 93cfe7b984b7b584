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

// ---- the key-storage data object ----
//
// One block, one outcome: a value is changed in place where the library allows it and reads
// it back; elsewhere the new block is created under the pending label, read back, the old one
// destroyed and the new one relabelled. A whole pending object is the newest block: a read
// takes it, and the next write finishes the move first (docs/token-write.md).

CK_RV TnkiPKCS::FindObjects(CK_SESSION_HANDLE Session, std::vector<CK_OBJECT_HANDLE>& Objects) {
    Objects.clear();
    std::vector<CK_ATTRIBUTE> tmpl = DataObjectTemplate();
    tmpl.pop_back();  // every label: one search finds the current and the pending objects
    CK_RV rv = FFunctionList->C_FindObjectsInit(Session, tmpl.data(), tmpl.size());
    if (rv != CKR_OK) {
        return rv;
    }
    CK_OBJECT_HANDLE found[16] = {};
    CK_ULONG count = 0;
    do {
        rv = FFunctionList->C_FindObjects(Session, found, 16, &count);
        count = rv == CKR_OK ? std::min<CK_ULONG>(count, 16) : 0;
        Objects.insert(Objects.end(), found, found + count);
    } while (rv == CKR_OK && count == 16 && Objects.size() < 256);
    FFunctionList->C_FindObjectsFinal(Session);
    return rv;
}

CK_RV TnkiPKCS::LocateDataObjects(CK_SESSION_HANDLE Session, TDataObjects& Objects) {
    if (!IsUsable()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    Objects = TDataObjects();
    std::vector<CK_OBJECT_HANDLE> found;
    CK_RV rv = FindObjects(Session, found);
    for (std::size_t i = 0; rv == CKR_OK && i < found.size(); ++i) {
        // The label and the value's size in one call.
        char label[sizeof kPendingLabel] = {};
        CK_ATTRIBUTE attrs[] = {Attribute(CKA_LABEL, label, sizeof label),
                                Attribute(CKA_VALUE, nullptr, 0)};
        rv = FFunctionList->C_GetAttributeValue(Session, found[i], attrs, 2);
        if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL && rv != CKR_ATTRIBUTE_SENSITIVE) {
            break;
        }
        rv = CKR_OK;
        if (attrs[0].ulValueLen > sizeof label) {
            continue;  // a label longer than ours (or none to show): another object's
        }
        const std::string_view text(label, attrs[0].ulValueLen);
        if (text == kLabel) {
            Objects.Current.push_back(found[i]);
        } else if (text == kPendingLabel) {
            Objects.Pending.push_back(found[i]);
        } else {
            continue;
        }
        if (attrs[1].ulValueLen != CK_UNAVAILABLE_INFORMATION) {
            Objects.Sizes[found[i]] = attrs[1].ulValueLen;
        }
    }
    return rv;
}

CK_OBJECT_HANDLE TnkiPKCS::TDataObjects::LastCurrent() const {
    return Current.empty() ? CK_INVALID_HANDLE : Current.back();
}

CK_RV TnkiPKCS::DestroyAll(CK_SESSION_HANDLE Session, const std::vector<CK_OBJECT_HANDLE>& Objects,
                           CK_OBJECT_HANDLE Keep) {
    for (CK_OBJECT_HANDLE object : Objects) {
        if (object == Keep) {
            continue;
        }
        const CK_RV rv = FFunctionList->C_DestroyObject(Session, object);
        if (rv != CKR_OK) {
            return rv;
        }
    }
    return CKR_OK;
}

CK_RV TnkiPKCS::ReadValue(CK_SESSION_HANDLE Session, CK_OBJECT_HANDLE Object, CK_ULONG MaxSize,
                          SecureBytes& Value, std::optional<CK_ULONG> Size) {
    CK_ATTRIBUTE value = Attribute(CKA_VALUE, nullptr, Size.value_or(0));
    CK_RV rv = Size ? CKR_OK : FFunctionList->C_GetAttributeValue(Session, Object, &value, 1);
    if (rv != CKR_OK) {
        return rv;
    }
    if (value.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        return CKR_ATTRIBUTE_SENSITIVE;
    }
    // The size is the token's word: nothing is allocated for more than a block can be.
    if (value.ulValueLen > MaxSize) {
        return CKR_BRELO_OBJECT_TOO_LARGE;
    }
    Value.assign(value.ulValueLen, 0);
    value.pValue = Value.data();
    rv = FFunctionList->C_GetAttributeValue(Session, Object, &value, 1);
    Value.resize(std::min<CK_ULONG>(value.ulValueLen, Value.size()));
    return rv;
}

CK_OBJECT_HANDLE TnkiPKCS::WholePending(CK_SESSION_HANDLE Session, const TDataObjects& Objects,
                                        const TBlockRules& Rules) {
    for (CK_OBJECT_HANDLE pending : Objects.Pending) {
        SecureBytes value;
        if (ReadValue(Session, pending, Rules.MaxSize, value, KnownSize(Objects, pending)) ==
                CKR_OK &&
            (!Rules.IsWhole || Rules.IsWhole(value))) {
            return pending;
        }
    }
    return CK_INVALID_HANDLE;
}

CK_RV TnkiPKCS::ReadBack(CK_SLOT_ID Slot, CK_OBJECT_HANDLE Object, const SecureBytes& Expected) {
    // A second session of this application shares the login; closing it must not log out
    // the first one, so it ends with C_CloseSession alone.
    CK_SESSION_HANDLE second = CK_INVALID_HANDLE;
    CK_RV rv = FFunctionList->C_OpenSession(Slot, CKF_SERIAL_SESSION, nullptr, nullptr, &second);
    if (rv != CKR_OK) {
        return rv;
    }
    // One byte more than expected: a longer value does not fit and is not the block.
    SecureBytes found(Expected.size() + 1, 0);
    CK_ATTRIBUTE value = Attribute(CKA_VALUE, found.data(), found.size());
    rv = FFunctionList->C_GetAttributeValue(second, Object, &value, 1);
    FFunctionList->C_CloseSession(second);
    if (rv == CKR_BUFFER_TOO_SMALL) {
        return CKR_BRELO_READ_BACK_DIFFERS;
    }
    if (rv != CKR_OK) {
        return rv;
    }
    return SameBytes(Expected, found.data(), value.ulValueLen) ? CKR_OK
                                                               : CKR_BRELO_READ_BACK_DIFFERS;
}

CK_RV TnkiPKCS::PromotePending(CK_SESSION_HANDLE Session, CK_OBJECT_HANDLE Pending,
                               const TBlockRules& Rules) {
    CK_ATTRIBUTE label = Attribute(CKA_LABEL, kLabel, sizeof kLabel - 1);
    CK_RV rv = FFunctionList->C_SetAttributeValue(Session, Pending, &label, 1);
    if (!ChangeRefused(rv)) {
        return rv;
    }
    // A library that fixes the label too: a current copy first, then the pending one goes.
    SecureBytes value;
    rv = ReadValue(Session, Pending, Rules.MaxSize, value);
    if (rv != CKR_OK) {
        return rv;
    }
    std::vector<CK_ATTRIBUTE> tmpl = DataObjectTemplate();
    tmpl.push_back(Attribute(CKA_VALUE, value.data(), value.size()));
    CK_OBJECT_HANDLE copy = CK_INVALID_HANDLE;
    rv = FFunctionList->C_CreateObject(Session, tmpl.data(), tmpl.size(), &copy);
    return rv != CKR_OK ? rv : FFunctionList->C_DestroyObject(Session, Pending);
}

CK_RV TnkiPKCS::Converge(CK_SESSION_HANDLE Session, TDataObjects& Objects,
                         const TBlockRules& Rules) {
    if (Objects.Pending.empty() && Objects.Current.size() <= 1) {
        return CKR_OK;
    }
    // A pending block cut short (a token pulled out while it was made) is no block: the
    // current one stays and the cut one goes.
    const CK_OBJECT_HANDLE pending = WholePending(Session, Objects, Rules);
    const CK_OBJECT_HANDLE keep = pending != CK_INVALID_HANDLE ? pending : Objects.LastCurrent();
    CK_RV rv = DestroyAll(Session, Objects.Pending, keep);
    if (rv == CKR_OK) {
        rv = DestroyAll(Session, Objects.Current, keep);
    }
    if (rv == CKR_OK && pending != CK_INVALID_HANDLE) {
        rv = PromotePending(Session, pending, Rules);
    }
    TDataObjects now;
    const CK_RV found = LocateDataObjects(Session, now);
    if (found == CKR_OK) {
        Objects = std::move(now);
    }
    return rv != CKR_OK ? rv : found;
}

CK_RV TnkiPKCS::ReadDataObject(CK_SESSION_HANDLE Session, TStream& Stream, const TBlockRules& Rules,
                               TDataObjects* Found) {
    if (!IsUsable()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    TDataObjects objects;
    CK_RV rv = LocateDataObjects(Session, objects);
    if (rv != CKR_OK) {
        return rv;
    }
    // Reading never changes the token: only a write settles what an earlier one left.
    CK_OBJECT_HANDLE object =
        objects.Pending.empty() ? CK_INVALID_HANDLE : WholePending(Session, objects, Rules);
    if (object == CK_INVALID_HANDLE) {
        object = objects.LastCurrent();
    }
    if (object == CK_INVALID_HANDLE) {
        return CKR_DATA_INVALID;
    }
    SecureBytes buffer;
    rv = ReadValue(Session, object, Rules.MaxSize, buffer, KnownSize(objects, object));
    if (rv != CKR_OK) {
        return rv;
    }
    Stream.SetSize(0);
    Stream.SetPosition(0);
    Stream.WriteBuffer(buffer.data(), static_cast<std::int64_t>(buffer.size()));
    Stream.SetPosition(0);
    if (Found != nullptr) {
        *Found = std::move(objects);
    }
    return CKR_OK;
}

CK_RV TnkiPKCS::WriteDataObject(CK_SESSION_HANDLE Session, CK_SLOT_ID Slot, TStream& Stream,
                                const TBlockRules& Rules, const TDataObjects* Known) {
    if (!IsUsable()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    TDataObjects objects;
    CK_RV rv = Known != nullptr ? CKR_OK : LocateDataObjects(Session, objects);
    if (Known != nullptr) {
        objects = *Known;
    }
    if (rv == CKR_OK && (!objects.Pending.empty() || objects.Current.size() > 1)) {
        // Settled first: a second pending object would leave no way to tell which counts.
        rv = Converge(Session, objects, Rules);
    }
    if (rv != CKR_OK) {
        return rv;
    }
    SecureBytes buffer(static_cast<std::size_t>(Stream.Size()));
    Stream.SetPosition(0);
    Stream.ReadBuffer(buffer.data(), static_cast<std::int64_t>(buffer.size()));
    if (objects.Current.size() == 1 && FInPlaceWrites) {
        CK_ATTRIBUTE value = Attribute(CKA_VALUE, buffer.data(), buffer.size());
        rv = FFunctionList->C_SetAttributeValue(Session, objects.Current.front(), &value, 1);
        if (rv == CKR_OK) {
            rv = ReadBack(Slot, objects.Current.front(), buffer);
        }
        if (rv != CKR_BRELO_READ_BACK_DIFFERS && !ChangeRefused(rv)) {
            return rv;
        }
        // A change refused, or answered as done but read back otherwise: this library's
        // in-place writes are not trusted again, and the move below writes the block.
        FInPlaceWrites = false;
    }
    return ReplaceDataObject(Session, Slot, objects, buffer, Rules);
}

CK_RV TnkiPKCS::ReplaceDataObject(CK_SESSION_HANDLE Session, CK_SLOT_ID Slot,
                                  const TDataObjects& Objects, const SecureBytes& Value,
                                  const TBlockRules& Rules) {
    std::vector<CK_ATTRIBUTE> tmpl =
        DataObjectTemplate(Objects.Current.empty() ? kLabel : kPendingLabel);
    tmpl.push_back(Attribute(CKA_VALUE, Value.data(), Value.size()));
    CK_OBJECT_HANDLE pending = CK_INVALID_HANDLE;
    CK_RV rv = FFunctionList->C_CreateObject(Session, tmpl.data(), tmpl.size(), &pending);
    if (rv != CKR_OK) {
        return rv;
    }
    // Nothing old goes before the new block reads back whole.
    rv = ReadBack(Slot, pending, Value);
    if (rv != CKR_OK) {
        FFunctionList->C_DestroyObject(Session, pending);
        return rv;
    }
    if (Objects.Current.empty()) {
        return CKR_OK;
    }
    rv = DestroyAll(Session, Objects.Current, CK_INVALID_HANDLE);
    if (rv != CKR_OK) {
        // Back to the old block where the token lets us; otherwise the new one stands.
        FFunctionList->C_DestroyObject(Session, pending);
        return rv;
    }
    return PromotePending(Session, pending, Rules);
}

}  // namespace brelo
