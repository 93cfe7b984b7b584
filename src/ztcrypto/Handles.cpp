#include "ztcrypto/Handles.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "core/Format.h"
#include "ztcrypto/Boundary.h"
#include "ztcrypto/Texts.h"

namespace brelo::ztcrypto {

namespace {

using Token = std::uintptr_t;

/// Handles are numbers handed out once, never addresses: an object made after another was
/// freed may live where the freed one did, but its handle differs from every handle before it.
/// Steps of 16 keep the values as aligned as a pointer to the handle's type could be.
constexpr Token TokenStep = 16;

struct TRegistry {
    std::mutex Lock;
    Token Last = 0;
    std::unordered_map<Token, std::unique_ptr<THandle>> Live;
};

TRegistry& Registry() {
    static TRegistry* registry = new TRegistry;  // outlives every static destructor
    return *registry;
}

Token TokenOf(const void* p) {
    return reinterpret_cast<Token>(p);
}

[[noreturn]] void Invalid(const char* exportName, const char* argName) {
    throw EInvalidHandle(Format(ZtText::InvalidHandle, {exportName, argName}));
}

THandle* Find(const void* p, const char* exportName, const char* argName) {
    TRegistry& r = Registry();
    std::lock_guard lock(r.Lock);
    auto it = p ? r.Live.find(TokenOf(p)) : r.Live.end();
    if (it == r.Live.end())
        Invalid(exportName, argName);
    return it->second.get();
}

std::unique_ptr<THandle> Take(const void* p) {
    TRegistry& r = Registry();
    std::lock_guard lock(r.Lock);
    auto it = r.Live.find(TokenOf(p));
    if (it == r.Live.end())
        return nullptr;
    auto handle = std::move(it->second);
    r.Live.erase(it);
    return handle;
}

/// The borrowed subject handle a certificate or request holds, if any.
const void* SubjectOf(THandle& handle) {
    if (handle.Kind == HandleKind::Cert)
        return static_cast<ZtCert&>(handle).Subject;
    if (handle.Kind == HandleKind::Request)
        return static_cast<ZtRequest&>(handle).Subject;
    return nullptr;
}

}  // namespace

void* AdoptHandle(std::unique_ptr<THandle> handle) {
    TRegistry& r = Registry();
    std::lock_guard lock(r.Lock);
    // Only a 32-bit process could ever wrap around; even then no live handle is given twice.
    do {
        r.Last += TokenStep;
    } while (r.Last == 0 || r.Live.contains(r.Last));
    r.Live.emplace(r.Last, std::move(handle));
    // A handle is a number the caller holds as a pointer, never an address to follow.
    return reinterpret_cast<void*>(r.Last);  // NOLINT(performance-no-int-to-ptr)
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
    THandle& handle = LookupHandle(p, kind, exportName, "handle");
    if (const void* subject = SubjectOf(handle))
        Take(subject);
    Take(p);
}

const ZtName* BorrowSubject(ZtName*& slot, X509_NAME* name) {
    if (!slot)
        slot = Adopt(std::make_unique<ZtName>(name));
    return slot;
}

}  // namespace brelo::ztcrypto

namespace brelo::ztcrypto {
bool IsLive(const void* p, HandleKind kind) {
    TRegistry& r = Registry();
    std::lock_guard lock(r.Lock);
    auto it = p ? r.Live.find(TokenOf(p)) : r.Live.end();
    return it != r.Live.end() && it->second->Kind == kind;
}
}  // namespace brelo::ztcrypto
