// ztcrypto under several threads: the bank's name attributes are there from the moment the
// library is loaded, name calls run side by side, and a handle freed while a call uses it
// stays alive until that call ends and is refused afterwards, and a certificate and a key
// serve a pool of workers through the calls that only read them. Built into the ThreadSanitizer
// run as well as the others; linked against libztcrypto.so itself, as a client loads it.
#include <gtest/gtest.h>

#include <openssl/objects.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ztcrypto.h"

namespace {

/// A growing byte stream in memory.
struct TMemory {
    std::string Bytes;
    std::int64_t Position = 0;
    std::function<void()> OnFirstRead;
};

ZtStream MemoryStream(TMemory& memory) {
    ZtStream s{};
    s.context = &memory;
    s.read = [](void* c, void* buffer, std::int64_t count) -> std::int64_t {
        auto* m = static_cast<TMemory*>(c);
        if (m->OnFirstRead)
            std::exchange(m->OnFirstRead, nullptr)();
        const std::int64_t n =
            std::max<std::int64_t>(0, std::min<std::int64_t>(count, m->Bytes.size() - m->Position));
        std::memcpy(buffer, m->Bytes.data() + m->Position, static_cast<std::size_t>(n));
        m->Position += n;
        return n;
    };
    s.write = [](void* c, const void* buffer, std::int64_t count) -> std::int64_t {
        auto* m = static_cast<TMemory*>(c);
        m->Bytes.replace(static_cast<std::size_t>(m->Position), static_cast<std::size_t>(count),
                         static_cast<const char*>(buffer), static_cast<std::size_t>(count));
        m->Position += count;
        return count;
    };
    s.seek = [](void* c, std::int64_t offset, int origin) -> std::int64_t {
        auto* m = static_cast<TMemory*>(c);
        const std::int64_t base = origin == ZT_SEEK_SET ? 0
                                  : origin == ZT_SEEK_CUR
                                      ? m->Position
                                      : static_cast<std::int64_t>(m->Bytes.size());
        return base + offset < 0 ? -1 : m->Position = base + offset;
    };
    s.size = [](void* c) -> std::int64_t { return static_cast<TMemory*>(c)->Bytes.size(); };
    s.position = [](void* c) -> std::int64_t { return static_cast<TMemory*>(c)->Position; };
    return s;
}

/// A key of its own and a certificate for it, issued to itself.
struct TKeyAndCert {
    ZtKey* Key = nullptr;
    ZtCert* Cert = nullptr;

    TKeyAndCert() {
        ZtName* name = nullptr;
        ZtRequest* request = nullptr;
        EXPECT_EQ(GenerateKey(1024, nullptr, nullptr, &Key), ZT_OK);
        EXPECT_EQ(CreateDistinguishedName(&name), ZT_OK);
        EXPECT_EQ(AddDistinguishedNameEntry(name, "CN", "USER01"), ZT_OK);
        EXPECT_EQ(AddDistinguishedNameEntry(name, "BankID", "044525"), ZT_OK);
        EXPECT_EQ(CreateCertRequest(Key, name, "", &request), ZT_OK);
        EXPECT_EQ(SignRequest(request, 1, 30, nullptr, Key, "", &Cert), ZT_OK);
        FreeCertRequest(request);
        FreeDistinguishedName(name);
    }
};

}  // namespace

TEST(ZtcryptoThreads, BankAttributesAreThereWhenTheLibraryIsLoaded) {
    // No call into the library before this: its start-up registered them.
    EXPECT_EQ(OBJ_txt2nid("BankID"), OBJ_txt2nid("1.2.980.31857264.1.1"));
    EXPECT_NE(OBJ_txt2nid("BankID"), NID_undef);
    EXPECT_NE(OBJ_txt2nid("ztIntPSBranchID"), NID_undef);
}

TEST(ZtcryptoThreads, NameCallsRunSideBySide) {
    constexpr int threads = 4, rounds = 50;
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                ZtName* name = nullptr;
                char field[32];
                std::int32_t fieldLength = sizeof field, valueLength = 0;
                const bool ok = CreateDistinguishedName(&name) == ZT_OK &&
                                AddDistinguishedNameEntry(name, "BankID", "044525") == ZT_OK &&
                                AddDistinguishedNameEntry(name, "ztIntPSBranchID", "7") == ZT_OK &&
                                GetDistinguishedNameEntry(name, 1, field, &fieldLength, nullptr,
                                                          &valueLength) == ZT_OK &&
                                std::string(field) == "ztIntPSBranchID" && valueLength == 1;
                FreeDistinguishedName(name);
                failures += ok ? 0 : 1;
            }
        });
    }
    for (auto& thread : pool) thread.join();
    EXPECT_EQ(failures, 0);
}

TEST(ZtcryptoThreads, AHandleFreedDuringACallLivesUntilTheCallEnds) {
    TKeyAndCert pair;
    TMemory plain{"pay 100 to account 40817", 0, nullptr}, package, opened;
    ZtStream plainStream = MemoryStream(plain), packageStream = MemoryStream(package),
             openedStream = MemoryStream(opened);
    ASSERT_EQ(EncryptStream(&plainStream, &packageStream, pair.Cert, "", ZT_FORMAT_DER), ZT_OK);
    package.Position = 0;
    // The caller frees both handles while the call that uses them still reads its input.
    package.OnFirstRead = [&] {
        EXPECT_EQ(FreeKey(pair.Key), ZT_OK);
        EXPECT_EQ(FreeCert(pair.Cert), ZT_OK);
    };
    EXPECT_EQ(DecryptStream(&packageStream, &openedStream, pair.Key, pair.Cert, ZT_FORMAT_DER),
              ZT_OK);
    EXPECT_EQ(opened.Bytes, plain.Bytes);
    std::int32_t size = 0;
    EXPECT_EQ(GetKeySize(pair.Key, &size), ZT_E_INVALID_HANDLE);
    EXPECT_EQ(FreeKey(pair.Key), ZT_E_INVALID_HANDLE);
    EXPECT_EQ(FreeCert(pair.Cert), ZT_E_INVALID_HANDLE);
}

TEST(ZtcryptoThreads, AFreeInOneThreadWhileAnotherUsesTheHandles) {
    for (int round = 0; round < 5; ++round) {
        TKeyAndCert pair;
        std::atomic<bool> started{false};
        std::vector<int> results;
        std::thread user([&] {
            // Until the free: answers; from the moment one call is refused, every later one is.
            int after = 0;
            for (int i = 0; i < 1'000'000 && after < 20; ++i) {
                const ZtName* subject = nullptr;
                std::int32_t count = 0, size = 0;
                int result = GetCertSubject(pair.Cert, &subject);
                if (result == ZT_OK)
                    result = GetDistinguishedNameEntryCount(subject, &count);
                if (result == ZT_OK && count != 2)
                    result = ZT_E_INTERNAL;
                if (result == ZT_OK)
                    result = GetKeySize(pair.Key, &size);
                results.push_back(result);
                after += result == ZT_OK ? 0 : 1;
                started = true;
            }
        });
        while (!started) std::this_thread::yield();
        EXPECT_EQ(FreeCert(pair.Cert), ZT_OK);
        EXPECT_EQ(FreeKey(pair.Key), ZT_OK);
        user.join();
        bool refused = false;
        for (std::size_t i = 0; i < results.size(); ++i) {
            refused = refused || results[i] != ZT_OK;
            EXPECT_EQ(results[i], refused ? ZT_E_INVALID_HANDLE : ZT_OK) << "call " << i;
        }
        EXPECT_TRUE(refused);
    }
}

// The header's promise: a certification centre's certificate and a key, loaded once, serve a
// pool of workers through the calls that only read them. Each worker checks, signs, verifies,
// reads names and serials and makes and opens packages with the same two handles.
TEST(ZtcryptoThreads, ReadOnlyHandlesServeThreadsSideBySide) {
    TKeyAndCert made;
    // As a client has it: the certificate read back from its file.
    TMemory file;
    ZtStream fileStream = MemoryStream(file);
    ZtCert* cert = nullptr;
    ASSERT_EQ(SaveCertToStream(made.Cert, &fileStream, ZT_FORMAT_PEM), ZT_OK);
    file.Position = 0;
    ASSERT_EQ(LoadCertFromStream(&fileStream, ZT_FORMAT_PEM, &cert), ZT_OK);
    const ZtKey* key = made.Key;
    const ZtName* subject = nullptr;
    ASSERT_EQ(GetCertSubject(cert, &subject), ZT_OK);

    constexpr int threads = 4, rounds = 8;
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            const std::string order = "payment order " + std::to_string(t);
            for (int i = 0; i < rounds; ++i) {
                unsigned char signature[128];
                std::int32_t length = sizeof signature;
                int valid = 0, matches = 0;
                char serial[16], field[32], value[32];
                std::int32_t serialSize = sizeof serial, fieldSize = sizeof field,
                             valueSize = sizeof value;
                ZtKey* trusted = nullptr;
                TMemory plain{order, 0, nullptr}, package, opened;
                ZtStream in = MemoryStream(plain), sealed = MemoryStream(package),
                         out = MemoryStream(opened);
                bool ok =
                    VerifyCert(cert, cert) == ZT_OK &&
                    GetTrustedPublicKey(cert, cert, &trusted) == ZT_OK &&
                    SignData(key, "SHA256", order.data(), static_cast<std::int32_t>(order.size()),
                             signature, &length) == ZT_OK &&
                    VerifySignature(trusted, "SHA256", order.data(),
                                    static_cast<std::int32_t>(order.size()), signature, length,
                                    &valid) == ZT_OK &&
                    valid == 1 && CheckCertMatchesKey(cert, key, &matches) == ZT_OK &&
                    matches == 1 && GetCertSerialNumberHex(cert, serial, &serialSize) == ZT_OK &&
                    std::string(serial) == "1" &&
                    GetDistinguishedNameEntryEx(subject, 0, field, &fieldSize, value, &valueSize) ==
                        ZT_OK &&
                    std::string(value) == "USER01" &&
                    EncryptStream(&in, &sealed, cert, "", ZT_FORMAT_DER) == ZT_OK;
                package.Position = 0;
                ok = ok && DecryptStream(&sealed, &out, key, cert, ZT_FORMAT_DER) == ZT_OK &&
                     opened.Bytes == order;
                FreeKey(trusted);
                failures += ok ? 0 : 1;
            }
        });
    }
    for (auto& thread : pool) thread.join();
    EXPECT_EQ(failures, 0);
    FreeCert(cert);
    FreeCert(made.Cert);
    FreeKey(made.Key);
}
