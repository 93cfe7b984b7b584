#include <openssl/crypto.h>

#include "core/DynamicLibrary.h"
#include "core/Format.h"
#include "keytool/KeyTool.h"

namespace brelo {

namespace {

// The library the banking client loads, found the way it finds it and checked as every library
// is. It is never unloaded: its start-up code set up OpenSSL in this process.
void ZtcryptoVersion(TKeyToolVersions& Versions) {
    TDynamicLibrary library("libztcrypto.so.1");
    using TGetVersion = int (*)();
    void* symbol = library.Symbol("ZtGetVersion");
    if (symbol != nullptr) {
        const int version = reinterpret_cast<TGetVersion>(symbol)();
        Versions.Ztcrypto =
            Format("%d.%d.%d", {version >> 16, (version >> 8) & 0xFF, version & 0xFF});
        Versions.ZtcryptoPath = library.Path();
    }
    library.Keep();
}

}  // namespace

TKeyToolVersions KeyToolVersions() {
    TKeyToolVersions versions;
    versions.Program = BRELO_VERSION;
    ZtcryptoVersion(versions);
    versions.OpenSSL = OpenSSL_version(OPENSSL_VERSION);
    return versions;
}

std::string KeyToolVersionText(const TKeyToolVersions& Versions) {
    return "brelo-keytool " + Versions.Program + "\n" +
           (Versions.Ztcrypto.empty()
                ? std::string("ztcrypto: libztcrypto.so.1 не найдена")
                : "ztcrypto " + Versions.Ztcrypto + " (" + Versions.ZtcryptoPath + ")") +
           "\n" + Versions.OpenSSL + "\n";
}

}  // namespace brelo
