#include "StoreFaults.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "PersonalityConfig.h"

namespace brelo::p11personality {
namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

struct StoreState {
    std::mutex lock;
    // Changes this instance keeps in memory: object -> attribute -> value.
    std::map<CK_OBJECT_HANDLE, std::map<CK_ATTRIBUTE_TYPE, std::vector<unsigned char>>> memory;
    std::string destroyKey;
    unsigned long destroys = 0;
    std::map<CK_SESSION_HANDLE, CK_OBJECT_HANDLE> lastFound;
    std::map<CK_SLOT_ID, CK_ULONG> used;  // values last counted logged in
    std::string flipKey;
    unsigned long valueReads = 0;
};

StoreState& State() {
    static StoreState state;
    return state;
}

bool IsDataObject(CK_FUNCTION_LIST* target, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    CK_OBJECT_CLASS cls = 0;
    CK_ATTRIBUTE attr{CKA_CLASS, &cls, sizeof cls};
    return target->C_GetAttributeValue(session, object, &attr, 1) == CKR_OK && cls == CKO_DATA;
}

const CK_ATTRIBUTE* Find(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type) {
    for (CK_ULONG i = 0; tmpl != nullptr && i < count; ++i)
        if (tmpl[i].type == type)
            return &tmpl[i];
    return nullptr;
}

std::string LabelOf(const CK_TOKEN_INFO& info) {
    return std::string(reinterpret_cast<const char*>(info.label), sizeof info.label);
}

std::optional<CK_ULONG> Capacity(CK_FUNCTION_LIST* target, CK_SLOT_ID slot) {
    CK_TOKEN_INFO info{};
    if (Env("BRELO_P11_CAPACITY").empty() || target->C_GetTokenInfo(slot, &info) != CKR_OK)
        return std::nullopt;
    const auto text = TokenValue("BRELO_P11_CAPACITY", LabelOf(info));
    if (!text)
        return std::nullopt;
    const auto value = ParseNumber(*text);
    if (!value)
        std::fprintf(stderr, "brelo p11 personality: BRELO_P11_CAPACITY is not a number\n");
    return value ? std::optional<CK_ULONG>(*value) : std::optional<CK_ULONG>(0);
}

/// The value bytes of the data objects a session of its own on Slot sees (private ones only
/// while the application is logged in), and whether it was logged in.
CK_ULONG CountUsed(CK_FUNCTION_LIST* target, CK_SLOT_ID slot, bool& loggedIn,
                   CK_OBJECT_HANDLE except = CK_INVALID_HANDLE) {
    CK_SESSION_HANDLE own = CK_INVALID_HANDLE;
    loggedIn = false;
    if (target->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &own) != CKR_OK)
        return 0;
    CK_SESSION_INFO info{};
    loggedIn = target->C_GetSessionInfo(own, &info) == CKR_OK &&
               (info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS);
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE find{CKA_CLASS, &cls, sizeof cls};
    CK_ULONG used = 0;
    if (target->C_FindObjectsInit(own, &find, 1) == CKR_OK) {
        CK_OBJECT_HANDLE found[64];
        CK_ULONG n = 0;
        std::vector<CK_OBJECT_HANDLE> all;
        while (target->C_FindObjects(own, found, 64, &n) == CKR_OK && n > 0)
            all.insert(all.end(), found, found + n);
        target->C_FindObjectsFinal(own);
        for (CK_OBJECT_HANDLE object : all) {
            CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
            if (object != except && target->C_GetAttributeValue(own, object, &value, 1) == CKR_OK &&
                value.ulValueLen != CK_UNAVAILABLE_INFORMATION)
                used += value.ulValueLen;
        }
    }
    target->C_CloseSession(own);
    return used;
}

}  // namespace

// ---- changes kept in memory ----

std::optional<CK_RV> KeepInMemory(CK_FUNCTION_LIST* target, CK_SESSION_HANDLE session,
                                  CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    if (Env("BRELO_P11_CHANGES_IN_MEMORY").empty() || tmpl == nullptr ||
        (Find(tmpl, count, CKA_VALUE) == nullptr && Find(tmpl, count, CKA_LABEL) == nullptr) ||
        !IsDataObject(target, session, object))
        return std::nullopt;
    std::lock_guard<std::mutex> guard(State().lock);
    for (CK_ULONG i = 0; i < count; ++i) {
        const auto* bytes = static_cast<const unsigned char*>(tmpl[i].pValue);
        State().memory[object][tmpl[i].type].assign(bytes, bytes + tmpl[i].ulValueLen);
    }
    return CKR_OK;
}

CK_RV GetWithMemory(CK_FUNCTION_LIST* target, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    std::map<CK_ATTRIBUTE_TYPE, std::vector<unsigned char>> kept;
    {
        std::lock_guard<std::mutex> guard(State().lock);
        const auto found = State().memory.find(object);
        if (found != State().memory.end())
            kept = found->second;
    }
    if (kept.empty() || tmpl == nullptr)
        return target->C_GetAttributeValue(session, object, tmpl, count);
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_RV rv = CKR_OK;
        const auto value = kept.find(tmpl[i].type);
        if (value == kept.end()) {
            rv = target->C_GetAttributeValue(session, object, &tmpl[i], 1);
        } else if (tmpl[i].pValue == nullptr) {
            tmpl[i].ulValueLen = value->second.size();
        } else if (tmpl[i].ulValueLen < value->second.size()) {
            tmpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_BUFFER_TOO_SMALL;
        } else {
            std::memcpy(tmpl[i].pValue, value->second.data(), value->second.size());
            tmpl[i].ulValueLen = value->second.size();
        }
        if (result == CKR_OK)
            result = rv;
    }
    return result;
}

void ForgetMemory() {
    std::lock_guard<std::mutex> guard(State().lock);
    State().memory.clear();
    State().lastFound.clear();
}

// ---- a destroy answered late ----

bool DestroyAnsweredError() {
    const std::string setting = Env("BRELO_P11_DESTROY_ANSWERS_ERROR");
    if (setting.empty())
        return false;
    std::lock_guard<std::mutex> guard(State().lock);
    if (State().destroyKey != setting) {
        State().destroyKey = setting;
        State().destroys = 0;
    }
    const std::string n = std::to_string(++State().destroys);
    std::size_t start = 0;
    while (start <= setting.size()) {
        const std::size_t end = std::min(setting.find(',', start), setting.size());
        if (setting.compare(start, end - start, n) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// ---- a find that never ends ----

void RepeatFound(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
                 CK_ULONG_PTR count) {
    if (Env("BRELO_P11_FIND_REPEATS").empty() || objects == nullptr || count == nullptr)
        return;
    std::lock_guard<std::mutex> guard(State().lock);
    CK_OBJECT_HANDLE& last = State().lastFound[session];
    if (*count > 0)
        last = objects[std::min(*count, max) - 1];
    // Every batch filled up with the last handle, so the find never runs dry.
    for (; last != CK_INVALID_HANDLE && *count < max; ++*count) objects[*count] = last;
}

// ---- a byte changed on the way ----

void FlipValueRead(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    const std::string setting = Env("BRELO_P11_FLIP_VALUE_READ");
    const CK_ATTRIBUTE* value = Find(tmpl, count, CKA_VALUE);
    if (setting.empty() || value == nullptr || value->pValue == nullptr || value->ulValueLen == 0 ||
        value->ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return;
    std::lock_guard<std::mutex> guard(State().lock);
    if (State().flipKey != setting) {
        State().flipKey = setting;
        State().valueReads = 0;
    }
    if (ParseNumber(setting) == ++State().valueReads)
        static_cast<unsigned char*>(value->pValue)[value->ulValueLen - 1] ^= 0x01;
}

// ---- a token of so many bytes ----

std::optional<CK_RV> BeyondCapacity(CK_FUNCTION_LIST* target, CK_SESSION_HANDLE session,
                                    CK_OBJECT_HANDLE replaced, CK_ATTRIBUTE_PTR tmpl,
                                    CK_ULONG count) {
    const CK_ATTRIBUTE* value = Find(tmpl, count, CKA_VALUE);
    CK_SESSION_INFO info{};
    if (value == nullptr || Env("BRELO_P11_CAPACITY").empty() ||
        target->C_GetSessionInfo(session, &info) != CKR_OK)
        return std::nullopt;
    if (replaced == CK_INVALID_HANDLE) {
        const CK_ATTRIBUTE* cls = Find(tmpl, count, CKA_CLASS);
        if (cls == nullptr || cls->ulValueLen != sizeof(CK_OBJECT_CLASS) ||
            *static_cast<const CK_OBJECT_CLASS*>(cls->pValue) != CKO_DATA)
            return std::nullopt;
    } else if (!IsDataObject(target, session, replaced)) {
        return std::nullopt;
    }
    const auto capacity = Capacity(target, info.slotID);
    if (!capacity)
        return std::nullopt;
    bool loggedIn = false;
    const CK_ULONG used = CountUsed(target, info.slotID, loggedIn, replaced);
    if (used + value->ulValueLen > *capacity)
        return CKR_DEVICE_MEMORY;
    return std::nullopt;
}

void ApplyCapacity(CK_FUNCTION_LIST* target, CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
    if (Env("BRELO_P11_CAPACITY").empty() || !Env("BRELO_P11_FREE_PRIVATE").empty())
        return;
    const auto capacity = Capacity(target, slot);
    if (!capacity)
        return;
    bool loggedIn = false;
    CK_ULONG used = CountUsed(target, slot, loggedIn);
    {
        std::lock_guard<std::mutex> guard(State().lock);
        if (loggedIn)
            State().used[slot] = used;
        else if (State().used.count(slot) != 0)
            used = std::max(used, State().used[slot]);
    }
    const CK_ULONG free = used < *capacity ? *capacity - used : 0;
    info->ulFreePrivateMemory = free;
    info->ulFreePublicMemory = free;
}

}  // namespace brelo::p11personality
