#pragma once
// The handles that cross the boundary. Every handle lives in one registry under a value that
// is not its address and is never given twice, so what the caller passes is looked up before
// anything is touched: freed, foreign and wrong-kind handles are refused instead of crashing,
// and a freed handle never names an object made later. A lookup shares ownership with the
// registry until the export returns, so a Free from another thread takes the handle out of the
// registry at once but destroys it only when the calls using it have ended.

#include <openssl/x509.h>

#include <memory>

#include "openssl/OpenSSLPtr.h"
#include "ztcrypto/ztcrypto.h"

namespace brelo::ztcrypto {

enum class HandleKind { Key, Cert, Request, Name, BorrowedName, Cipher, Digest };

struct THandle {
    explicit THandle(HandleKind kind) : Kind(kind) {}
    virtual ~THandle() = default;
    const HandleKind Kind;
};

}  // namespace brelo::ztcrypto

struct ZtKey : brelo::ztcrypto::THandle {
    explicit ZtKey(brelo::EvpPKeyPtr key) : THandle(Kind_), Key(std::move(key)) {}
    static constexpr auto Kind_ = brelo::ztcrypto::HandleKind::Key;
    brelo::EvpPKeyPtr Key;
};

struct ZtName : brelo::ztcrypto::THandle {
    /// An own name (CreateDistinguishedName).
    explicit ZtName(brelo::X509NamePtr name)
        : THandle(Kind_), Name(name.get()), Owned(std::move(name)) {}
    /// A name borrowed from a certificate or request, kept alive with it while in use.
    ZtName(X509_NAME* borrowed, std::shared_ptr<const THandle> owner)
        : THandle(brelo::ztcrypto::HandleKind::BorrowedName),
          Name(borrowed),
          Owner(std::move(owner)) {}
    static constexpr auto Kind_ = brelo::ztcrypto::HandleKind::Name;
    X509_NAME* Name;
    brelo::X509NamePtr Owned;
    std::shared_ptr<const THandle> Owner;
};

struct ZtCert : brelo::ztcrypto::THandle {
    explicit ZtCert(brelo::X509Ptr cert) : THandle(Kind_), Cert(std::move(cert)) {}
    static constexpr auto Kind_ = brelo::ztcrypto::HandleKind::Cert;
    brelo::X509Ptr Cert;
    /// The borrowed-name handle (a value to look up), made on first request under the
    /// registry's lock.
    ZtName* Subject = nullptr;
};

struct ZtRequest : brelo::ztcrypto::THandle {
    explicit ZtRequest(brelo::X509ReqPtr request) : THandle(Kind_), Request(std::move(request)) {}
    static constexpr auto Kind_ = brelo::ztcrypto::HandleKind::Request;
    brelo::X509ReqPtr Request;
    ZtName* Subject = nullptr;
};

struct ZtCipherContext : brelo::ztcrypto::THandle {
    explicit ZtCipherContext(brelo::EvpCipherCtxPtr ctx) : THandle(Kind_), Ctx(std::move(ctx)) {}
    static constexpr auto Kind_ = brelo::ztcrypto::HandleKind::Cipher;
    brelo::EvpCipherCtxPtr Ctx;
    bool Finished = false;
};

namespace brelo::ztcrypto {

/// The state behind a caller's ZtDigestContext.
struct TDigestState : THandle {
    explicit TDigestState(EvpMdCtxPtr ctx) : THandle(Kind_), Ctx(std::move(ctx)) {}
    static constexpr auto Kind_ = HandleKind::Digest;
    EvpMdCtxPtr Ctx;
};

/// Registers a new handle; the registry owns it until Release. The result is the value the
/// caller holds: it is only ever looked up, never dereferenced.
void* AdoptHandle(std::unique_ptr<THandle> handle);
template <typename T>
T* Adopt(std::unique_ptr<T> handle) {
    return static_cast<T*>(AdoptHandle(std::move(handle)));
}

/// The live handle P of the given kind, or EInvalidHandle naming the export and argument. The
/// handle stays alive until the export that looked it up returns (THandlePins).
THandle& LookupHandle(const void* p, HandleKind kind, const char* exportName, const char* argName);
template <typename T>
T& Lookup(const void* p, const char* exportName, const char* argName) {
    return static_cast<T&>(LookupHandle(p, T::Kind_, exportName, argName));
}
/// A name handle for reading: own or borrowed.
ZtName& LookupAnyName(const void* p, const char* exportName, const char* argName);

/// Takes a live handle of the given kind, and the borrowed name it gave, out of the registry
/// (EInvalidHandle when there is none); each is destroyed when no running call uses it.
void ReleaseHandle(const void* p, HandleKind kind, const char* exportName);

/// The borrowed subject handle of the certificate or request P (of the given kind), made once.
const ZtName* BorrowSubject(const void* p, HandleKind kind, const char* exportName,
                            const char* argName);

/// Keeps every handle this thread looks up alive until the pins end; exports hold one for
/// the length of their body (Guard).
class THandlePins {
public:
    THandlePins();
    ~THandlePins();
    THandlePins(const THandlePins&) = delete;
    THandlePins& operator=(const THandlePins&) = delete;

private:
    std::size_t FDepth;
};

}  // namespace brelo::ztcrypto

namespace brelo::ztcrypto {
/// True when P is a live handle of the given kind (no failure).
bool IsLive(const void* p, HandleKind kind);
/// The live handles the caller owns: all but borrowed names.
int LiveHandleCount();
}  // namespace brelo::ztcrypto
