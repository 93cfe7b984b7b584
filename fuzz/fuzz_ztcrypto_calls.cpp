// ztcrypto driven by random sequences of calls over a few handle slots: loading, freeing,
// using freed or wrong-kind handles, borrowing a certificate's or request's name and freeing
// its owner. A model of which handles are live checks every answer: a call on a handle the
// model knows dead must be refused with ZT_E_INVALID_HANDLE and touch nothing.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "ztcrypto_fuzz.h"

namespace {

enum class TKind { Key, Cert, Request, Name, Borrowed };

/// What the library was given to load from: a certificate in PEM and an encrypted key file.
struct TMaterial {
    std::string CertPem;
    std::string KeyFile;
};

/// A stream that keeps what is written.
struct TBytes {
    std::string Data;
};

ZtStream BytesStream(TBytes& bytes) {
    ZtStream s{};
    s.context = &bytes;
    s.read = [](void*, void*, std::int64_t) -> std::int64_t { return 0; };
    s.write = [](void* c, const void* buffer, std::int64_t count) -> std::int64_t {
        static_cast<TBytes*>(c)->Data.append(static_cast<const char*>(buffer),
                                             static_cast<std::size_t>(count));
        return count;
    };
    const auto end = [](void* c) -> std::int64_t {
        return static_cast<std::int64_t>(static_cast<TBytes*>(c)->Data.size());
    };
    s.seek = [](void* c, std::int64_t, int) -> std::int64_t {
        return static_cast<std::int64_t>(static_cast<TBytes*>(c)->Data.size());
    };
    s.size = end;
    s.position = end;
    return s;
}

void Require(bool ok) {
    if (!ok)
        std::abort();
}

const TMaterial& Material() {
    static const TMaterial material = [] {
        TMaterial m;
        ZtKey* key = nullptr;
        ZtName* name = nullptr;
        ZtRequest* request = nullptr;
        ZtCert* cert = nullptr;
        Require(GenerateKey(1024, nullptr, nullptr, &key) == ZT_OK);
        Require(CreateDistinguishedName(&name) == ZT_OK);
        Require(AddDistinguishedNameEntry(name, "CN", "USER01") == ZT_OK);
        Require(AddDistinguishedNameEntry(name, "BankID", "044525") == ZT_OK);
        Require(CreateCertRequest(key, name, "", &request) == ZT_OK);
        Require(SignRequest(request, 7, 30, nullptr, key, "", &cert) == ZT_OK);
        TBytes pem, keyPem;
        ZtStream pemStream = BytesStream(pem), keyStream = BytesStream(keyPem);
        Require(SaveCertToStream(cert, &pemStream, ZT_FORMAT_PEM) == ZT_OK);
        Require(SaveKey(key, &keyStream, "", "secret", 0) == ZT_OK);
        // Outlives every static object, so that the file goes at exit whatever runs first.
        static char path[] = "/tmp/fuzz-ztcrypto-calls-XXXXXX";
        const int fd = ::mkstemp(path);
        Require(fd >= 0 && ::write(fd, keyPem.Data.data(), keyPem.Data.size()) ==
                               static_cast<ssize_t>(keyPem.Data.size()));
        ::close(fd);
        m.CertPem = pem.Data;
        m.KeyFile = path;
        std::atexit([] { std::remove(path); });
        FreeCert(cert);
        FreeCertRequest(request);
        FreeDistinguishedName(name);
        FreeKey(key);
        return m;
    }();
    return material;
}

/// The model: every handle handed out in this run, and whether it is still live.
struct TModel {
    struct THandle {
        TKind Kind;
        bool Live;
        const void* Owner;  // borrowed names: their certificate or request
    };
    std::map<const void*, THandle> Handles;
    std::vector<const void*> Slots = std::vector<const void*>(4, nullptr);

    bool Live(const void* h, TKind kind) const {
        auto it = Handles.find(h);
        if (it == Handles.end() || !it->second.Live || it->second.Kind != kind)
            return false;
        return kind != TKind::Borrowed || Handles.at(it->second.Owner).Live;
    }
    void Add(std::size_t slot, const void* h, TKind kind, const void* owner = nullptr) {
        Handles.emplace(h, THandle{kind, true, owner});
        Slots[slot % Slots.size()] = h;
    }
    void Free(const void* h) { Handles.at(h).Live = false; }
};

/// The answer to a call on Handle, which must be live as Kind for the call to get past the
/// lookup: a dead one is refused, a live one never is.
void Check(int result, const TModel& model, const void* handle, TKind kind) {
    if (!model.Live(handle, kind))
        Require(result == ZT_E_INVALID_HANDLE);
    else
        Require(result != ZT_E_INVALID_HANDLE && result != ZT_E_INTERNAL);
}

/// The answer of a Free call: NULL is freed as free() frees it, anything else as Check says.
void CheckFree(int result, const TModel& model, const void* handle, TKind kind) {
    if (handle == nullptr)
        Require(result == ZT_OK);
    else
        Check(result, model, handle, kind);
}

void Step(TModel& m, std::uint8_t op, std::uint8_t a, std::uint8_t b) {
    const void* x = m.Slots[a % m.Slots.size()];
    const void* y = m.Slots[b % m.Slots.size()];
    auto* key = static_cast<const ZtKey*>(x);
    auto* cert = static_cast<const ZtCert*>(x);
    auto* name = static_cast<const ZtName*>(x);
    auto* request = static_cast<const ZtRequest*>(x);
    switch (op % 14) {
        case 0: {
            ztfuzz::TInput in{reinterpret_cast<const std::uint8_t*>(Material().CertPem.data()),
                              static_cast<std::int64_t>(Material().CertPem.size())};
            ZtStream s = ztfuzz::InputStream(in);
            ZtCert* made = nullptr;
            Require(LoadCertFromStream(&s, ZT_FORMAT_PEM, &made) == ZT_OK);
            m.Add(b, made, TKind::Cert);
            break;
        }
        case 1: {
            ZtKey* made = nullptr;
            Require(LoadPrivateKey(Material().KeyFile.c_str(), "secret", ZT_FORMAT_PEM, &made) ==
                    ZT_OK);
            m.Add(b, made, TKind::Key);
            break;
        }
        case 2: {
            ZtKey* made = nullptr;
            const int r = GetPublicKey(cert, &made);
            Check(r, m, x, TKind::Cert);
            if (r == ZT_OK)
                m.Add(b, made, TKind::Key);
            break;
        }
        case 3: {
            const ZtName* borrowed = nullptr;
            const bool isCert = a & 0x80;
            const int r = isCert ? GetCertSubject(cert, &borrowed)
                                 : GetCertRequestSubject(request, &borrowed);
            Check(r, m, x, isCert ? TKind::Cert : TKind::Request);
            if (r == ZT_OK && !m.Handles.contains(borrowed))
                m.Add(b, borrowed, TKind::Borrowed, x);
            else if (r == ZT_OK)
                m.Slots[b % m.Slots.size()] = borrowed;
            break;
        }
        case 4: {
            std::int32_t count = 0;
            const int r = GetDistinguishedNameEntryCount(name, &count);
            Require((r == ZT_OK) == (m.Live(x, TKind::Name) || m.Live(x, TKind::Borrowed)));
            std::int32_t fieldLength = 0, valueLength = 0;
            const int e = GetDistinguishedNameEntry(name, b % 4, nullptr, &fieldLength, nullptr,
                                                    &valueLength);
            Require((e != ZT_E_INVALID_HANDLE) == (r == ZT_OK));
            break;
        }
        case 5: {
            ZtName* made = nullptr;
            Require(CreateDistinguishedName(&made) == ZT_OK);
            m.Add(b, made, TKind::Name);
            break;
        }
        case 6:
            Check(
                AddDistinguishedNameEntry(const_cast<ZtName*>(name), b & 1 ? "BankID" : "CN", "x"),
                m, x, TKind::Name);
            break;
        case 7: {
            std::int32_t size = 0;
            Check(GetKeySize(key, &size), m, x, TKind::Key);
            break;
        }
        case 8: {
            int matches = 0;
            const int r = CheckCertMatchesKey(cert, static_cast<const ZtKey*>(y), &matches);
            Require((r == ZT_E_INVALID_HANDLE) ==
                    (!m.Live(x, TKind::Cert) || !m.Live(y, TKind::Key)));
            break;
        }
        case 9: {
            ZtRequest* made = nullptr;
            const int r = CreateCertRequest(key, static_cast<const ZtName*>(y), "", &made);
            const bool nameLive = m.Live(y, TKind::Name) || m.Live(y, TKind::Borrowed);
            Require((r == ZT_E_INVALID_HANDLE) == (!m.Live(x, TKind::Key) || !nameLive));
            if (r == ZT_OK)
                m.Add(a, made, TKind::Request);
            break;
        }
        case 10:
            CheckFree(FreeKey(const_cast<ZtKey*>(key)), m, x, TKind::Key);
            if (m.Live(x, TKind::Key))
                m.Free(x);
            break;
        case 11: {
            const bool live = m.Live(x, TKind::Cert);
            CheckFree(FreeCert(const_cast<ZtCert*>(cert)), m, x, TKind::Cert);
            if (live)
                m.Free(x);
            break;
        }
        case 12: {
            const bool live = m.Live(x, TKind::Request);
            CheckFree(FreeCertRequest(const_cast<ZtRequest*>(request)), m, x, TKind::Request);
            if (live)
                m.Free(x);
            break;
        }
        case 13: {
            // Borrowed names are never the caller's to free.
            const bool live = m.Live(x, TKind::Name);
            CheckFree(FreeDistinguishedName(const_cast<ZtName*>(name)), m, x, TKind::Name);
            if (live)
                m.Free(x);
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Material();
    TModel model;
    for (std::size_t i = 0; i + 3 <= size && i < 3 * 64; i += 3)
        Step(model, data[i], data[i + 1], data[i + 2]);
    // Whatever is still live goes, so that runs do not pile up handles.
    for (const auto& [handle, h] : model.Handles) {
        if (!h.Live)
            continue;
        auto* p = const_cast<void*>(handle);
        if (h.Kind == TKind::Key)
            Require(FreeKey(static_cast<ZtKey*>(p)) == ZT_OK);
        if (h.Kind == TKind::Cert)
            Require(FreeCert(static_cast<ZtCert*>(p)) == ZT_OK);
        if (h.Kind == TKind::Request)
            Require(FreeCertRequest(static_cast<ZtRequest*>(p)) == ZT_OK);
        if (h.Kind == TKind::Name)
            Require(FreeDistinguishedName(static_cast<ZtName*>(p)) == ZT_OK);
    }
    return 0;
}
