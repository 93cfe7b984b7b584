// The self-test the library runs when it is loaded: the published answers pass and a wrong
// answer of any one algorithm is caught; a library whose self-test failed answers every call
// with its own code, and the program turns that into one sentence.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "SelfTest.h"
#include "core/Crypto.h"
#include "gost/ZTCiferHead.h"
#include "gost/ZtCiferNew.h"
#include "gostcsp.h"

using namespace gostcsp;

TEST(GostCspSelfTest, ThePublishedAnswersPassAndAWrongOneIsCaught) {
    EXPECT_EQ(KnownAnswerFailure(kKnownAnswers), "");
    const struct {
        std::string_view TKnownAnswers::*field;
        std::string_view wrong, caught;
    } cases[] = {
        {&TKnownAnswers::CipherText, "27ca957f6426a1e5", "cipher"},
        {&TKnownAnswers::CipherPlain, "0102030405060709", "cipher"},
        {&TKnownAnswers::HashMessage, "abd", "hash"},
        {&TKnownAnswers::HashDigest,
         "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42d", "hash"},
        {&TKnownAnswers::S, "3F0DD5D4400D47C08E4CE505FF7434B6DBF729592E37C74856DAB85115A60956",
         "signature"},
        {&TKnownAnswers::H, "3534454132454236443134453437313943363345374143423445413631454231",
         "signature"},
    };
    for (const auto& c : cases) {
        TKnownAnswers answers = kKnownAnswers;
        answers.*c.field = c.wrong;
        EXPECT_EQ(KnownAnswerFailure(answers), c.caught) << c.wrong;
    }
    EXPECT_EQ(CSPRunInternalTests(), CSP_OK);
}

namespace {

/// The library built to fail its self-test, loaded on its own.
class FailedLibrary {
public:
    FailedLibrary() : FHandle(dlopen(GOSTCSP_SELF_TEST_FAILS_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {}
    ~FailedLibrary() {
        if (FHandle)
            dlclose(FHandle);
    }
    FailedLibrary(const FailedLibrary&) = delete;
    FailedLibrary& operator=(const FailedLibrary&) = delete;
    bool Loaded() const { return FHandle != nullptr; }
    template <typename Fn>
    Fn* Get(const char* name) const {
        return reinterpret_cast<Fn*>(dlsym(FHandle, name));
    }

private:
    void* FHandle;
};

#define ENTRY(lib, name) lib.Get<decltype(::name)>(#name)

}  // namespace

TEST(GostCspSelfTest, AfterAFailedSelfTestEveryCallAnswersWithItsCode) {
    FailedLibrary lib;
    ASSERT_TRUE(lib.Loaded()) << dlerror();
    CSP_HANDLE h = 0;
    std::uint8_t key[32] = {}, buffer[64] = {};
    std::uint32_t size = sizeof buffer;
    const std::function<std::int32_t()> calls[] = {
        [&] { return ENTRY(lib, CSPInitialize)(); },
        [&] { return ENTRY(lib, CSPRunInternalTests)(); },
        [&] { return ENTRY(lib, CSPG28147CreateCtx)(&h, CSP_G28147_ENCRYPT, 0, key); },
        [&] { return ENTRY(lib, CSPG28147ProcessData)(h, buffer, 8); },
        [&] { return ENTRY(lib, CSPG3411CreateCtx)(&h, 0); },
        [&] { return ENTRY(lib, CSPG3411Final)(h, buffer, &size); },
        [&] { return ENTRY(lib, CSPG3410CreateCtx)(&h); },
        [&] { return ENTRY(lib, CSPG3410GetKeyP)(h, buffer, &size); },
        [&] { return ENTRY(lib, CSPG3410VerifySign)(h, h, buffer); },
        [&] { return ENTRY(lib, CSPImitCreateCtx)(&h, key); },
        [&] { return ENTRY(lib, CSPDeInitialize)(); },
    };
    for (const auto& call : calls) EXPECT_EQ(call(), CSP_E_SELF_TEST);
    EXPECT_EQ(h, 0u) << "no context was made";
    EXPECT_EQ(ENTRY(lib, CSPGetVersion)() >> 24, 1u) << "the version still answers";
}

TEST(GostCspSelfTest, TheProgramSaysSoInOneSentence) {
    brelo::SetGostProviderFileName(GOSTCSP_SELF_TEST_FAILS_LIBRARY);
    brelo::TZtCifer cifer;
    try {
        cifer.GenerateKeyPair();
        ADD_FAILURE() << "no failure";
    } catch (const brelo::ECiferError& e) {
        EXPECT_EQ(e.Message(), "GostSelfTestFailed");
    }
    brelo::SetGostProviderFileName("libgostcsp.so");
}
