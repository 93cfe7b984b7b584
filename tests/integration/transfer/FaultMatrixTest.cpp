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
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "brelo_test/Command.h"
#include "brelo_test/ReferencePins.h"
#include "brelo_test/ScopedEnv.h"
#include "brelo_test/SoftHsmStore.h"
#include "brelo_test/TempDir.h"
#include "core/Crypto.h"
#include "core/Streams.h"
#include "token/BreloUsbTokenUtils.h"
#include "token/TokenBlock.h"
#include "token/ZipCell.h"

namespace brelo::test {
namespace {

const std::string kLogin = "USER01";
const std::string kPassword = "Пароль-2";
const std::string kLabel = "Matrix key";
constexpr int kDieStatus = 86;  // the test module's exit status for a process it ends

std::string Pin(const std::string& Text) {
    return ReferencePin(Text);
}

enum class Fault { Vanish, DieBefore, DieAfter };

struct MatrixCase {
    const char* name;
    bool inPlace;
    bool compressed;
    Fault fault;
    bool oneBlock = false;  // the token has room for one block: the replace destroys first
};

/// What pkcs11-tool finds on the token.
struct TokenState {
    std::string opensWith;  // "password", "login" or "" (neither derived PIN)
    int current = 0;        // objects labelled BreloKeys
    int pending = 0;        // objects labelled BreloKeys.new (with their digest)
    std::string block;      // "new", "old" or "mixed": the block that counts
    bool journal = false;   // the block that counts is the workstation's journal
    std::string Describe() const {
        std::ostringstream out;
        out << "PIN=" << (opensWith.empty() ? "none" : opensWith) << " current=" << current
            << " pending=" << pending << " block=" << block << (journal ? " (journal)" : "");
        return out.str();
    }
};

class FaultMatrix : public ::testing::TestWithParam<MatrixCase> {
protected:
    void SetUp() override {
        RequireProgram("pkcs11-tool", "opensc");
        RequireProgram("openssl", "openssl");
        const CommandResult made =
            RunCommand({"bash", BRELO_MAKE_KEY_FOLDER, keys_.path().string(), kLogin, kPassword});
        ASSERT_TRUE(made.ok()) << made.err;
        std::filesystem::remove_all(keys_ / ".fixture");
        for (const char* name : {"CA.CER", "TRANSPORT.CER", "USER01.CER", "USER01.KEY"})
            files_.push_back(ReadFileBytes((keys_ / name).string()));

        const MatrixCase& c = GetParam();
        store_.InitToken(kLabel, "87654321", Pin(kLogin));
        bank_ = {"", "", "",         "",        "", "", "req",      "new key",
                 "", "", "old cert", "old key", "", "", "fourteen", "fifteen"};
        if (c.oneBlock) {
            // As large as the new block, on a token with room for one of them.
            bank_[10] = ByteString(4000, 'o');
            std::vector<ByteString> next(16);
            for (std::size_t i = 0; i < 4; ++i) next[i] = files_[i];
            next[14] = bank_[14];
            next[15] = bank_[15];
            const std::size_t largest = std::max(BlockOf(next).size(), BlockOf(bank_).size());
            env_.push_back(
                std::make_unique<ScopedEnv>("BRELO_P11_CAPACITY", std::to_string(largest + 300)));
        }
        WriteObject(Pin(kLogin), "BreloKeys", BlockOf(bank_));
        std::filesystem::copy(store_.folder() / "tokens", snapshot_.path() / "tokens",
                              std::filesystem::copy_options::recursive);
        env_.push_back(std::make_unique<ScopedEnv>(
            "BRELO_P11_MANUFACTURER", c.compressed ? "RSA Security Inc." : "SafeNet, Inc."));
        env_.push_back(std::make_unique<ScopedEnv>("BRELO_P11_TOTAL_PRIVATE", "65536"));
        env_.push_back(std::make_unique<ScopedEnv>("BRELO_P11_FAULT_MODULE",
                                                   c.compressed ? "libpkcs11.so" : "libeToken.so"));
        env_.push_back(std::make_unique<ScopedEnv>("BRELO_TOKEN_LOCK_DIR", locks_.path().string()));
        env_.push_back(std::make_unique<ScopedEnv>("XDG_STATE_HOME", state_.path().string()));
        if (c.inPlace)
            env_.push_back(std::make_unique<ScopedEnv>("BRELO_P11_DATA_VALUE_WRITABLE", "1"));
    }

    static ByteString BlockOf(const std::vector<ByteString>& Entries) {
        TBreloUsbTokenFileDataHolder holder;
        for (std::size_t i = 0; i < Entries.size(); ++i)
            holder.SetData(static_cast<int>(i), Entries[i]);
        return TokenBlock::Serialize(holder);
    }

    std::vector<std::string> ToolArgs(const std::string& PinValue) const {
        return {"pkcs11-tool", "--module", kSoftHsmModule, "--token-label", kLabel,
                "--login",     "--pin",    PinValue,       "--type",        "data"};
    }

    void WriteObject(const std::string& PinValue, const std::string& Label,
                     const ByteString& Value) {
        WriteFile(work_ / "value", Value);
        auto args = ToolArgs(PinValue);
        args.insert(args.end(), {"--application-label", "Brelo", "--label", Label, "--private",
                                 "--write-object", (work_ / "value").string()});
        const CommandResult r = RunCommand(args);
        ASSERT_TRUE(r.ok()) << r.err;
    }

    /// The token as the snapshot taken after preparing it, and no journal.
    void RestoreToken() {
        std::filesystem::remove_all(state_ / "brelo-keytransfer");
        std::filesystem::remove_all(store_.folder() / "tokens");
        std::filesystem::copy(snapshot_.path() / "tokens", store_.folder() / "tokens",
                              std::filesystem::copy_options::recursive);
    }

    CommandResult Transfer(const std::vector<std::pair<const char*, std::string>>& Faults) {
        std::vector<std::unique_ptr<ScopedEnv>> set;
        for (const auto& [name, value] : Faults)
            set.push_back(std::make_unique<ScopedEnv>(name, value));
        return RunCommand({BRELO_KEYTOOL, "transfer", "--login", kLogin, "--keys",
                           keys_.path().string(), "--first"},
                          kPassword + "\n");
    }

    /// "new" when entries 0 to 3 are the key files and 4 to 13 empty, "old" when the block is
    /// the bank's, "mixed" otherwise.
    std::string Classify(const ByteString& Cell) const {
        try {
            TMemoryStream stream(Cell);
            std::unique_ptr<TMemoryStream> plain;
            if (GetParam().compressed && Cell.substr(0, 2) == "PK")
                plain = ZipCell::Decompress(stream);
            TBreloUsbTokenFileDataHolder holder;
            TokenBlock::Parse(plain ? *plain : stream, holder);
            bool isNew = true, isOld = true;
            for (int i = 0; i < 16; ++i) {
                const ByteString& entry = holder.GetData(i);
                isOld = isOld && entry == bank_[static_cast<std::size_t>(i)];
                const ByteString expected = i < 4 ? files_[static_cast<std::size_t>(i)]
                                            : i < 14 || GetParam().compressed
                                                ? ByteString()
                                                : bank_[static_cast<std::size_t>(i)];
                isNew = isNew && entry == expected;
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
        std::string pendingLabel;
        for (std::string line; std::getline(lines, line);) {
            const auto quote = line.find('\'');
            if (line.find("label:") == std::string::npos || quote == std::string::npos)
                continue;
            const std::string label = line.substr(quote + 1, line.rfind('\'') - quote - 1);
            state.current += label == "BreloKeys";
            if (label.starts_with("BreloKeys.new")) {
                ++state.pending;
                pendingLabel = label;
            }
        }
        const std::string pin = Pin(state.opensWith == "password" ? kPassword : kLogin);
        // A pending object counts when its value matches the digest in its label.
        if (state.pending > 0) {
            const ByteString value = ReadObject(pin, pendingLabel);
            const std::string digest = HexLower(Sha256(value).substr(0, 16));
            if (pendingLabel == "BreloKeys.new:" + digest) {
                state.block = Classify(value);
                return state;
            }
        }
        if (state.current > 0) {
            state.block = Classify(ReadObject(pin, "BreloKeys"));
            return state;
        }
        // Nothing on the token: the block is the journal's, which the next write puts back.
        for (const auto& entry : std::filesystem::directory_iterator(state_.path())) {
            for (const auto& file : std::filesystem::directory_iterator(entry.path())) {
                if (file.path().extension() == ".new")
                    continue;  // not yet renamed into place: no journal
                const ByteString content = ReadFile(file.path());
                std::size_t at = 0;
                for (int line = 0; line < 3 && at != std::string::npos; ++line)
                    at = content.find('\n', at) + 1;
                state.journal = true;
                state.block = Classify(content.substr(at + 32));
            }
        }
        return state;
    }

    bool NoJournal() const {
        const std::filesystem::path folder = state_ / "brelo-keytransfer";
        return !std::filesystem::exists(folder) || std::filesystem::is_empty(folder);
    }

    ByteString ReadObject(const std::string& PinValue, const std::string& Label) {
        auto args = ToolArgs(PinValue);
        args.insert(args.end(), {"--application-label", "Brelo", "--label", Label, "--read-object",
                                 "--output-file", (work_ / "read").string()});
        const CommandResult read = RunCommand(args);
        return read.ok() ? ReadFile(work_ / "read") : ByteString("unreadable");
    }

    SoftHsmStore store_;
    TempDir keys_{"brelo-matrix-keys"}, snapshot_{"brelo-matrix-snapshot"},
        work_{"brelo-matrix-work"}, locks_{"brelo-matrix-locks"}, state_{"brelo-matrix-state"};
    std::vector<ByteString> files_, bank_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_P(FaultMatrix, EveryCallLeavesOneBlockAndARetryFinishes) {
    const MatrixCase& c = GetParam();
    // A clean transfer, traced, gives the calls to fault.
    const std::filesystem::path trace = work_ / "trace";
    const CommandResult clean = Transfer({{"BRELO_P11_TRACE", trace.string()}});
    ASSERT_TRUE(clean.ok()) << clean.err;
    // The calls that change what counts: the one that makes the new block, the PIN change,
    // and the closing login after which nothing can fail the transfer.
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
    const int lastLogin =
        calls -
        static_cast<int>(std::find(names.rbegin(), names.rend(), "C_Login") - names.rbegin());
    ASSERT_LE(made, calls);
    ASSERT_LT(made, pinChange);
    ASSERT_LT(pinChange, lastLogin);

    int sound = 0, retried = 0;
    for (int n = 1; n <= calls; ++n) {
        RestoreToken();
        const std::string at = std::to_string(n);
        const CommandResult run =
            c.fault == Fault::Vanish
                ? Transfer({{"BRELO_P11_VANISH_AT", at}})
                : Transfer(
                      {{"BRELO_P11_DIE_AT", at},
                       {"BRELO_P11_DIE_WHEN", c.fault == Fault::DieBefore ? "before" : "after"}});
        const TokenState after = Inspect();
        const bool carriedOut = c.fault == Fault::DieAfter;
        const bool newCounts = n > made || (carriedOut && n == made);
        const bool pinMoved = n > pinChange || (carriedOut && n == pinChange);
        const int exitCode = c.fault != Fault::Vanish ? kDieStatus : n > lastLogin ? 0 : 1;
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

        const CommandResult retry = Transfer({});
        const TokenState done = Inspect();
        const bool finished = retry.ok() && done.opensWith == "password" && done.current == 1 &&
                              done.pending == 0 && done.block == "new" && NoJournal();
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
