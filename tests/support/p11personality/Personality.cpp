// PKCS#11 test module ("vendor personality"). Forwards every call of the function list to
// SoftHSM2 and changes only what these environment variables ask, read on every call:
//
//   BRELO_P11_TARGET          absolute path of the module forwarded to
//                             (default /usr/lib/softhsm/libsofthsm2.so; read once per process)
//   BRELO_P11_MANUFACTURER    manufacturerID reported by C_GetTokenInfo (blank-padded to 32)
//   BRELO_P11_SERIAL          serialNumber reported by C_GetTokenInfo (blank-padded to 16)
//   BRELO_P11_TOTAL_PRIVATE   ulTotalPrivateMemory reported by C_GetTokenInfo
//   BRELO_P11_FREE_PRIVATE    ulFreePrivateMemory reported by C_GetTokenInfo
//       These four hold entries separated by ';': "LABEL=VALUE" applies to the token with
//       that label (trailing blanks ignored), a bare "VALUE" to every other token.
//   BRELO_P11_FAIL_FUNCTION   name of the function to fail, e.g. C_SetAttributeValue
//   BRELO_P11_FAIL_RV         CK_RV to return: a CKR_ name or a number (default CKR_GENERAL_ERROR)
//   BRELO_P11_FAIL_AT         which call fails, counted from 1 (default 1)
//   BRELO_P11_FAIL_TIMES      how many calls in a row fail (default 1; 0: every call from then on)
//   BRELO_P11_FAIL_MODULE     file name of the copy that fails (default: every copy)
//   BRELO_P11_DELAY_MS        milliseconds slept before each forwarded call (a slow token; the
//                             BRELO_P11_FAULT_MODULE copy alone where one is named)
//   BRELO_P11_DELAY_FUNCTION  name of the one function to slow down (default: every one)
//   BRELO_P11_PIN_LOG         file to which C_InitToken, C_InitPIN, C_Login and C_SetPIN
//                             append the credentials they were given (PinLog.h)
//
//   What real tokens and processes do (FaultModes.h; calls counted over every entry point):
//   BRELO_P11_FAULT_MODULE    file name of the one copy whose calls count (default: each copy)
//   BRELO_P11_TRACE           file to which each counted call appends "N C_Name"
//   BRELO_P11_DIE_AT          the process ends (_exit(86)) at this call ...
//   BRELO_P11_DIE_WHEN        ... "before" (default) or "after" it is carried out
//   BRELO_P11_DIE_FUNCTION    count only the calls of this function for BRELO_P11_DIE_AT
//   BRELO_P11_VANISH_AT       this call and every later one answer CKR_DEVICE_REMOVED
//   BRELO_P11_DATA_VALUE_WRITABLE  set: CKA_VALUE of a data object may be changed in place
//   BRELO_P11_PIN_TRIES       wrong user PINs in a row before the PIN locks; flags follow
//   BRELO_P11_SHARED_SERIAL   every slot, the uninitialised one included, reports this serial
//
//   What tokens do to the key-storage object (WriteFaults.h):
//   BRELO_P11_VALUE_NOT_KEPT  set: a data object's value change answers CKR_OK, keeps nothing
//   BRELO_P11_CUT_PENDING     N: "BreloKeys.new" is made with N bytes, then the token is out
//   BRELO_P11_VALUE_GROWS     N: a data object is made with N zero bytes after its value
//   BRELO_P11_NO_PIN_FLAGS    set: C_GetTokenInfo reports no user PIN flags at all
//   BRELO_P11_VALUE_SIZE      N: the size of CKA_VALUE asked without a buffer is N
//   BRELO_P11_FIND_ORDER      ascending|descending: C_FindObjects sorts its handles so
//   BRELO_P11_TEAR_PENDING    N: "BreloKeys.new" is made at full size, N bytes then zeros;
//                             then the token is out
//
//   Round two (StoreFaults.h):
//   BRELO_P11_CHANGES_IN_MEMORY  set: value and label changes of data objects stay in this
//                             instance's memory; a new instance (or process) reads the store
//   BRELO_P11_DESTROY_ANSWERS_ERROR  "N[,M]": the Nth destroy is done, answered CKR_DEVICE_ERROR
//   BRELO_P11_FIND_REPEATS    set: every batch of a find is filled up with its last handle
//   BRELO_P11_FLIP_VALUE_READ N: the last byte of the Nth value read into a buffer is flipped
//   BRELO_P11_CAPACITY        bytes of data-object values the token holds (per label, as
//                             BRELO_P11_SERIAL); beyond: CKR_DEVICE_MEMORY; free memory follows
//
// A failed call is not forwarded, so the token is left as it was. Calls are counted per
// loaded copy of this module, from its loading or from the last change of the FAIL settings.
// Numbers are decimal or 0x-hexadecimal. A setting that cannot be read makes the affected
// calls return CKR_GENERAL_ERROR and says why on standard error.
//
// Each copy under another file name is a library of its own with its own C_Initialize and
// C_Finalize; SoftHSM2 is initialised once for all of them (P11Shared).
#include "FaultModes.h"
#include "P11Shared.h"
#include "PersonalityConfig.h"
#include "PinLog.h"
#include "SharedSerial.h"
#include "StoreFaults.h"
#include "WriteFaults.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#define BRELO_EXPORT __attribute__((visibility("default")))

namespace brelo::p11personality {
namespace {

struct CopyState {
    std::mutex lock;
    bool initialised = false;
    std::map<CK_SESSION_HANDLE, CK_SLOT_ID> sessions;  // opened through this copy
    std::string failKey;
    unsigned long failCount = 0;
};

CopyState& Copy() {
    static CopyState state;
    return state;
}

const std::string& ThisModule() {
    static const std::string name = CopyFileName();
    return name;
}

// The failure to return instead of forwarding this call, if the environment asks for one.
std::optional<CK_RV> Injected(const char* function) {
    const std::optional<FailRule> rule = ReadFailRule();
    if (!rule)
        return std::nullopt;
    if (!rule->valid) {
        std::fprintf(stderr, "brelo p11 personality: unreadable BRELO_P11_FAIL_* settings\n");
        return CKR_GENERAL_ERROR;
    }
    if (rule->function != function)
        return std::nullopt;
    if (!rule->module.empty() && rule->module != ThisModule())
        return std::nullopt;
    CopyState& copy = Copy();
    std::lock_guard<std::mutex> guard(copy.lock);
    if (copy.failKey != rule->key) {
        copy.failKey = rule->key;
        copy.failCount = 0;
    }
    const unsigned long n = ++copy.failCount;
    const bool hit = n >= rule->at && (rule->times == 0 || n - rule->at < rule->times);
    return hit ? std::optional<CK_RV>(rule->rv) : std::nullopt;
}

bool Initialised() {
    std::lock_guard<std::mutex> guard(Copy().lock);
    return Copy().initialised;
}

CK_FUNCTION_LIST* Target() {
    CK_RV rv = CKR_OK;
    return brelo_p11shared_target(&rv);
}

// A slow token: sleeps before the call when the environment asks for it.
void Delay(const char* function) {
    const char* ms = std::getenv("BRELO_P11_DELAY_MS");
    if (ms == nullptr || *ms == '\0' || !ThisCopyCounts())
        return;
    const char* only = std::getenv("BRELO_P11_DELAY_FUNCTION");
    if (only != nullptr && *only != '\0' && std::strcmp(only, function) != 0)
        return;
    const std::optional<unsigned long> value = ParseNumber(ms);
    if (!value) {
        std::fprintf(stderr, "brelo p11 personality: BRELO_P11_DELAY_MS is not a number\n");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(*value));
}

// Common prologue: an injected failure or a missing C_Initialize stops the call here.
std::optional<CK_RV> Refused(const char* function) {
    if (auto rv = Injected(function))
        return rv;
    if (PulledOut())
        return CKR_DEVICE_REMOVED;
    if (!Initialised())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    Delay(function);
    return std::nullopt;
}

template <auto Member, const char* Name>
struct Forward;

template <typename... Args, CK_RV (*CK_FUNCTION_LIST::*Member)(Args...), const char* Name>
struct Forward<Member, Name> {
    static CK_RV Call(Args... args) {
        if (auto rv = Refused(Name))
            return *rv;
        return (Target()->*Member)(args...);
    }
};

void Fill(unsigned char* field, size_t size, const std::string& value) {
    std::memset(field, ' ', size);
    std::memcpy(field, value.data(), std::min(size, value.size()));
}

bool OverrideCounter(const char* variable, std::string_view label, CK_ULONG* counter) {
    const auto text = TokenValue(variable, label);
    if (!text)
        return true;
    const auto value = ParseNumber(*text);
    if (!value) {
        std::fprintf(stderr, "brelo p11 personality: %s is not a number\n", variable);
        return false;
    }
    *counter = *value;
    return true;
}

CK_RV ApplyTokenOverrides(CK_TOKEN_INFO* info) {
    const std::string label(reinterpret_cast<const char*>(info->label), sizeof info->label);
    if (auto m = TokenValue("BRELO_P11_MANUFACTURER", label))
        Fill(info->manufacturerID, sizeof info->manufacturerID, *m);
    if (auto s = TokenValue("BRELO_P11_SERIAL", label))
        Fill(info->serialNumber, sizeof info->serialNumber, *s);
    const bool ok =
        OverrideCounter("BRELO_P11_TOTAL_PRIVATE", label, &info->ulTotalPrivateMemory) &&
        OverrideCounter("BRELO_P11_FREE_PRIVATE", label, &info->ulFreePrivateMemory);
    return ok ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV Initialize(CK_VOID_PTR args) {
    if (auto rv = Injected("C_Initialize"))
        return *rv;
    CopyState& copy = Copy();
    std::lock_guard<std::mutex> guard(copy.lock);
    if (copy.initialised)
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    const CK_RV rv = brelo_p11shared_acquire(args);
    if (rv == CKR_OK)
        copy.initialised = true;
    return rv;
}

// Sessions of this copy end with it, as they would in a library of its own.
CK_RV Finalize(CK_VOID_PTR reserved) {
    if (auto rv = Injected("C_Finalize"))
        return *rv;
    if (reserved != nullptr)
        return CKR_ARGUMENTS_BAD;
    CopyState& copy = Copy();
    std::lock_guard<std::mutex> guard(copy.lock);
    if (!copy.initialised)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    for (const auto& entry : copy.sessions) Target()->C_CloseSession(entry.first);
    copy.sessions.clear();
    ForgetMemory();
    ForgetAliases();
    copy.initialised = false;
    return brelo_p11shared_release();
}

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    if (auto rv = Refused("C_GetTokenInfo"))
        return *rv;
    const CK_RV rv = Target()->C_GetTokenInfo(slot, info);
    if (rv != CKR_OK)
        return rv;
    ApplyPinFlags(slot, info);
    DropPinFlags(info);
    ApplyCapacity(Target(), slot, info);
    const CK_RV overridden = ApplyTokenOverrides(info);
    ApplySharedSerial(info);
    return overridden;
}

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify,
                  CK_SESSION_HANDLE_PTR session) {
    if (auto rv = Refused("C_OpenSession"))
        return *rv;
    const CK_RV rv = Target()->C_OpenSession(slot, flags, app, notify, session);
    if (rv == CKR_OK) {
        std::lock_guard<std::mutex> guard(Copy().lock);
        Copy().sessions[*session] = slot;
    }
    return rv;
}

CK_RV CloseSession(CK_SESSION_HANDLE session) {
    if (auto rv = Refused("C_CloseSession"))
        return *rv;
    const CK_RV rv = Target()->C_CloseSession(session);
    std::lock_guard<std::mutex> guard(Copy().lock);
    Copy().sessions.erase(session);
    return rv;
}

CK_RV CloseAllSessions(CK_SLOT_ID slot) {
    if (auto rv = Refused("C_CloseAllSessions"))
        return *rv;
    const CK_RV rv = Target()->C_CloseAllSessions(slot);
    if (rv == CKR_OK) {
        std::lock_guard<std::mutex> guard(Copy().lock);
        std::erase_if(Copy().sessions, [slot](const auto& e) { return e.second == slot; });
    }
    return rv;
}

CK_RV GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list);

// clang-format off
#define BRELO_P11_FUNCTIONS(X)                                                                   \
  X(C_GetInfo) X(C_GetSlotList) X(C_GetSlotInfo) X(C_GetMechanismList) X(C_GetMechanismInfo)    \
  X(C_InitToken) X(C_InitPIN) X(C_SetPIN) X(C_GetSessionInfo) X(C_GetOperationState)            \
  X(C_SetOperationState) X(C_Login) X(C_Logout) X(C_CreateObject) X(C_CopyObject)               \
  X(C_DestroyObject) X(C_GetObjectSize) X(C_GetAttributeValue) X(C_SetAttributeValue)           \
  X(C_FindObjectsInit) X(C_FindObjects) X(C_FindObjectsFinal) X(C_EncryptInit) X(C_Encrypt)     \
  X(C_EncryptUpdate) X(C_EncryptFinal) X(C_DecryptInit) X(C_Decrypt) X(C_DecryptUpdate)         \
  X(C_DecryptFinal) X(C_DigestInit) X(C_Digest) X(C_DigestUpdate) X(C_DigestKey)                \
  X(C_DigestFinal) X(C_SignInit) X(C_Sign) X(C_SignUpdate) X(C_SignFinal) X(C_SignRecoverInit)  \
  X(C_SignRecover) X(C_VerifyInit) X(C_Verify) X(C_VerifyUpdate) X(C_VerifyFinal)               \
  X(C_VerifyRecoverInit) X(C_VerifyRecover) X(C_DigestEncryptUpdate) X(C_DecryptDigestUpdate)   \
  X(C_SignEncryptUpdate) X(C_DecryptVerifyUpdate) X(C_GenerateKey) X(C_GenerateKeyPair)         \
  X(C_WrapKey) X(C_UnwrapKey) X(C_DeriveKey) X(C_SeedRandom) X(C_GenerateRandom)                \
  X(C_GetFunctionStatus) X(C_CancelFunction) X(C_WaitForSlotEvent)
// clang-format on

#define BRELO_P11_NAME(fn) constexpr char kName_##fn[] = #fn;
BRELO_P11_FUNCTIONS(BRELO_P11_NAME)
#undef BRELO_P11_NAME

// ---- what real tokens do (FaultModes) ----

CK_SLOT_ID SlotOfSession(CK_SESSION_HANDLE session) {
    std::lock_guard<std::mutex> guard(Copy().lock);
    const auto found = Copy().sessions.find(session);
    return found != Copy().sessions.end() ? found->second : ~CK_SLOT_ID{0};
}

CK_RV SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl,
                        CK_ULONG count) {
    if (auto rv = Refused("C_SetAttributeValue"))
        return *rv;
    if (auto rv = ValueNotKept(Target(), session, TargetObject(object), tmpl, count))
        return *rv;
    if (auto rv = BeyondCapacity(Target(), session, TargetObject(object), tmpl, count))
        return *rv;
    if (auto rv = KeepInMemory(Target(), session, TargetObject(object), tmpl, count))
        return *rv;
    return SetAttributeValueOn(Target(), session, object, tmpl, count);
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl,
                        CK_ULONG count) {
    if (auto rv = Refused("C_GetAttributeValue"))
        return *rv;
    const CK_RV rv = GetWithMemory(Target(), session, TargetObject(object), tmpl, count);
    if (rv != CKR_OK)
        return rv;
    const CK_RV sized = LieAboutSize(tmpl, count);
    FlipValueRead(tmpl, count);
    return sized;
}

CK_RV CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                   CK_OBJECT_HANDLE_PTR object) {
    if (auto rv = Refused("C_CreateObject"))
        return *rv;
    if (auto rv = BeyondCapacity(Target(), session, CK_INVALID_HANDLE, tmpl, count))
        return *rv;
    if (auto rv = CutPending(Target(), session, tmpl, count))
        return *rv;
    if (auto rv = GrowValue(Target(), session, tmpl, count, object))
        return *rv;
    return Target()->C_CreateObject(session, tmpl, count, object);
}

CK_RV FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
                  CK_ULONG_PTR count) {
    if (auto rv = Refused("C_FindObjects"))
        return *rv;
    const CK_RV rv = Target()->C_FindObjects(session, objects, max, count);
    if (rv == CKR_OK && count != nullptr) {
        OrderFound(objects, std::min(*count, max));
        RepeatFound(session, objects, max, count);
    }
    return rv;
}

CK_RV DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    if (auto rv = Refused("C_DestroyObject"))
        return *rv;
    const CK_RV rv = Target()->C_DestroyObject(session, TargetObject(object));
    return rv == CKR_OK && DestroyAnsweredError() ? CKR_DEVICE_ERROR : rv;
}

CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
    if (auto rv = Refused("C_Login"))
        return *rv;
    const CK_SLOT_ID slot = SlotOfSession(session);
    if (user == CKU_USER) {
        if (auto rv = PinCheckRefused(slot))
            return *rv;
    }
    const CK_RV rv = Target()->C_Login(session, user, pin, length);
    if (user == CKU_USER)
        PinCheckDone(slot, rv);
    return rv;
}

CK_RV SetPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength,
             CK_UTF8CHAR_PTR newPin, CK_ULONG newLength) {
    if (auto rv = Refused("C_SetPIN"))
        return *rv;
    const CK_SLOT_ID slot = SlotOfSession(session);
    if (auto rv = PinCheckRefused(slot))
        return *rv;
    const CK_RV rv = Target()->C_SetPIN(session, oldPin, oldLength, newPin, newLength);
    PinCheckDone(slot, rv);
    return rv;
}

constexpr char kName_C_Initialize[] = "C_Initialize";
constexpr char kName_C_Finalize[] = "C_Finalize";
constexpr char kName_C_GetFunctionList[] = "C_GetFunctionList";
constexpr char kName_C_GetTokenInfo[] = "C_GetTokenInfo";
constexpr char kName_C_OpenSession[] = "C_OpenSession";
constexpr char kName_C_CloseSession[] = "C_CloseSession";
constexpr char kName_C_CloseAllSessions[] = "C_CloseAllSessions";

// Calls that hand over credentials: written down when BRELO_P11_PIN_LOG asks, then forwarded.
CK_RV InitTokenLogged(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG length,
                      CK_UTF8CHAR_PTR label) {
    LogInitToken(pin, length, label);
    return Forward<&CK_FUNCTION_LIST::C_InitToken, kName_C_InitToken>::Call(slot, pin, length,
                                                                            label);
}
CK_RV InitPinLogged(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
    LogInitPin(pin, length);
    return Forward<&CK_FUNCTION_LIST::C_InitPIN, kName_C_InitPIN>::Call(session, pin, length);
}
CK_RV LoginLogged(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin,
                  CK_ULONG length) {
    LogLogin(user, pin, length);
    return Login(session, user, pin, length);
}
CK_RV SetPinLogged(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength,
                   CK_UTF8CHAR_PTR newPin, CK_ULONG newLength) {
    LogSetPin(oldPin, oldLength, newPin, newLength);
    return SetPIN(session, oldPin, oldLength, newPin, newLength);
}

CK_FUNCTION_LIST MakeFunctionList() {
    CK_FUNCTION_LIST list{};
    list.version = {2, 40};
#define BRELO_P11_SLOT(fn) \
    list.fn = &Counted<&Forward<&CK_FUNCTION_LIST::fn, kName_##fn>::Call, kName_##fn>::Call;
    BRELO_P11_FUNCTIONS(BRELO_P11_SLOT)
#undef BRELO_P11_SLOT
#define BRELO_P11_OWN(fn, impl) list.fn = &Counted<&impl, kName_##fn>::Call;
    BRELO_P11_OWN(C_Initialize, Initialize)
    BRELO_P11_OWN(C_Finalize, Finalize)
    BRELO_P11_OWN(C_GetFunctionList, GetFunctionList)
    BRELO_P11_OWN(C_GetTokenInfo, GetTokenInfo)
    BRELO_P11_OWN(C_OpenSession, OpenSession)
    BRELO_P11_OWN(C_CloseSession, CloseSession)
    BRELO_P11_OWN(C_CloseAllSessions, CloseAllSessions)
    BRELO_P11_OWN(C_SetAttributeValue, SetAttributeValue)
    BRELO_P11_OWN(C_GetAttributeValue, GetAttributeValue)
    BRELO_P11_OWN(C_DestroyObject, DestroyObject)
    BRELO_P11_OWN(C_CreateObject, CreateObject)
    BRELO_P11_OWN(C_FindObjects, FindObjects)
    BRELO_P11_OWN(C_Login, LoginLogged)
    BRELO_P11_OWN(C_SetPIN, SetPinLogged)
    BRELO_P11_OWN(C_InitToken, InitTokenLogged)
    BRELO_P11_OWN(C_InitPIN, InitPinLogged)
#undef BRELO_P11_OWN
    return list;
}

CK_RV GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    static CK_FUNCTION_LIST functions = MakeFunctionList();
    if (auto rv = Injected("C_GetFunctionList"))
        return *rv;
    if (list == nullptr)
        return CKR_ARGUMENTS_BAD;
    *list = &functions;
    return CKR_OK;
}

}  // namespace
}  // namespace brelo::p11personality

extern "C" BRELO_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    return brelo::p11personality::GetFunctionList(list);
}
