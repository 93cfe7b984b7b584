// Library entry points.
#include "Contexts.h"
#include "SelfTest.h"

using namespace gostcsp;

namespace {

constexpr std::uint32_t kMajor = 1, kMinor = 0, kBuild = 1;

std::int32_t LoadResult = CSP_E_SELF_TEST;

TKnownAnswers Answers() {
    TKnownAnswers answers = kKnownAnswers;
#ifdef GOSTCSP_SELF_TEST_FAILS
    answers.CipherText = "27ca957f6426a1e5";
#endif
    return answers;
}

/// Before any caller can reach an entry point.
__attribute__((constructor)) void RunSelfTest() {
    LoadResult = KnownAnswerFailure(Answers()).empty() ? CSP_OK : CSP_E_SELF_TEST;
}

}  // namespace

namespace gostcsp {
std::int32_t SelfTestResult() noexcept {
    return LoadResult;
}
}  // namespace gostcsp

extern "C" {

int32_t CSPInitialize(void) {
    return SelfTestResult();
}

int32_t CSPRunInternalTests(void) {
    return SelfTestResult();
}

int32_t CSPDeInitialize(void) {
    return Guard([] {
        CipherTable().Clear();
        HashTable().Clear();
        SignTable().Clear();
        return CSP_OK;
    });
}

uint32_t CSPGetVersion(void) {
    return kMajor << 24 | kMinor << 16 | kBuild;
}

}  // extern "C"
