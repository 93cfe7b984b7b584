// The transfer under faults, as a customer meets them: brelo-keytool moves keys onto a SoftHSM2
// token while the PKCS#11 test module makes the token vanish at call N, or ends the process
// just before or just after call N, for every call N of a full transfer. After each case
// pkcs11-tool, an independent client, checks what the token holds; then a plain retry must
// finish the transfer.
//
// One ctest test per path (in place / replace / one block) x kind (plain / compressed) x fault,
// so they run side by side; each prints its figures on a "fault matrix:" line. Which block
// counts after each call is fixed (docs/token-write.md): the new one from the call that made it
// on; the PIN is the password's from the call that changed it on.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "BankToken.h"

namespace brelo::test {
namespace {

constexpr int kDieStatus = 86;  // the test module's exit status for a process it ends

enum class Fault { Vanish, DieBefore, DieAfter };

struct MatrixCase {
    const char* name;
    bool inPlace;
    bool compressed;
    Fault fault;
    bool oneBlock = false;  // the token has room for one block: the replace destroys first
};

class FaultMatrix : public ::testing::TestWithParam<MatrixCase> {
protected:
    void SetUp() override {
        const MatrixCase& c = GetParam();
        token_.Prepare({c.inPlace, c.compressed, c.oneBlock});
    }

    BankToken token_;
};

TEST_P(FaultMatrix, EveryCallLeavesOneBlockAndARetryFinishes) {
    const MatrixCase& c = GetParam();
    // A clean transfer, traced, gives the calls to fault.
    const std::filesystem::path trace = token_.Work() / "trace";
    const CommandResult clean = token_.Transfer({{"BRELO_P11_TRACE", trace.string()}});
    ASSERT_TRUE(clean.ok()) << clean.err;
    // The calls that change what counts: the one that makes the new block, the PIN change,
    // and the closing check after which nothing can fail the transfer: the login with the new
    // PIN, and on the replace path the read-back of the relabelled block that follows it.
    std::vector<std::string> names;
    {
        std::ifstream in(trace);
        for (std::string line; std::getline(in, line);)
            names.push_back(line.substr(line.find(' ') + 1));
    }
    const int calls = static_cast<int>(names.size());
    ASSERT_GT(calls, 10);
    const auto first = [&](const std::string& name) {
        return static_cast<int>(std::find(names.begin(), names.end(), name) - names.begin()) + 1;
    };
    const int pinChange = first("C_SetPIN");
    // In place: the value change; replace: the pending object; one block: the new block, made
    // after a pending copy was refused for want of room.
    int made = first(c.inPlace ? "C_SetAttributeValue" : "C_CreateObject");
    for (int i = made; c.oneBlock && i < pinChange; ++i)
        made = names[static_cast<std::size_t>(i - 1)] == "C_CreateObject" ? i : made;
    const auto last = [&](const std::string& name) {
        return calls -
               static_cast<int>(std::find(names.rbegin(), names.rend(), name) - names.rbegin());
    };
    const int lastLogin = last("C_Login");
    const int lastCheck = std::max(lastLogin, last("C_GetAttributeValue"));
    ASSERT_LE(made, calls);
    ASSERT_LT(made, pinChange);
    ASSERT_LT(pinChange, lastLogin);

    int sound = 0, retried = 0;
    for (int n = 1; n <= calls; ++n) {
        token_.Restore();
        const std::string at = std::to_string(n);
        const CommandResult run =
            c.fault == Fault::Vanish
                ? token_.Transfer({{"BRELO_P11_VANISH_AT", at}})
                : token_.Transfer(
                      {{"BRELO_P11_DIE_AT", at},
                       {"BRELO_P11_DIE_WHEN", c.fault == Fault::DieBefore ? "before" : "after"}});
        const TokenState after = token_.Inspect();
        const bool carriedOut = c.fault == Fault::DieAfter;
        const bool newCounts = n > made || (carriedOut && n == made);
        const bool pinMoved = n > pinChange || (carriedOut && n == pinChange);
        const int exitCode = c.fault != Fault::Vanish ? kDieStatus : n > lastCheck ? 0 : 1;
        const bool caseSound = run.exitCode == exitCode &&
                               after.opensWith == (pinMoved ? "password" : "login") &&
                               after.block == (newCounts ? "new" : "old") && after.current <= 1 &&
                               after.pending <= 1 && after.current + after.pending <= 2;
        sound += caseSound;
        EXPECT_TRUE(caseSound) << "call " << n << " (" << names[static_cast<std::size_t>(n - 1)]
                               << "): exit " << run.exitCode << " (expected " << exitCode << "), "
                               << after.Describe() << ", expected "
                               << (pinMoved ? "password" : "login") << "/"
                               << (newCounts ? "new" : "old") << "\n"
                               << run.err;

        const CommandResult retry = token_.Transfer({});
        const TokenState done = token_.Inspect();
        const bool finished = retry.ok() && done.Finished() && token_.NoJournal();
        retried += finished;
        EXPECT_TRUE(finished) << "retry after call " << n << ": exit " << retry.exitCode << ", "
                              << done.Describe() << "\n"
                              << retry.err;
    }
    std::cout << "fault matrix: " << c.name << " cases=" << calls << " sound=" << sound
              << " retried=" << retried << std::endl;
    RecordProperty("cases", calls);
    RecordProperty("sound", sound);
    RecordProperty("retried", retried);
}

const MatrixCase kCases[] = {
    {"InPlace_Plain_Vanish", true, false, Fault::Vanish},
    {"InPlace_Plain_DieBefore", true, false, Fault::DieBefore},
    {"InPlace_Plain_DieAfter", true, false, Fault::DieAfter},
    {"InPlace_Compressed_Vanish", true, true, Fault::Vanish},
    {"InPlace_Compressed_DieBefore", true, true, Fault::DieBefore},
    {"InPlace_Compressed_DieAfter", true, true, Fault::DieAfter},
    {"Replace_Plain_Vanish", false, false, Fault::Vanish},
    {"Replace_Plain_DieBefore", false, false, Fault::DieBefore},
    {"Replace_Plain_DieAfter", false, false, Fault::DieAfter},
    {"Replace_Compressed_Vanish", false, true, Fault::Vanish},
    {"Replace_Compressed_DieBefore", false, true, Fault::DieBefore},
    {"Replace_Compressed_DieAfter", false, true, Fault::DieAfter},
    {"OneBlock_Plain_Vanish", false, false, Fault::Vanish, true},
    {"OneBlock_Plain_DieBefore", false, false, Fault::DieBefore, true},
    {"OneBlock_Plain_DieAfter", false, false, Fault::DieAfter, true},
};

INSTANTIATE_TEST_SUITE_P(Transfer, FaultMatrix, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MatrixCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace brelo::test
