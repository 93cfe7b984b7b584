#include <dlfcn.h>
#include <openssl/crypto.h>

#include "core/Format.h"
#include "keytool/KeyTool.h"

namespace brelo {

namespace {

// The library the banking client loads, found the way it finds it. It is never unloaded: its
// start-up code set up OpenSSL in this process.
void ZtcryptoVersion(TKeyToolVersions& Versions) {
    void* handle = ::dlopen("libztcrypto.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr)
        return;
    using TGetVersion = int (*)();
    void* symbol = ::dlsym(handle, "ZtGetVersion");
    if (symbol != nullptr) {
        const int version = reinterpret_cast<TGetVersion>(symbol)();
        Versions.Ztcrypto =
            Format("%d.%d.%d", {version >> 16, (version >> 8) & 0xFF, version & 0xFF});
        Dl_info info{};
        if (::dladdr(symbol, &info) != 0 && info.dli_fname != nullptr)
            Versions.ZtcryptoPath = info.dli_fname;
    }
    ::dlclose(handle);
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
