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

/// What pkcs11-tool finds on the token.
struct TokenState {
    std::string opensWith;  // "password", "login" or "" (neither derived PIN)
    int current = 0;        // objects labelled BreloKeys
    int pending = 0;        // objects labelled BreloKeys.new
    std::string block;      // "new", "old" or "mixed": the block that counts
    std::string Describe() const {
        std::ostringstream out;
        out << "PIN=" << (opensWith.empty() ? "none" : opensWith) << " current=" << current
            << " pending=" << pending << " block=" << block;
        return out.str();
    }
    bool Finished() const {
        return opensWith == "password" && current == 1 && pending == 0 && block == "new";
    }
};

class OpenCryptokiTransfer : public ::testing::Test {
protected:
    /// The kind whose copy of the test module fronts openCryptoki: SafeNet (plain) or RSA
    /// (compressed, entries 10 to 15 emptied by every write).
    void UseKind(bool Compressed) {
        compressed_ = Compressed;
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

    std::vector<std::string> ToolArgs(const std::string& PinValue) const {
        return {"pkcs11-tool",   "--module", kOpenCryptokiModule,
                "--token-label", kLabel,     "--login",
                "--pin",         PinValue,   "--type",
                "data"};
    }

    /// "new" when entries 0 to 3 are the key files, 4 to 13 empty and 14, 15 the bank's; "old"
    /// when the block is the bank's; "mixed" otherwise.
    std::string Classify(const ByteString& Cell) const {
        try {
            TMemoryStream stream(Cell);
            std::unique_ptr<TMemoryStream> plain;
            if (compressed_ && Cell.substr(0, 2) == "PK")
                plain = ZipCell::Decompress(stream);
            TBreloUsbTokenFileDataHolder holder;
            TokenBlock::Parse(plain ? *plain : stream, holder);
            bool isNew = true, isOld = true;
            for (std::size_t i = 0; i < 16; ++i) {
                const ByteString& entry = holder.GetData(static_cast<int>(i));
                const bool kept = i >= 14 && !compressed_;
                isOld = isOld && entry == bank_[i];
                isNew = isNew && entry == (i < 4 ? files_[i] : kept ? bank_[i] : ByteString());
            }
            return isNew ? "new" : isOld ? "old" : "mixed";
        } catch (const std::exception&) {
            return "mixed";
        }
    }

    TokenState Inspect() {
        TokenState state;
        CommandResult listed;
        for (const char* who : {"password", "login"}) {
            auto args = ToolArgs(Pin(who == std::string("password") ? kPassword : kLogin));
            args.push_back("--list-objects");
            listed = RunCommand(args);
            if (listed.ok()) {
                state.opensWith = who;
                break;
            }
        }
        if (state.opensWith.empty())
            return state;
        std::istringstream lines(listed.out);
        for (std::string line; std::getline(lines, line);) {
            state.current += line.find("label:") != std::string::npos &&
                             line.find("'BreloKeys'") != std::string::npos;
            state.pending += line.find("label:") != std::string::npos &&
                             line.find("'BreloKeys.new'") != std::string::npos;
        }
        if (state.current + state.pending == 0)
            return state;
        auto args = ToolArgs(Pin(state.opensWith == "password" ? kPassword : kLogin));
        args.insert(args.end(), {"--application-label", "Brelo", "--label",
                                 state.pending > 0 ? "BreloKeys.new" : "BreloKeys", "--read-object",
                                 "--output-file", (work_ / "read").string()});
        const CommandResult read = RunCommand(args);
        state.block = read.ok() ? Classify(ReadFile(work_ / "read")) : "unreadable";
        return state;
    }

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
