#include "token/nkiPKCSAPI.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>
#include <utility>

#include "core/Text.h"

namespace brelo {

namespace {

constexpr CK_BBOOL kTrue = CK_TRUE;
constexpr CK_OBJECT_CLASS kDataClass = CKO_DATA;
constexpr char kApplication[] = "Brelo";
constexpr char kLabel[] = "BreloKeys";
/// The label of a new block until it replaces the old one (see docs/token-write.md).
constexpr char kPendingLabel[] = "BreloKeys.new";
constexpr CK_FLAGS kSessionFlags = CKF_SERIAL_SESSION | CKF_RW_SESSION;

CK_UTF8CHAR_PTR PinPtr(const SecureString& Pin) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(Pin.data()));
}

CK_ATTRIBUTE Attribute(CK_ATTRIBUTE_TYPE Type, const void* Value, std::size_t Length) {
    return CK_ATTRIBUTE{Type, const_cast<void*>(Value), static_cast<CK_ULONG>(Length)};
}

/// The five attributes by which the key-storage object is found, in this order.
std::vector<CK_ATTRIBUTE> DataObjectTemplate(const char* Label = kLabel) {
    return {Attribute(CKA_CLASS, &kDataClass, sizeof kDataClass),
            Attribute(CKA_TOKEN, &kTrue, sizeof kTrue),
            Attribute(CKA_PRIVATE, &kTrue, sizeof kTrue),
            Attribute(CKA_APPLICATION, kApplication, sizeof kApplication - 1),
            Attribute(CKA_LABEL, Label, std::char_traits<char>::length(Label))};
}

/// A library's answers that mean "this attribute cannot be changed on this object".
bool ChangeRefused(CK_RV Rv) {
    return Rv == CKR_ATTRIBUTE_READ_ONLY || Rv == CKR_ACTION_PROHIBITED ||
           Rv == CKR_FUNCTION_NOT_SUPPORTED || Rv == CKR_TEMPLATE_INCONSISTENT;
}

/// Expected equals the Length bytes at Found, no more and no fewer.
bool SameBytes(const SecureBytes& Expected, const unsigned char* Found, CK_ULONG Length) {
    return Length == Expected.size() && std::equal(Expected.begin(), Expected.end(), Found);
}

std::optional<CK_ULONG> KnownSize(const TnkiPKCS::TDataObjects& Objects, CK_OBJECT_HANDLE Object) {
    const auto found = Objects.Sizes.find(Object);
    return found != Objects.Sizes.end() ? std::optional<CK_ULONG>(found->second) : std::nullopt;
}

std::string SerialText(const CK_TOKEN_INFO& Info) {
    return TnkiPKCS::BytesToStr(Info.serialNumber, sizeof Info.serialNumber - 1);
}

}  // namespace

// ---- TPkcsSession ----

TPkcsSession::TPkcsSession(TPkcsSession&& Other) noexcept
    : FFunctions(Other.FFunctions), FHandle(std::exchange(Other.FHandle, CK_INVALID_HANDLE)) {}

TPkcsSession& TPkcsSession::operator=(TPkcsSession&& Other) noexcept {
    if (this != &Other) {
        Close();
        FFunctions = Other.FFunctions;
        FHandle = std::exchange(Other.FHandle, CK_INVALID_HANDLE);
    }
    return *this;
}

CK_RV TPkcsSession::Close() noexcept {
    if (!IsOpen() || FFunctions == nullptr) {
        return CKR_OK;
    }
    const CK_SESSION_HANDLE handle = std::exchange(FHandle, CK_INVALID_HANDLE);
    FFunctions->C_Logout(handle);
    return FFunctions->C_CloseSession(handle);
}

// ---- TnkiPKCS: life ----

TnkiPKCS::~TnkiPKCS() {
    // The library is released at the end of the run only; finalising first lets it drop its
    // state before its code is unmapped.
    if (FFunctionList != nullptr) {
        FFunctionList->C_Finalize(nullptr);
    }
}

std::string TnkiPKCS::LinuxLibraryName(const std::string& WindowsName) {
    std::string base = WindowsName;
    if (base.size() > 4 && SameText(base.substr(base.size() - 4), ".dll")) {
        base.resize(base.size() - 4);
    }
    return base.empty() ? std::string() : "lib" + base + ".so";
}

std::string TnkiPKCS::PlatformLibraryName() const {
    return LinuxLibraryName(LibraryName());
}

void TnkiPKCS::LoadVendorLibrary() {
    const std::string name = PlatformLibraryName();
    TPKCSLoadReport& report = FLoadReport;
    TDynamicLibrary library = LoadTokenLibrary(name, true, report.Location);
    if (!library.Loaded()) {
        return;
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(library.Symbol("C_GetFunctionList"));
    report.HasGetFunctionList = getList != nullptr;
    if (getList == nullptr) {
        return;
    }
    CK_FUNCTION_LIST* list = nullptr;
    report.GetFunctionListResult = getList(&list);
    if (report.GetFunctionListResult != CKR_OK || list == nullptr) {
        return;
    }
    // No locking callbacks: every call comes from one thread.
    report.InitializeCalled = true;
    report.InitializeResult = list->C_Initialize(nullptr);
    if (report.InitializeResult != CKR_OK) {
        return;
    }
    FLibrary = std::move(library);
    FGetFunctionList = getList;
    FFunctionList = list;
}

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

CK_RV TnkiPKCS::EnumerateTokens(TPKCSDeviceInfoArray& Infos, int Filter,
                                std::vector<CK_SLOT_ID>* Slots) {
    Infos.clear();
    if (Slots != nullptr) {
        Slots->clear();
    }
    if (!IsUsable()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    std::vector<CK_SLOT_ID> slots;
    const CK_RV rv = PresentSlots(slots, true);
    for (CK_SLOT_ID slot : slots) {
        // A slot that does not answer (a token being pulled out) hides only itself.
        CK_TOKEN_INFO info{};
        if (FFunctionList->C_GetTokenInfo(slot, &info) != CKR_OK) {
            continue;
        }
        const std::string maker =
            Trim(BytesToStr(info.manufacturerID, sizeof info.manufacturerID - 1));
        const bool initialised = (info.flags & CKF_TOKEN_INITIALIZED) != 0;
        const bool admitted =
            Filter == 0 || (Filter == 1 && initialised) || (Filter == 2 && !initialised);
        if (admitted && ManufacturerMatches(maker)) {
            Infos.push_back(info);
            if (Slots != nullptr) {
                Slots->push_back(slot);
            }
        }
    }
    return rv;
}

CK_RV TnkiPKCS::FindSlotBySerial(CK_SLOT_ID& Slot, const std::string& Serial, CK_TOKEN_INFO* Info) {
    if (!IsUsable()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    std::vector<CK_SLOT_ID> slots;
    CK_RV rv = PresentSlots(slots, false);
    bool found = false;
    for (CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info{};
        rv = FFunctionList->C_GetTokenInfo(slot, &info);
        if (rv == CKR_OK && SerialText(info) == Serial) {
            Slot = slot;
            found = true;
            if (Info != nullptr) {
                *Info = info;
            }
        }
    }
    // A slot found stands even when a later slot failed to answer; without one, nothing
    // may go on with whatever slot the caller held before.
    if (found) {
        return CKR_OK;
    }
    return rv != CKR_OK ? rv : CKR_TOKEN_NOT_PRESENT;
}

CK_RV TnkiPKCS::FindTokenSlot(const TTokenIdentity& Identity, CK_SLOT_ID& Slot, TSlotMatch& Match,
                              CK_TOKEN_INFO* Info) {
    Match = TSlotMatch::Gone;
    if (!IsUsable()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    std::vector<CK_SLOT_ID> slots;
    const CK_RV listed = PresentSlots(slots, false);
    const auto same = [](const std::string& Wanted, const auto& Field) {
        return Wanted.empty() || Trim(BytesToStr(Field, sizeof Field - 1)) == Wanted;
    };
    int alike = 0;
    CK_RV silent = CKR_OK;
    for (CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info{};
        const CK_RV rv = FFunctionList->C_GetTokenInfo(slot, &info);
        if (rv != CKR_OK) {
            silent = rv;
            continue;
        }
        // An uninitialised slot is never the chosen token, whatever serial number it shows.
        if ((info.flags & CKF_TOKEN_INITIALIZED) == 0 || SerialText(info) != Identity.Serial ||
            Trim(BytesToStr(info.label, sizeof info.label - 1)) != Trim(Identity.Label)) {
            continue;
        }
        ++alike;
        if ((!Identity.Slot || *Identity.Slot == slot) && same(Identity.Model, info.model) &&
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
        return CKR_OK;
    }
    if (Match == TSlotMatch::Found) {
        return CKR_OK;
    }
    return listed != CKR_OK ? listed : silent;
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
    CK_RV rv = FindSlotBySerial(Slot, Serial, Info);
    if (rv != CKR_OK) {
        return rv;
    }
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
    rv = FFunctionList->C_OpenSession(Slot, kSessionFlags, nullptr, nullptr, &handle);
    if (rv == CKR_OK) {
        Session = TPkcsSession(FFunctionList, handle);
    }
    return rv;
}

CK_RV TnkiPKCS::GetTokenInfoBySlot(CK_SLOT_ID Slot, CK_TOKEN_INFO& Info) {
    if (!IsUsable()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    return FFunctionList->C_GetTokenInfo(Slot, &Info);
}

CK_RV TnkiPKCS::GetTokenInfoBySerial(const std::string& Serial, CK_TOKEN_INFO& Info) {
    if (!IsUsable()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    std::vector<CK_SLOT_ID> slots;
    CK_RV rv = PresentSlots(slots, false);
    for (CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info{};
        rv = FFunctionList->C_GetTokenInfo(slot, &info);
        if (rv == CKR_OK && SerialText(info) == Serial) {
            Info = info;
            return CKR_OK;
        }
    }
    return rv != CKR_OK ? rv : CKR_TOKEN_NOT_PRESENT;
}

// ---- logins and PINs ----

CK_RV TnkiPKCS::LoginAs(CK_SESSION_HANDLE Session, CK_USER_TYPE User, const SecureString& Pin) {
    return FFunctionList->C_Login(Session, User, PinPtr(Pin), Pin.size());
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

CK_RV TnkiPKCS::SetUserPin(CK_SESSION_HANDLE Session, const SecureString& OldPin,
                           const SecureString& NewPin, bool LoggedIn) {
    if (!IsUsable()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (LoggedIn) {
        return FFunctionList->C_SetPIN(Session, PinPtr(OldPin), OldPin.size(), PinPtr(NewPin),
                                       NewPin.size());
    }
    CK_RV rv = LoginAs(Session, CKU_USER, OldPin);
    if (rv == CKR_USER_ALREADY_LOGGED_IN) {
        rv = CKR_OK;
    } else if (rv == CKR_USER_ANOTHER_ALREADY_LOGGED_IN) {
        rv = FFunctionList->C_Logout(Session);
        if (rv == CKR_OK) {
            rv = LoginAs(Session, CKU_USER, OldPin);
        }
    }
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
    CK_RV rv = LoginAs(Session, CKU_SO, oldPin);
    if (rv == CKR_USER_ALREADY_LOGGED_IN) {
        rv = CKR_OK;
    } else if (rv == CKR_USER_ANOTHER_ALREADY_LOGGED_IN) {
        rv = FFunctionList->C_Logout(Session);
        if (rv == CKR_OK) {
            rv = LoginAs(Session, CKU_SO, oldPin);
        }
    }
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
    if (!IsUsable()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    TPkcsSession session;
    CK_RV rv = OpenSoleSession(Slot, session);
    if (rv != CKR_OK) {
        return rv;
    }
    const CK_SESSION_HANDLE handle = session.Handle();
    const SecureString soPin = AdminPin(SOPin);
    rv = LoginAs(handle, CKU_SO, soPin);
    if (rv == CKR_OK) {
        rv = FFunctionList->C_InitPIN(handle, PinPtr(UserPin), UserPin.size());
    }
    session.Close();
    return rv;
}

CK_RV TnkiPKCS::ChangeSOPinOnSlot(CK_SLOT_ID Slot, const SecureString& OldSOPin,
                                  const SecureString& NewSOPin) {
    if (!IsUsable()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    TPkcsSession session;
    const CK_RV rv = OpenSoleSession(Slot, session);
    if (rv != CKR_OK) {
        return rv;
    }
    return ChangeSOPin(session.Handle(), OldSOPin, NewSOPin);
}

CK_RV TnkiPKCS::OpenSoleSession(CK_SLOT_ID Slot, TPkcsSession& Session) {
    FFunctionList->C_CloseAllSessions(Slot);
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
    const CK_RV rv = FFunctionList->C_OpenSession(Slot, kSessionFlags, nullptr, nullptr, &handle);
    if (rv == CKR_OK) {
        Session = TPkcsSession(FFunctionList, handle);
    }
    return rv;
}

CK_RV TnkiPKCS::InitToken(CK_SLOT_ID& Slot, const SecureString& NewSOPin,
                          const SecureString& UserPin, const std::string& Label,
                          const std::string& Serial, const SecureString& CurrentSOPin) {
    CK_RV rv = FindSlotBySerial(Slot, Serial);
    if (rv != CKR_OK) {
        return rv;
    }
    rv = FFunctionList->C_CloseAllSessions(Slot);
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
    CK_RV rv = FindSlotBySerial(Slot, Serial);
    if (rv != CKR_OK) {
        return rv;
    }
    FFunctionList->C_CloseAllSessions(Slot);
    rv = InitUserPin(Slot, SOPin, UserPin);
    // No new administrator PIN keeps the current one: a library refuses an empty PIN, and the
    // user PIN would stay reset under a reported failure.
    if (rv != CKR_OK || SOPin.empty() || NewSOPin.empty()) {
        return rv;
    }
    return ChangeSOPinOnSlot(Slot, SOPin, NewSOPin);
}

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
