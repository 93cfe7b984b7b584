#include "token/nkiPKCSAPI.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string_view>
#include <utility>

#include "core/Crypto.h"
#include "core/Text.h"
#include "token/TokenJournal.h"
#include "token/nkiPKCSDetail.h"

namespace brelo {

using namespace pkcs_detail;

namespace {

/// The largest value a read takes with the object's label, in the same call.
constexpr CK_ULONG kValueWithLabel = CK_ULONG{256} * 1024;

}  // namespace

// ---- the key-storage data object ----
//
// One block, one outcome: a value is changed in place where the library allows it; elsewhere
// the new block is created under the pending label, the old one destroyed and the new one
// relabelled; on a token without room for two blocks the old one waits in the journal while it
// is replaced. Nothing old goes, and no caller moves the PIN, before the new block has been
// read back through a fresh instance of the library (docs/token-write.md).

namespace {

constexpr std::size_t kLabelDigestBytes = 16;

std::string_view View(const SecureBytes& Bytes) {
    return {reinterpret_cast<const char*>(Bytes.data()), Bytes.size()};
}

}  // namespace

std::string TnkiPKCS::PendingLabel(const SecureBytes& Value) {
    return std::string(kPendingLabel) + ":" +
           HexLower(Sha256(View(Value)).substr(0, kLabelDigestBytes));
}

bool TnkiPKCS::PendingCounts(const std::string& Label, const SecureBytes& Value) {
    return Label == PendingLabel(Value);
}

CK_RV TnkiPKCS::FindObjects(CK_SESSION_HANDLE Session, std::vector<CK_OBJECT_HANDLE>& Objects,
                            bool CurrentOnly) {
    Objects.clear();
    std::vector<CK_ATTRIBUTE> tmpl = DataObjectTemplate();
    if (!CurrentOnly) {
        tmpl.pop_back();  // every label: one search finds the current and the pending objects
    }
    CK_RV rv = FFunctionList->C_FindObjectsInit(Session, tmpl.data(), tmpl.size());
    if (rv != CKR_OK) {
        return rv;
    }
    std::set<CK_OBJECT_HANDLE> seen;
    CK_OBJECT_HANDLE found[16] = {};
    for (;;) {
        CK_ULONG count = 0;
        rv = FFunctionList->C_FindObjects(Session, found, 16, &count);
        if (rv != CKR_OK) {
            break;
        }
        count = std::min<CK_ULONG>(count, 16);
        bool fresh = false;
        for (CK_ULONG i = 0; i < count; ++i) {
            if (seen.insert(found[i]).second) {
                Objects.push_back(found[i]);
                fresh = true;
            }
        }
        // Each handle once; a batch with nothing new ends the find, whatever the library says.
        if (count < 16 || !fresh || Objects.size() >= 256) {
            break;
        }
    }
    FFunctionList->C_FindObjectsFinal(Session);
    return rv;
}

CK_RV TnkiPKCS::LocateDataObjects(CK_SESSION_HANDLE Session, TDataObjects& Objects,
                                  CK_ULONG ValueRoom) {
    if (!IsUsable()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    Objects = TDataObjects();
    std::vector<CK_OBJECT_HANDLE> found;
    CK_RV rv = FindObjects(Session, found);
    const std::size_t pendingLength = std::char_traits<char>::length(kPendingLabel);
    for (std::size_t i = 0; rv == CKR_OK && i < found.size(); ++i) {
        // The label and the value's size (or the value itself) in one call.
        char label[64] = {};
        SecureBytes value(ValueRoom, 0);
        CK_ATTRIBUTE attrs[] = {
            Attribute(CKA_LABEL, label, sizeof label),
            Attribute(CKA_VALUE, ValueRoom > 0 ? value.data() : nullptr, ValueRoom)};
        rv = FFunctionList->C_GetAttributeValue(Session, found[i], attrs, 2);
        if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL && rv != CKR_ATTRIBUTE_SENSITIVE) {
            break;
        }
        rv = CKR_OK;
        if (attrs[0].ulValueLen > sizeof label) {
            continue;  // a label longer than ours (or none to show): another object's
        }
        const std::string text(label, attrs[0].ulValueLen);
        if (text == kLabel) {
            Objects.Current.push_back(found[i]);
        } else if (text.compare(0, pendingLength, kPendingLabel) == 0 &&
                   (text.size() == pendingLength || text[pendingLength] == ':')) {
            Objects.Pending.push_back(found[i]);
            Objects.Labels[found[i]] = text;
        } else {
            continue;
        }
        // A value that did not fit is unavailable here: its size is asked for when it is read.
        if (attrs[1].ulValueLen != CK_UNAVAILABLE_INFORMATION) {
            Objects.Sizes[found[i]] = attrs[1].ulValueLen;
            if (ValueRoom > 0 && attrs[1].ulValueLen <= ValueRoom) {
                value.resize(attrs[1].ulValueLen);
                Objects.Values[found[i]] = std::move(value);
            }
        }
    }
    return rv;
}

CK_OBJECT_HANDLE TnkiPKCS::TDataObjects::LastCurrent() const {
    return Current.empty() ? CK_INVALID_HANDLE : Current.back();
}

CK_RV TnkiPKCS::DestroyEach(CK_SESSION_HANDLE Session,
                            const std::vector<CK_OBJECT_HANDLE>& Objects) {
    for (CK_OBJECT_HANDLE object : Objects) {
        const CK_RV rv = FFunctionList->C_DestroyObject(Session, object);
        if (rv == CKR_OK) {
            continue;
        }
        // A card that answers late may have carried the destroy out: what is there decides.
        TDataObjects now;
        if (LocateDataObjects(Session, now) != CKR_OK ||
            std::count(now.Current.begin(), now.Current.end(), object) != 0 ||
            std::count(now.Pending.begin(), now.Pending.end(), object) != 0) {
            return rv;
        }
    }
    return CKR_OK;
}

CK_RV TnkiPKCS::ValueOf(CK_SESSION_HANDLE Session, const TDataObjects& Objects,
                        CK_OBJECT_HANDLE Object, CK_ULONG MaxSize, SecureBytes& Value) {
    const auto read = Objects.Values.find(Object);
    if (read == Objects.Values.end()) {
        return ReadValue(Session, Object, MaxSize, Value, KnownSize(Objects, Object));
    }
    if (read->second.size() > MaxSize) {
        return CKR_BRELO_OBJECT_TOO_LARGE;
    }
    Value = read->second;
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

CK_OBJECT_HANDLE TnkiPKCS::CountingPending(CK_SESSION_HANDLE Session, const TDataObjects& Objects,
                                           const TBlockRules& Rules) {
    for (CK_OBJECT_HANDLE pending : Objects.Pending) {
        const auto label = Objects.Labels.find(pending);
        const bool bare = label == Objects.Labels.end() || label->second == kPendingLabel;
        // A pending object of an earlier version carries no digest: it is taken only when it is
        // all there is, and parses.
        if (bare && !Objects.Current.empty()) {
            continue;
        }
        SecureBytes value;
        if (ValueOf(Session, Objects, pending, Rules.MaxSize, value) != CKR_OK) {
            continue;
        }
        const bool counts =
            bare ? !Rules.IsWhole || Rules.IsWhole(value) : PendingCounts(label->second, value);
        if (counts) {
            return pending;
        }
    }
    return CK_INVALID_HANDLE;
}

CK_RV TnkiPKCS::Fresh(TWriteAccess& Access, TDataObjects& Objects) {
    const CK_RV rv = Restart(Access);
    return rv != CKR_OK ? rv : LocateDataObjects(Access.Session.Handle(), Objects);
}

CK_RV TnkiPKCS::Restart(TWriteAccess& Access) {
    // The writer's instance may answer from its own memory; a new one reads the token. Every
    // session of the library ends with the old instance.
    Access.Session.Forget();
    FFunctionList->C_Finalize(nullptr);
    // A library that does not start again stays usable as an object: every call then answers
    // with the library's own refusal, which the caller reports, and the next listing tries
    // C_Initialize again.
    CK_RV rv = FFunctionList->C_Initialize(nullptr);
    FInitialised = rv == CKR_OK;
    if (rv != CKR_OK) {
        return rv;
    }
    CK_TOKEN_INFO info{};
    rv = FFunctionList->C_GetTokenInfo(Access.Slot, &info);
    if (rv != CKR_OK) {
        return rv;
    }
    // The slot must still hold the token the write began on: no PIN goes to another one.
    if ((info.flags & CKF_TOKEN_INITIALIZED) == 0 ||
        std::memcmp(info.serialNumber, Access.Info.serialNumber, sizeof info.serialNumber) != 0 ||
        std::memcmp(info.label, Access.Info.label, sizeof info.label) != 0) {
        return CKR_TOKEN_NOT_PRESENT;
    }
    rv = OpenSessionOn(Access.Session, Access.Slot);
    if (rv != CKR_OK) {
        return rv;
    }
    rv = FFunctionList->C_Login(Access.Session.Handle(), CKU_USER, PinPtr(Access.Pin),
                                Access.Pin.size());
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
        return rv;
    }
    // A right PIN resets the PIN flags.
    info.flags &= ~(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
    Access.Info = info;
    return CKR_OK;
}

CK_RV TnkiPKCS::ReadBack(TWriteAccess& Access, bool Pending, const SecureBytes& Expected,
                         TDataObjects& Objects, CK_OBJECT_HANDLE& Object) {
    Object = CK_INVALID_HANDLE;
    if (!Pending) {
        return ReadBackCurrent(Access, Expected, Objects, Object);
    }
    const CK_RV rv = Fresh(Access, Objects);
    if (rv != CKR_OK) {
        return rv;
    }
    const std::string label = PendingLabel(Expected);
    for (CK_OBJECT_HANDLE pending : Objects.Pending) {
        if (Objects.Labels[pending] == label) {
            Object = pending;
        }
    }
    return Object == CK_INVALID_HANDLE ? CKR_BRELO_READ_BACK_DIFFERS
                                       : ValueIs(Access.Session.Handle(), Object, Expected);
}

CK_RV TnkiPKCS::ValueIs(CK_SESSION_HANDLE Session, CK_OBJECT_HANDLE Object,
                        const SecureBytes& Expected) {
    // One byte more than expected: a longer value does not fit and is not the block.
    SecureBytes found(Expected.size() + 1, 0);
    CK_ATTRIBUTE value = Attribute(CKA_VALUE, found.data(), found.size());
    const CK_RV rv = FFunctionList->C_GetAttributeValue(Session, Object, &value, 1);
    if (rv == CKR_BUFFER_TOO_SMALL) {
        return CKR_BRELO_READ_BACK_DIFFERS;
    }
    if (rv != CKR_OK) {
        return rv;
    }
    return SameBytes(Expected, found.data(), value.ulValueLen) ? CKR_OK
                                                               : CKR_BRELO_READ_BACK_DIFFERS;
}

// The current block alone is searched for (no label read per object); what else is on the token
// is located only when the block did not read back, for the caller to settle.
CK_RV TnkiPKCS::ReadBackCurrent(TWriteAccess& Access, const SecureBytes& Expected,
                                TDataObjects& Objects, CK_OBJECT_HANDLE& Object) {
    Objects = TDataObjects();
    CK_RV rv = Restart(Access);
    if (rv != CKR_OK) {
        return rv;
    }
    std::vector<CK_OBJECT_HANDLE> found;
    rv = FindObjects(Access.Session.Handle(), found, true);
    if (rv != CKR_OK) {
        return rv;
    }
    rv = CKR_BRELO_READ_BACK_DIFFERS;
    if (!found.empty()) {
        Object = found.back();  // of several, the one found last counts, as a read takes it
        rv = ValueIs(Access.Session.Handle(), Object, Expected);
    }
    if (rv == CKR_OK) {
        Objects.Current = std::move(found);
    } else if (rv == CKR_BRELO_READ_BACK_DIFFERS &&
               LocateDataObjects(Access.Session.Handle(), Objects) != CKR_OK) {
        Objects = TDataObjects();
    }
    return rv;
}

CK_RV TnkiPKCS::CreateCurrent(TWriteAccess& Access, const SecureBytes& Value) {
    std::vector<CK_ATTRIBUTE> tmpl = DataObjectTemplate();
    tmpl.push_back(Attribute(CKA_VALUE, Value.data(), Value.size()));
    CK_OBJECT_HANDLE made = CK_INVALID_HANDLE;
    CK_RV rv =
        FFunctionList->C_CreateObject(Access.Session.Handle(), tmpl.data(), tmpl.size(), &made);
    TDataObjects now;
    if (rv == CKR_OK) {
        rv = ReadBack(Access, false, Value, now, made);
        if (rv == CKR_OK) {
            return CKR_OK;
        }
    }
    // Whatever a failed creation left (a part of an object) is no block.
    if (Access.Session.IsOpen() && LocateDataObjects(Access.Session.Handle(), now) == CKR_OK) {
        DestroyEach(Access.Session.Handle(), now.Current);
    }
    return rv;
}

CK_RV TnkiPKCS::CreateAlone(TWriteAccess& Access, const SecureBytes& Value,
                            const SecureBytes* Back) {
    const CK_RV rv = CreateCurrent(Access, Value);
    if (rv == CKR_OK || Back == nullptr) {
        if (rv == CKR_OK && Access.Journal != nullptr) {
            Access.Journal->Remove();
        }
        return rv;
    }
    // The block the token held goes back; the journal keeps it until the token has it.
    if (CreateCurrent(Access, *Back) != CKR_OK) {
        return CKR_BRELO_BLOCK_IN_JOURNAL;
    }
    if (Access.Journal != nullptr) {
        Access.Journal->Remove();
    }
    // The sentence says which block the token holds now.
    return rv == CKR_DEVICE_MEMORY ? CKR_BRELO_TOKEN_FULL : CKR_BRELO_OLD_BLOCK_BACK;
}

CK_OBJECT_HANDLE TnkiPKCS::PendingHolding(CK_SESSION_HANDLE Session, TDataObjects& Objects,
                                          const SecureBytes& Value) {
    const std::string label = PendingLabel(Value);
    for (CK_OBJECT_HANDLE pending : Objects.Pending) {
        if (Objects.Labels[pending] == label) {
            return pending;
        }
        SecureBytes held;
        if (Objects.Labels[pending] == kPendingLabel &&
            ValueOf(Session, Objects, pending, Value.size(), held) == CKR_OK && held == Value) {
            return pending;
        }
    }
    return CK_INVALID_HANDLE;
}

CK_RV TnkiPKCS::PromotePending(TWriteAccess& Access, CK_OBJECT_HANDLE Pending,
                               const SecureBytes& Value) {
    if (FRelabels) {
        CK_ATTRIBUTE label = Attribute(CKA_LABEL, kLabel, sizeof kLabel - 1);
        const CK_RV rv =
            FFunctionList->C_SetAttributeValue(Access.Session.Handle(), Pending, &label, 1);
        if (rv == CKR_OK) {
            if (Access.DeferLabelProof) {
                Access.LabelProofOwed = true;
                return CKR_OK;
            }
            return ProveRelabel(Access, Value);
        }
        if (!ChangeRefused(rv)) {
            return rv;  // the pending block counts; the next write finishes the move
        }
        FRelabels = false;
    }
    return CopyOverPending(Access, Value);
}

CK_RV TnkiPKCS::ProveRelabel(TWriteAccess& Access, const SecureBytes& Value) {
    Access.LabelProofOwed = false;
    TDataObjects now;
    CK_OBJECT_HANDLE current = CK_INVALID_HANDLE;
    const CK_RV rv = ReadBack(Access, false, Value, now, current);
    if (rv != CKR_BRELO_READ_BACK_DIFFERS) {
        return rv;
    }
    // Answered as done and not kept: the pending object stands, under a new handle.
    if (PendingHolding(Access.Session.Handle(), now, Value) == CK_INVALID_HANDLE) {
        return rv;
    }
    FRelabels = false;
    return CopyOverPending(Access, Value);
}

CK_RV TnkiPKCS::CopyOverPending(TWriteAccess& Access, const SecureBytes& Value) {
    TDataObjects now;
    // A library that fixes labels: a current copy first, then the pending one goes.
    CK_RV rv = CreateCurrent(Access, Value);
    if (rv == CKR_OK) {
        // A pending copy that stays holds the same block: the next write settles it.
        if (LocateDataObjects(Access.Session.Handle(), now) == CKR_OK) {
            const CK_OBJECT_HANDLE left = PendingHolding(Access.Session.Handle(), now, Value);
            if (left != CK_INVALID_HANDLE) {
                DestroyEach(Access.Session.Handle(), {left});
            }
        }
        return CKR_OK;
    }
    if (rv != CKR_DEVICE_MEMORY || Access.Journal == nullptr || !Access.Session.IsOpen() ||
        LocateDataObjects(Access.Session.Handle(), now) != CKR_OK) {
        return rv;
    }
    const CK_OBJECT_HANDLE pending = PendingHolding(Access.Session.Handle(), now, Value);
    if (pending == CK_INVALID_HANDLE) {
        return rv;
    }
    // No room for a copy: the block waits in the journal while the pending object makes way.
    if (!Access.Journal->Keep(Value)) {
        return CKR_BRELO_JOURNAL_FAILED;
    }
    rv = DestroyEach(Access.Session.Handle(), {pending});
    if (rv != CKR_OK) {
        Access.Journal->Remove();
        return rv;
    }
    return CreateAlone(Access, Value, &Value);
}

CK_RV TnkiPKCS::Settle(TWriteAccess& Access, TDataObjects& Objects, const TBlockRules& Rules) {
    const CK_SESSION_HANDLE session = Access.Session.Handle();
    std::optional<SecureBytes> kept;
    if (Access.Journal != nullptr) {
        kept = Access.Journal->Kept();
    }
    if (Objects.Pending.empty() && Objects.Current.size() <= 1 && !kept) {
        return CKR_OK;
    }
    const CK_OBJECT_HANDLE pending =
        Objects.Pending.empty() ? CK_INVALID_HANDLE : CountingPending(session, Objects, Rules);
    if (kept) {
        bool whole = pending != CK_INVALID_HANDLE;
        if (!whole && !Objects.Current.empty()) {
            SecureBytes value;
            const CK_OBJECT_HANDLE current = Objects.LastCurrent();
            whole = ValueOf(session, Objects, current, Rules.MaxSize, value) == CKR_OK &&
                    (!Rules.IsWhole || Rules.IsWhole(value));
        }
        if (!whole) {
            // A replace stopped between the destroy and the create: the kept block goes back.
            CK_RV rv = DestroyEach(session, Objects.Current);
            if (rv == CKR_OK) {
                rv = DestroyEach(session, Objects.Pending);
            }
            if (rv == CKR_OK) {
                rv = CreateAlone(Access, *kept, nullptr);
            }
            if (rv != CKR_OK) {
                return CKR_BRELO_BLOCK_IN_JOURNAL;
            }
            return LocateDataObjects(Access.Session.Handle(), Objects);
        }
        Access.Journal->Remove();  // the token holds a whole block again
        if (Objects.Pending.empty() && Objects.Current.size() <= 1) {
            return CKR_OK;
        }
    }
    const CK_OBJECT_HANDLE keep = pending != CK_INVALID_HANDLE ? pending : Objects.LastCurrent();
    std::vector<CK_OBJECT_HANDLE> others;
    for (const auto* list : {&Objects.Pending, &Objects.Current}) {
        std::copy_if(list->begin(), list->end(), std::back_inserter(others),
                     [keep](CK_OBJECT_HANDLE object) { return object != keep; });
    }
    CK_RV rv = DestroyEach(session, others);
    if (rv == CKR_OK && pending != CK_INVALID_HANDLE) {
        SecureBytes value;
        rv = ValueOf(session, Objects, pending, Rules.MaxSize, value);
        if (rv == CKR_OK) {
            rv = PromotePending(Access, pending, value);
        }
    }
    TDataObjects now;
    const CK_RV found = Access.Session.IsOpen() ? LocateDataObjects(Access.Session.Handle(), now)
                                                : CKR_SESSION_HANDLE_INVALID;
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
    // The values come with the labels: a token whose memory is 32 to 72 KB holds no block
    // larger than kValueWithLabel, and a larger one is read as before.
    TDataObjects objects;
    CK_RV rv =
        LocateDataObjects(Session, objects, std::min<CK_ULONG>(Rules.MaxSize, kValueWithLabel));
    if (rv != CKR_OK) {
        return rv;
    }
    // Reading never changes the token: only a write settles what an earlier one left.
    CK_OBJECT_HANDLE object =
        objects.Pending.empty() ? CK_INVALID_HANDLE : CountingPending(Session, objects, Rules);
    if (object == CK_INVALID_HANDLE) {
        object = objects.LastCurrent();
    }
    if (Found != nullptr) {
        *Found = objects;
    }
    if (object == CK_INVALID_HANDLE) {
        return CKR_BRELO_NO_BLOCK;
    }
    SecureBytes buffer;
    rv = ValueOf(Session, objects, object, Rules.MaxSize, buffer);
    if (rv != CKR_OK) {
        return rv;
    }
    Stream.SetSize(0);
    Stream.SetPosition(0);
    Stream.WriteBuffer(buffer.data(), static_cast<std::int64_t>(buffer.size()));
    Stream.SetPosition(0);
    return CKR_OK;
}

CK_RV TnkiPKCS::WriteDataObject(TWriteAccess& Access, TStream& Stream, const TBlockRules& Rules,
                                const TDataObjects* Known) {
    if (!IsUsable()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    TDataObjects objects;
    CK_RV rv = Known != nullptr ? CKR_OK : LocateDataObjects(Access.Session.Handle(), objects);
    if (Known != nullptr) {
        objects = *Known;
    }
    if (rv == CKR_OK) {
        // Settled first: a second pending object would leave no way to tell which counts.
        rv = Settle(Access, objects, Rules);
    }
    if (rv != CKR_OK) {
        return rv;
    }
    SecureBytes buffer(static_cast<std::size_t>(Stream.Size()));
    Stream.SetPosition(0);
    Stream.ReadBuffer(buffer.data(), static_cast<std::int64_t>(buffer.size()));
    if (objects.Current.size() == 1 && FInPlaceWrites) {
        CK_ATTRIBUTE value = Attribute(CKA_VALUE, buffer.data(), buffer.size());
        rv = FFunctionList->C_SetAttributeValue(Access.Session.Handle(), objects.Current.front(),
                                                &value, 1);
        if (rv == CKR_OK) {
            TDataObjects now;
            CK_OBJECT_HANDLE written = CK_INVALID_HANDLE;
            rv = ReadBack(Access, false, buffer, now, written);
            if (rv == CKR_BRELO_READ_BACK_DIFFERS) {
                objects = std::move(now);
            }
        }
        if (rv != CKR_BRELO_READ_BACK_DIFFERS && !ChangeRefused(rv) && rv != CKR_DEVICE_MEMORY) {
            return rv;
        }
        // A change refused, or answered as done but read back otherwise: this library's
        // in-place writes are not trusted again, and the move below writes the block. A token
        // without room for the larger value goes the move's way this once.
        FInPlaceWrites = FInPlaceWrites && rv == CKR_DEVICE_MEMORY;
    }
    return ReplaceDataObject(Access, objects, buffer, Rules);
}

CK_RV TnkiPKCS::ReplaceDataObject(TWriteAccess& Access, const TDataObjects& Objects,
                                  const SecureBytes& Value, const TBlockRules& Rules) {
    if (Objects.Current.empty()) {
        return CreateAlone(Access, Value, nullptr);
    }
    // Free memory as the token reports it (0 and "unavailable" tell nothing): a token that
    // cannot hold the pending copy is not asked to make one.
    const CK_ULONG free = Access.Info.ulFreePrivateMemory;
    const bool room = free == CK_UNAVAILABLE_INFORMATION || free == 0 || free >= Value.size();
    TDataObjects now = Objects;
    if (room) {
        const std::string pendingLabel = PendingLabel(Value);
        std::vector<CK_ATTRIBUTE> tmpl = DataObjectTemplate(pendingLabel.c_str());
        tmpl.push_back(Attribute(CKA_VALUE, Value.data(), Value.size()));
        CK_OBJECT_HANDLE pending = CK_INVALID_HANDLE;
        CK_RV rv = FFunctionList->C_CreateObject(Access.Session.Handle(), tmpl.data(), tmpl.size(),
                                                 &pending);
        if (rv == CKR_OK) {
            // Nothing old goes before the new block reads back whole.
            rv = ReadBack(Access, true, Value, now, pending);
            if (rv != CKR_OK) {
                if (pending != CK_INVALID_HANDLE && Access.Session.IsOpen()) {
                    DestroyEach(Access.Session.Handle(), {pending});
                }
                return rv;
            }
            rv = DestroyEach(Access.Session.Handle(), now.Current);
            if (rv != CKR_OK) {
                // The old block is still there: back to it alone where the token lets us;
                // otherwise the new one, whole, counts.
                DestroyEach(Access.Session.Handle(), {pending});
                return rv;
            }
            return PromotePending(Access, pending, Value);
        }
        // A creation answered as failed may have left its object, or part of it.
        const CK_RV found = LocateDataObjects(Access.Session.Handle(), now);
        if (found == CKR_OK) {
            std::vector<CK_OBJECT_HANDLE> ours;
            for (CK_OBJECT_HANDLE object : now.Pending) {
                if (now.Labels[object] == pendingLabel) {
                    ours.push_back(object);
                }
            }
            DestroyEach(Access.Session.Handle(), ours);
            LocateDataObjects(Access.Session.Handle(), now);
        }
        if (rv != CKR_DEVICE_MEMORY || found != CKR_OK) {
            return rv;
        }
    }
    return ReplaceThroughJournal(Access, now, Value, Rules);
}

CK_RV TnkiPKCS::ReplaceThroughJournal(TWriteAccess& Access, const TDataObjects& Objects,
                                      const SecureBytes& Value, const TBlockRules& Rules) {
    if (Access.Journal == nullptr || Objects.Current.size() != 1 || !Objects.Pending.empty()) {
        return CKR_BRELO_TOKEN_FULL;
    }
    const CK_OBJECT_HANDLE old = Objects.Current.front();
    SecureBytes previous;
    CK_RV rv = ValueOf(Access.Session.Handle(), Objects, old, Rules.MaxSize, previous);
    if (rv != CKR_OK) {
        return rv;
    }
    // Kept and synced on the workstation before the token lets it go.
    if (!Access.Journal->Keep(previous)) {
        return CKR_BRELO_JOURNAL_FAILED;
    }
    rv = DestroyEach(Access.Session.Handle(), {old});
    if (rv != CKR_OK) {
        Access.Journal->Remove();
        return rv;
    }
    return CreateAlone(Access, Value, &previous);
}

}  // namespace brelo
