// Round trips of the whole brelo-keytool transfer command: a real token answers each PKCS#11
// call over USB (or a network, for a forwarded token), so the command lists the slots once per
// step, logs in once per session it needs and reads the token information it can reuse once.
// The test module's trace counts the calls; the figures are the ones docs/token-write.md gives.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "BankToken.h"

namespace brelo::test {
namespace {

struct TCalls {
    int calls = 0, logins = 0, tokenInfo = 0, listings = 0;
    std::string trace;
};

TCalls Count(const std::filesystem::path& Trace) {
    TCalls counted;
    std::ifstream in(Trace);
    std::string previous;
    for (std::string line; std::getline(in, line);) {
        const std::string name = line.substr(line.find(' ') + 1);
        ++counted.calls;
        counted.logins += name == "C_Login";
        counted.tokenInfo += name == "C_GetTokenInfo";
        // A listing asks for the count and then fills the list: the first of the pair counts.
        counted.listings += name == "C_GetSlotList" && previous != "C_GetSlotList";
        counted.trace += name + " ";
        previous = name;
    }
    return counted;
}

struct RoundTripCase {
    const char* name;
    TokenPath path;
    int calls, logins, tokenInfo, listings;
};

class RoundTrips : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrips, WholeTransferStaysWithinItsCalls) {
    const RoundTripCase& c = GetParam();
    BankToken token;
    token.Prepare(c.path);
    ASSERT_FALSE(HasFatalFailure());
    const std::filesystem::path trace = token.Work() / "trace";
    const CommandResult run = token.Transfer({{"BRELO_P11_TRACE", trace.string()}});
    ASSERT_TRUE(run.ok()) << run.err;
    const TokenState after = token.Inspect();
    ASSERT_EQ(after.block, "new") << after.Describe();
    ASSERT_EQ(after.opensWith, "password") << after.Describe();

    const TCalls n = Count(trace);
    std::cout << "round trips: " << c.name << " calls=" << n.calls << " logins=" << n.logins
              << " token-info=" << n.tokenInfo << " listings=" << n.listings << std::endl;
    EXPECT_LE(n.calls, c.calls) << n.trace;
    EXPECT_LE(n.logins, c.logins) << n.trace;
    EXPECT_LE(n.tokenInfo, c.tokenInfo) << n.trace;
    EXPECT_LE(n.listings, c.listings) << n.trace;
}

// The token's listing shows two slots (SoftHSM2 keeps a free one), so it reads the token
// information twice. The replace path proves its block twice through a fresh instance of the
// library (the pending copy before the old block goes, the relabel with the login that takes the
// new PIN): 40 calls and 5 C_GetTokenInfo are its floor with those proofs.
const RoundTripCase kRoundTrips[] = {
    {"InPlace", {true, false, false}, 32, 3, 4, 1},
    {"Replace", {false, false, false}, 40, 3, 5, 1},
    {"OneBlock", {false, false, true}, 40, 3, 5, 1},
};

INSTANTIATE_TEST_SUITE_P(Transfer, RoundTrips, ::testing::ValuesIn(kRoundTrips),
                         [](const ::testing::TestParamInfo<RoundTripCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace brelo::test
