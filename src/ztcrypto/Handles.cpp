#include "ztcrypto/Handles.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/Format.h"
#include "ztcrypto/Boundary.h"
#include "ztcrypto/Texts.h"

namespace brelo::ztcrypto {

namespace {

using Token = std::uintptr_t;
using THeld = std::shared_ptr<THandle>;

/// Handles are numbers handed out once, never addresses: an object made after another was
/// freed may live where the freed one did, but its handle differs from every handle before it.
/// Steps of 16 keep the values as aligned as a pointer to the handle's type could be.
constexpr Token TokenStep = 16;

struct TRegistry {
    std::mutex Lock;
    Token Last = 0;
    std::unordered_map<Token, THeld> Live;
};

TRegistry& Registry() {
    static TRegistry* registry = new TRegistry;  // outlives every static destructor
    return *registry;
}

/// The handles this thread's running export looked up.
std::vector<THeld>& Pinned() {
    thread_local std::vector<THeld> pinned;
    return pinned;
}

Token TokenOf(const void* p) {
    return reinterpret_cast<Token>(p);
}

/// A handle is a number the caller holds as a pointer, never an address to follow.
void* AsHandle(Token token) {
    return reinterpret_cast<void*>(token);  // NOLINT(performance-no-int-to-ptr)
}

[[noreturn]] void Invalid(const char* exportName, const char* argName) {
    throw EInvalidHandle(Format(ZtText::InvalidHandle, {exportName, argName}));
}

/// The live handle P under the held lock, or null.
THeld FindLocked(TRegistry& r, const void* p) {
    auto it = p ? r.Live.find(TokenOf(p)) : r.Live.end();
    return it == r.Live.end() ? nullptr : it->second;
}

THandle& Pin(THeld handle) {
    THandle& h = *handle;
    Pinned().push_back(std::move(handle));
    return h;
}

THandle* Find(const void* p, const char* exportName, const char* argName) {
    TRegistry& r = Registry();
    THeld handle;
    {
        std::lock_guard lock(r.Lock);
        handle = FindLocked(r, p);
    }
    if (!handle)
        Invalid(exportName, argName);
    return &Pin(std::move(handle));
}

/// The slot for the borrowed subject of a certificate or request, if the handle has one.
ZtName** SubjectSlot(THandle& handle) {
    if (handle.Kind == HandleKind::Cert)
        return &static_cast<ZtCert&>(handle).Subject;
    if (handle.Kind == HandleKind::Request)
        return &static_cast<ZtRequest&>(handle).Subject;
    return nullptr;
}

X509_NAME* SubjectName(THandle& handle) {
    if (handle.Kind == HandleKind::Cert)
        return X509_get_subject_name(static_cast<ZtCert&>(handle).Cert.get());
    return X509_REQ_get_subject_name(static_cast<ZtRequest&>(handle).Request.get());
}

Token AdoptLocked(TRegistry& r, THeld handle) {
    // Only a 32-bit process could ever wrap around; even then no live handle is given twice.
    do {
        r.Last += TokenStep;
    } while (r.Last == 0 || r.Live.contains(r.Last));
    r.Live.emplace(r.Last, std::move(handle));
    return r.Last;
}

}  // namespace

THandlePins::THandlePins() : FDepth(Pinned().size()) {}

THandlePins::~THandlePins() {
    // Destroys what a Free took out of the registry meanwhile, outside any lock.
    Pinned().resize(FDepth);
}

void* AdoptHandle(std::unique_ptr<THandle> handle) {
    TRegistry& r = Registry();
    THeld held(std::move(handle));
    std::lock_guard lock(r.Lock);
    return AsHandle(AdoptLocked(r, std::move(held)));
}

THandle& LookupHandle(const void* p, HandleKind kind, const char* exportName, const char* argName) {
    THandle* handle = Find(p, exportName, argName);
    if (handle->Kind != kind)
        Invalid(exportName, argName);
    return *handle;
}

ZtName& LookupAnyName(const void* p, const char* exportName, const char* argName) {
    THandle* handle = Find(p, exportName, argName);
    if (handle->Kind != HandleKind::Name && handle->Kind != HandleKind::BorrowedName) {
        Invalid(exportName, argName);
    }
    return static_cast<ZtName&>(*handle);
}

void ReleaseHandle(const void* p, HandleKind kind, const char* exportName) {
    TRegistry& r = Registry();
    THeld handle, subject;
    {
        std::lock_guard lock(r.Lock);
        handle = FindLocked(r, p);
        if (!handle || handle->Kind != kind)
            Invalid(exportName, "handle");
        if (ZtName** slot = SubjectSlot(*handle); slot && *slot) {
            subject = FindLocked(r, *slot);
            r.Live.erase(TokenOf(*slot));
        }
        r.Live.erase(TokenOf(p));
    }
    // The last owner, if no call uses them, destroys them here, outside the lock.
}

const ZtName* BorrowSubject(const void* p, HandleKind kind, const char* exportName,
                            const char* argName) {
    TRegistry& r = Registry();
    std::lock_guard lock(r.Lock);
    THeld owner = FindLocked(r, p);
    if (!owner || owner->Kind != kind)
        Invalid(exportName, argName);
    ZtName*& slot = *SubjectSlot(*owner);
    if (!slot) {
        X509_NAME* name = SubjectName(*owner);
        auto borrowed = std::make_shared<ZtName>(name, owner);
        slot = static_cast<ZtName*>(AsHandle(AdoptLocked(r, std::move(borrowed))));
    }
    return slot;
}

int LiveHandleCount() {
    TRegistry& r = Registry();
    std::lock_guard lock(r.Lock);
    return static_cast<int>(std::count_if(r.Live.begin(), r.Live.end(), [](const auto& entry) {
        return entry.second->Kind != HandleKind::BorrowedName;
    }));
}

bool IsLive(const void* p, HandleKind kind) {
    TRegistry& r = Registry();
    std::lock_guard lock(r.Lock);
    THeld handle = FindLocked(r, p);
    return handle && handle->Kind == kind;
}

}  // namespace brelo::ztcrypto
