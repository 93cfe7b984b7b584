#include "FaultModes.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "PersonalityConfig.h"

namespace brelo::p11personality {
namespace {

/// The exit status of a process the module ends on purpose.
constexpr int kDieStatus = 86;

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

struct FaultState {
    std::mutex lock;
    unsigned long calls = 0;                               // every counted call of this copy
    unsigned long named = 0;                               // calls of BRELO_P11_DIE_FUNCTION
    std::map<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> aliases;  // handed out -> target's
    std::string triesKey;
    std::map<CK_SLOT_ID, unsigned long> triesLeft;
};

FaultState& State() {
    static FaultState state;
    return state;
}

std::optional<unsigned long> Setting(const char* variable) {
    const std::string text = Env(variable);
    if (text.empty())
        return std::nullopt;
    const auto value = ParseNumber(text);
    if (!value)
        std::fprintf(stderr, "brelo p11 personality: %s is not a number\n", variable);
    return value;
}

void Trace(unsigned long n, const char* function) {
    const std::string path = Env("BRELO_P11_TRACE");
    if (path.empty())
        return;
    if (std::FILE* file = std::fopen(path.c_str(), "a")) {
        std::fprintf(file, "%lu %s\n", n, function);
        std::fclose(file);
    }
}

/// The number the die rule counts this call as: all calls, or those of one function.
unsigned long DieCount(const FaultState& state, const char* function) {
    const std::string only = Env("BRELO_P11_DIE_FUNCTION");
    if (only.empty())
        return state.calls;
    return only == function ? state.named : 0;
}

bool DiesNow(const FaultState& state, const char* function, const char* when) {
    const auto at = Setting("BRELO_P11_DIE_AT");
    if (!at || DieCount(state, function) != *at)
        return false;
    const std::string setting = Env("BRELO_P11_DIE_WHEN");
    return (setting.empty() ? std::string("before") : setting) == when;
}

}  // namespace

bool ThisCopyCounts() {
    static const std::string name = CopyFileName();
    const std::string wanted = Env("BRELO_P11_FAULT_MODULE");
    return wanted.empty() || wanted == name;
}

std::optional<CK_RV> FaultBefore(const char* function) {
    if (!ThisCopyCounts())
        return std::nullopt;
    FaultState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    const unsigned long n = ++state.calls;
    if (Env("BRELO_P11_DIE_FUNCTION") == function)
        ++state.named;
    Trace(n, function);
    if (DiesNow(state, function, "before"))
        _exit(kDieStatus);
    const auto vanishAt = Setting("BRELO_P11_VANISH_AT");
    if (vanishAt && n >= *vanishAt)
        return CKR_DEVICE_REMOVED;
    return std::nullopt;
}

void FaultAfter(const char* function) {
    if (!ThisCopyCounts())
        return;
    FaultState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (DiesNow(state, function, "after"))
        _exit(kDieStatus);
}

// ---- a data object whose value may change ----

void ForgetAliases() {
    std::lock_guard<std::mutex> guard(State().lock);
    State().aliases.clear();
}

CK_OBJECT_HANDLE TargetObject(CK_OBJECT_HANDLE object) {
    FaultState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    for (auto found = state.aliases.find(object); found != state.aliases.end();
         found = state.aliases.find(object)) {
        object = found->second;
    }
    return object;
}

namespace {

bool IsDataObject(CK_FUNCTION_LIST* target, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    CK_OBJECT_CLASS cls = 0;
    CK_ATTRIBUTE attr{CKA_CLASS, &cls, sizeof cls};
    return target->C_GetAttributeValue(session, object, &attr, 1) == CKR_OK && cls == CKO_DATA;
}

bool HasValue(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    for (CK_ULONG i = 0; i < count; ++i)
        if (tmpl[i].type == CKA_VALUE)
            return true;
    return false;
}

/// One attribute of Object read into Store; false when the target does not give it.
bool Read(CK_FUNCTION_LIST* target, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
          CK_ATTRIBUTE_TYPE type, std::vector<unsigned char>& store) {
    CK_ATTRIBUTE attr{type, nullptr, 0};
    if (target->C_GetAttributeValue(session, object, &attr, 1) != CKR_OK ||
        attr.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return false;
    store.resize(attr.ulValueLen);
    attr.pValue = store.data();
    return target->C_GetAttributeValue(session, object, &attr, 1) == CKR_OK;
}

CK_RV ReplaceValue(CK_FUNCTION_LIST* target, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                   CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    const CK_ATTRIBUTE_TYPE kept[] = {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_APPLICATION,
                                      CKA_LABEL};
    std::vector<std::vector<unsigned char>> stores(std::size(kept));
    std::vector<CK_ATTRIBUTE> full;
    for (size_t i = 0; i < std::size(kept); ++i) {
        bool given = false;
        for (CK_ULONG j = 0; j < count; ++j) given = given || tmpl[j].type == kept[i];
        if (!given && Read(target, session, object, kept[i], stores[i]))
            full.push_back({kept[i], stores[i].data(), static_cast<CK_ULONG>(stores[i].size())});
    }
    full.insert(full.end(), tmpl, tmpl + count);
    CK_OBJECT_HANDLE replacement = CK_INVALID_HANDLE;
    CK_RV rv = target->C_CreateObject(session, full.data(), full.size(), &replacement);
    if (rv != CKR_OK)
        return rv;
    rv = target->C_DestroyObject(session, object);
    if (rv != CKR_OK) {
        target->C_DestroyObject(session, replacement);
        return rv;
    }
    std::lock_guard<std::mutex> guard(State().lock);
    State().aliases[object] = replacement;
    return CKR_OK;
}

}  // namespace

CK_RV SetAttributeValueOn(CK_FUNCTION_LIST* target, CK_SESSION_HANDLE session,
                          CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    object = TargetObject(object);
    if (!Env("BRELO_P11_DATA_VALUE_WRITABLE").empty() && tmpl != nullptr && HasValue(tmpl, count) &&
        IsDataObject(target, session, object))
        return ReplaceValue(target, session, object, tmpl, count);
    return target->C_SetAttributeValue(session, object, tmpl, count);
}

// ---- a user PIN that locks ----

std::optional<unsigned long> PinTries() {
    return Setting("BRELO_P11_PIN_TRIES");
}

namespace {

/// Tries left on Slot (state locked by the caller); restarts when the setting changes.
unsigned long& TriesLeft(FaultState& state, CK_SLOT_ID slot, unsigned long tries) {
    const std::string key = Env("BRELO_P11_PIN_TRIES");
    if (state.triesKey != key) {
        state.triesKey = key;
        state.triesLeft.clear();
    }
    return state.triesLeft.try_emplace(slot, tries).first->second;
}

}  // namespace

std::optional<CK_RV> PinCheckRefused(CK_SLOT_ID slot) {
    const auto tries = PinTries();
    if (!tries)
        return std::nullopt;
    std::lock_guard<std::mutex> guard(State().lock);
    if (TriesLeft(State(), slot, *tries) == 0)
        return CKR_PIN_LOCKED;
    return std::nullopt;
}

void PinCheckDone(CK_SLOT_ID slot, CK_RV rv) {
    const auto tries = PinTries();
    if (!tries)
        return;
    std::lock_guard<std::mutex> guard(State().lock);
    unsigned long& left = TriesLeft(State(), slot, *tries);
    if (rv == CKR_OK)
        left = *tries;
    if (rv == CKR_PIN_INCORRECT && left > 0)
        --left;
}

void ApplyPinFlags(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
    const auto tries = PinTries();
    if (!tries)
        return;
    std::lock_guard<std::mutex> guard(State().lock);
    const unsigned long left = TriesLeft(State(), slot, *tries);
    info->flags &= ~(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
    if (left == 0)
        info->flags |= CKF_USER_PIN_LOCKED;
    if (left == 1)
        info->flags |= CKF_USER_PIN_FINAL_TRY;
    if (left > 1 && left < *tries)
        info->flags |= CKF_USER_PIN_COUNT_LOW;
}

std::string CopyFileName() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&CopyFileName), &info) == 0 || info.dli_fname == nullptr)
        return "";
    std::string path = info.dli_fname;
    // The program loads the file it checked through its descriptor: the name is the link's.
    if (path.rfind("/proc/self/fd/", 0) == 0) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(path, error);
        if (!error)
            path = target.string();
    }
    return path.substr(path.find_last_of('/') + 1);
}

}  // namespace brelo::p11personality
