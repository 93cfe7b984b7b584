// The transfer on a second real PKCS#11 implementation: openCryptoki's software token, which
// keeps a data object's changed value, so the in-place path runs on a library written apart
// from SoftHSM2 and from this project. brelo-keytool reaches it through a vendor copy of the
// PKCS#11 test module; pkcs11-tool checks what it holds. The fault matrix runs over it too: the
// token vanishes, or the process dies just before or just after, at every call N of a transfer,
// and a plain retry must finish the transfer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BankToken.h"
#include "brelo_test/Command.h"
#include "brelo_test/OpenCryptoki.h"
#include "brelo_test/Pkcs11Tool.h"
#include "brelo_test/ScopedEnv.h"
#include "brelo_test/TempDir.h"
#include "core/Streams.h"
#include "token/BreloUsbTokenUtils.h"
#include "token/TokenBlock.h"
#include "token/ZipCell.h"
#include "token/nkiTokenCodes.h"

namespace brelo::test {
namespace {

const std::string kLogin = "USER01";
const std::string kPassword = "Пароль 01";
const std::string kLabel = "OCK key";
constexpr int kDieStatus = 86;  // the test module's exit status for a process it ends

std::string Pin(const std::string& Text) {
    return TnkiTokenCodes::DerivePinCode(Text).str();
}

ByteString BlockOf(const std::vector<ByteString>& Entries) {
    TBreloUsbTokenFileDataHolder holder;
    for (std::size_t i = 0; i < Entries.size(); ++i)
        holder.SetData(static_cast<int>(i), Entries[i]);
    return TokenBlock::Serialize(holder);
}

class OpenCryptokiTransfer : public ::testing::Test {
protected:
    /// The kind whose copy of the test module fronts openCryptoki: SafeNet (plain) or RSA
    /// (compressed, entries 10 to 15 emptied by every write).
    void UseKind(bool Compressed) {
        compressed_ = Compressed;
        inspector_.Expect(files_, bank_, Compressed);
        kind_.clear();
        kind_.push_back(std::make_unique<ScopedEnv>(
            "BRELO_P11_MANUFACTURER", Compressed ? "RSA Security Inc." : "SafeNet, Inc."));
        kind_.push_back(std::make_unique<ScopedEnv>("BRELO_P11_FAULT_MODULE",
                                                    Compressed ? "libpkcs11.so" : "libeToken.so"));
    }

    void SetUp() override {
        UseKind(false);
        StartOpenCryptoki();
        RequireProgram("openssl", "openssl");
        const CommandResult made =
            RunCommand({"bash", BRELO_MAKE_KEY_FOLDER, keys_.path().string(), kLogin, kPassword});
        ASSERT_TRUE(made.ok()) << made.err;
        std::filesystem::remove_all(keys_ / ".fixture");
        for (const char* name : {"CA.CER", "TRANSPORT.CER", "USER01.CER", "USER01.KEY"})
            files_.push_back(ReadFileBytes((keys_ / name).string()));
        inspector_.Expect(files_, bank_, compressed_);
        PrepareToken();
    }

    /// The token as the bank hands it out: the login's PIN and the bank's block.
    void PrepareToken() {
        InitOpenCryptokiToken(kLabel, Pin(kLogin));
        WriteKeysObject(kOpenCryptokiModule, kLabel, Pin(kLogin), BlockOf(bank_));
    }

    CommandResult Transfer(const std::vector<std::pair<const char*, std::string>>& Faults = {}) {
        std::vector<std::unique_ptr<ScopedEnv>> set;
        for (const auto& [name, value] : Faults)
            set.push_back(std::make_unique<ScopedEnv>(name, value));
        return RunCommand({BRELO_KEYTOOL, "transfer", "--login", kLogin, "--keys",
                           keys_.path().string(), "--first"},
                          kPassword + "\n");
    }

    TokenState Inspect() const { return inspector_.Inspect(); }

    /// The calls of a clean transfer, one "N C_Name" line each.
    std::vector<std::string> TracedTransfer() {
        const std::filesystem::path trace = work_ / "trace";
        std::filesystem::remove(trace);
        const CommandResult clean = Transfer({{"BRELO_P11_TRACE", trace.string()}});
        EXPECT_TRUE(clean.ok()) << clean.err;
        std::vector<std::string> calls;
        std::ifstream in(trace);
        for (std::string line; std::getline(in, line);) calls.push_back(line);
        return calls;
    }

    TempDir keys_{"brelo-ock-keys"}, work_{"brelo-ock-work"}, locks_{"brelo-ock-locks"};
    std::vector<ByteString> files_;
    const std::vector<ByteString> bank_ = {
        "", "", "",         "",        "", "", "req",      "new key",
        "", "", "old cert", "old key", "", "", "fourteen", "fifteen"};
    bool compressed_ = false;
    TokenInspector inspector_{kOpenCryptokiModule, kLabel, Pin(kLogin), Pin(kPassword),
                              work_.path()};
    ScopedEnv target_{"BRELO_P11_TARGET", kOpenCryptokiModule};
    ScopedEnv memory_{"BRELO_P11_TOTAL_PRIVATE", "65536"};
    ScopedEnv locks_env_{"BRELO_TOKEN_LOCK_DIR", locks_.path().string()};
    // openCryptoki's software token leaves allocations behind in a module it has unloaded by
    // the end, which a leak checker cannot tell apart from the program's: in a sanitizer build,
    // brelo-keytool is checked for leaks on SoftHSM2 (the other tests), not here.
    ScopedEnv leaks_{"ASAN_OPTIONS", WithoutLeakCheck()};

    static std::string WithoutLeakCheck() {
        const char* given = std::getenv("ASAN_OPTIONS");
        return (given != nullptr && *given != '\0' ? std::string(given) + ":" : std::string()) +
               "detect_leaks=0";
    }
    std::vector<std::unique_ptr<ScopedEnv>> kind_;
};

// The value changes in place (no object is made or destroyed), the PIN moves to the
// password's, and a second transfer onto the customer's token succeeds as well.
TEST_F(OpenCryptokiTransfer, WritesInPlaceAndMovesThePin) {
    const std::vector<std::string> calls = TracedTransfer();
    std::string names;
    for (const std::string& call : calls) names += call.substr(call.find(' ')) + "\n";
    EXPECT_NE(names.find(" C_SetAttributeValue\n"), std::string::npos) << names;
    EXPECT_EQ(names.find(" C_CreateObject\n"), std::string::npos) << names;
    EXPECT_EQ(names.find(" C_DestroyObject\n"), std::string::npos) << names;
    const TokenState after = Inspect();
    EXPECT_TRUE(after.Finished()) << after.Describe();

    const CommandResult again = Transfer();
    EXPECT_TRUE(again.ok()) << again.err;
    const TokenState done = Inspect();
    EXPECT_TRUE(done.Finished()) << done.Describe();
}

enum class Fault { Vanish, DieBefore, DieAfter };

struct MatrixCase {
    const char* name;
    bool compressed;
    Fault fault;
};

class OpenCryptokiFaultMatrix : public OpenCryptokiTransfer,
                                public ::testing::WithParamInterface<MatrixCase> {};

TEST_P(OpenCryptokiFaultMatrix, EveryCallLeavesOneBlockAndARetryFinishes) {
    const Fault fault = GetParam().fault;
    UseKind(GetParam().compressed);
    // The calls that change what counts (docs/token-write.md): the value change that makes the
    // new block, the PIN change, and the closing login after which nothing fails the transfer.
    std::vector<std::string> names;
    for (const std::string& call : TracedTransfer())
        names.push_back(call.substr(call.find(' ') + 1));
    const int calls = static_cast<int>(names.size());
    ASSERT_GT(calls, 10);
    const auto first = [&](const std::string& name) {
        return static_cast<int>(std::find(names.begin(), names.end(), name) - names.begin()) + 1;
    };
    const int made = first("C_SetAttributeValue");
    const int pinChange = first("C_SetPIN");
    const int lastLogin =
        calls -
        static_cast<int>(std::find(names.rbegin(), names.rend(), "C_Login") - names.rbegin());
    ASSERT_LT(made, pinChange);
    ASSERT_LT(pinChange, lastLogin);
    ASSERT_LE(lastLogin, calls);
    int sound = 0, retried = 0;
    for (int n = 1; n <= calls; ++n) {
        PrepareToken();
        const std::string at = std::to_string(n);
        const CommandResult run =
            fault == Fault::Vanish ? Transfer({{"BRELO_P11_VANISH_AT", at}})
                                   : Transfer({{"BRELO_P11_DIE_AT", at},
                                               {"BRELO_P11_DIE_WHEN",
                                                fault == Fault::DieBefore ? "before" : "after"}});
        const TokenState after = Inspect();
        // A call the module carried out before ending the process counts as made.
        const bool carriedOut = fault == Fault::DieAfter;
        const bool newCounts = n > made || (carriedOut && n == made);
        const bool pinMoved = n > pinChange || (carriedOut && n == pinChange);
        const int exitCode = fault != Fault::Vanish ? kDieStatus : n > lastLogin ? 0 : 1;
        const std::string opens = pinMoved ? "password" : "login";
        const std::string block = newCounts ? "new" : "old";
        // In place: the one object changes its value, no other is ever made.
        const bool caseSound = run.exitCode == exitCode && after.opensWith == opens &&
                               after.block == block && after.current == 1 && after.pending == 0;
        sound += caseSound;
        EXPECT_TRUE(caseSound) << "call " << n << " (" << names[static_cast<std::size_t>(n - 1)]
                               << "): exit " << run.exitCode << " (expected " << exitCode << "), "
                               << after.Describe() << ", expected " << opens << "/" << block << "\n"
                               << run.err;

        const CommandResult retry = Transfer();
        const TokenState done = Inspect();
        retried += retry.ok() && done.Finished();
        EXPECT_TRUE(retry.ok() && done.Finished())
            << "retry after call " << n << ": exit " << retry.exitCode << ", " << done.Describe()
            << "\n"
            << retry.err;
    }
    std::cout << "fault matrix: OpenCryptoki_" << GetParam().name << " cases=" << calls
              << " sound=" << sound << " retried=" << retried << std::endl;
}

const MatrixCase kCases[] = {
    {"InPlace_Plain_Vanish", false, Fault::Vanish},
    {"InPlace_Plain_DieBefore", false, Fault::DieBefore},
    {"InPlace_Plain_DieAfter", false, Fault::DieAfter},
    {"InPlace_Compressed_Vanish", true, Fault::Vanish},
    {"InPlace_Compressed_DieBefore", true, Fault::DieBefore},
    {"InPlace_Compressed_DieAfter", true, Fault::DieAfter},
};

INSTANTIATE_TEST_SUITE_P(Transfer, OpenCryptokiFaultMatrix, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MatrixCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace brelo::test
