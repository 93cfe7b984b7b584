// brelo-keytool transfer onto a native token, with the token pulled out at every call of a
// full transfer, or the program killed just before or just after it (libnkicnt's injected
// faults, docs/nkicnt.md). After each case the device tool, which reads the device folder
// itself, checks what the customer is left with; then a plain retry must finish the transfer.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "brelo_test/Command.h"
#include "brelo_test/ReferencePins.h"
#include "brelo_test/ScopedEnv.h"
#include "brelo_test/TempDir.h"
#include "token/TokenBlock.h"
#include "token/nkiGetPinDefault.h"

namespace brelo {
namespace {

using test::CommandResult;
using test::RunCommand;
using test::ScopedEnv;

const std::string kLogin = "USER01";
const std::string kPassword = "p@ss w0rd";  // texts of reference/pins.md
const std::string kDevice = "Bank key";
const std::string kSuccess =
    "Ключи пользователя USER01 перенесены на USB-токен «Bank key» (номер 00A1-B2C3-D4E5-F607)\n";
constexpr int kInjectedDeath = 70;

ByteString BlockOf(const std::vector<ByteString>& entries) {
    TBreloUsbTokenFileDataHolder holder;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        holder.SetData(static_cast<int>(i), entries[i]);
    }
    return TokenBlock::Serialize(holder);
}

std::vector<ByteString> EntriesOf(const ByteString& cell) {
    TMemoryStream stream(cell);
    TBreloUsbTokenFileDataHolder holder;
    TokenBlock::Parse(stream, holder);
    std::vector<ByteString> entries;
    for (int i = 0; i < 16; ++i) {
        entries.push_back(holder.GetData(i));
    }
    return entries;
}

/// What the bank left on the token: leftovers in 6 to 15, nothing in 0 to 5.
const std::vector<ByteString> kOldEntries = {
    "", "", "",         "",        "", "", "request",  "new key",
    "", "", "old cert", "old key", "", "", "fourteen", "fifteen"};

struct Mode {
    const char* name;
    const char* variable;
};

class NativeFaultMatrix : public ::testing::Test {
protected:
    void SetUp() override {
        const CommandResult made =
            RunCommand({BRELO_MAKE_KEY_FOLDER, keys_.path().string(), kLogin, kPassword});
        ASSERT_TRUE(made.ok()) << made.err;
        for (const char* name : {"CA.CER", "TRANSPORT.CER", "USER01.CER", "USER01.KEY"}) {
            files_.push_back(test::ReadFile(keys_.path() / name));
        }
        newEntries_ = kOldEntries;
        for (int i = 0; i < 6; ++i) {
            newEntries_[static_cast<std::size_t>(i)] =
                i < 4 ? files_[static_cast<std::size_t>(i)] : "";
        }
        for (int i = 6; i < 14; ++i) {
            newEntries_[static_cast<std::size_t>(i)].clear();
        }
    }

    CommandResult Device(const std::vector<std::string>& args, const std::string& input = "") {
        std::vector<std::string> argv{NKICNT_DEVICE_TOOL};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunCommand(argv, input);
    }

    /// A fresh device as the bank hands it out: the login-derived PIN and the old block.
    void FreshDevice() {
        std::filesystem::remove_all(devices_.path() / kDevice);
        ASSERT_TRUE(
            Device({"create", kDevice, "--uid", "00A1B2C3D4E5F607", "--pin",
                    test::ReferenceNativePin(kLogin), "--puk", test::ReferenceNativePuk("A")})
                .ok());
        ASSERT_TRUE(Device({"write", kDevice, "1"}, BlockOf(kOldEntries)).ok());
    }

    CommandResult Transfer() {
        return RunCommand({BRELO_KEYTOOL, "transfer", "--login", kLogin, "--keys",
                           keys_.path().string(), "--first"},
                          kPassword + "\n");
    }

    /// What the device holds, seen by the device tool. Empty when a check failed.
    struct Seen {
        bool oldBlock = false, newBlock = false, loginPin = false, passwordPin = false;
    };
    Seen Look() {
        Seen seen;
        const CommandResult cell = Device({"read", kDevice, "1"});
        EXPECT_TRUE(cell.ok()) << cell.err;
        try {
            const std::vector<ByteString> entries = EntriesOf(cell.out);
            seen.oldBlock = entries == kOldEntries;
            seen.newBlock = entries == newEntries_;
        } catch (const std::exception&) {
        }
        seen.loginPin = Device({"pin-is", kDevice, test::ReferenceNativePin(kLogin)}).ok();
        seen.passwordPin = Device({"pin-is", kDevice, test::ReferenceNativePin(kPassword)}).ok();
        return seen;
    }

    /// The entry points a transfer that meets no fault calls, in order.
    std::vector<std::string> CallsOfAFullTransfer() {
        FreshDevice();
        const auto log = devices_.path() / "calls.log";
        std::filesystem::remove(log);
        {
            ScopedEnv logging("NKICNT_TEST_CALL_LOG", log.string());
            const CommandResult clean = Transfer();
            EXPECT_EQ(clean.out, kSuccess) << clean.err;
        }
        std::istringstream lines(test::ReadFile(log));
        std::vector<std::string> calls;
        for (std::string line; std::getline(lines, line);) {
            calls.push_back(line.substr(line.find(' ') + 1));
        }
        const Seen done = Look();
        EXPECT_TRUE(done.newBlock && done.passwordPin);
        return calls;
    }

    void RunMatrix(const Mode& mode) {
        const std::vector<std::string> calls = CallsOfAFullTransfer();
        ASSERT_GT(calls.size(), 5u);
        int cases = 0, sound = 0, retried = 0, completed = 0;
        for (int n = 1; n <= static_cast<int>(calls.size()); ++n) {
            SCOPED_TRACE(std::string(mode.name) + " at call " + std::to_string(n) + " (" +
                         calls[static_cast<std::size_t>(n - 1)] + ")");
            FreshDevice();
            CommandResult run;
            {
                ScopedEnv fault(mode.variable, std::to_string(n));
                run = Transfer();
            }
            ++cases;
            const bool printedSuccess = run.exitCode == 0 && run.out == kSuccess;
            if (std::string(mode.variable) != "NKICNT_TEST_VANISH_AT") {
                EXPECT_EQ(run.exitCode, kInjectedDeath) << run.out << run.err;
            }
            const Seen seen = Look();
            const bool oneBlock = seen.oldBlock != seen.newBlock;
            const bool onePin = seen.loginPin != seen.passwordPin;
            const bool keysUnderTheirPin = !(seen.passwordPin && seen.oldBlock);
            const bool successHolds = !printedSuccess || (seen.newBlock && seen.passwordPin);
            EXPECT_TRUE(oneBlock) << "the first file holds neither block whole";
            EXPECT_TRUE(onePin) << "neither derived PIN opens the device";
            EXPECT_TRUE(keysUnderTheirPin) << "the new PIN over the old keys";
            EXPECT_TRUE(successHolds) << "success printed, but the keys are not there";
            sound += oneBlock && onePin && keysUnderTheirPin && successHolds;

            if (printedSuccess) {
                continue;
            }
            ++retried;
            const CommandResult retry = Transfer();
            EXPECT_EQ(retry.exitCode, 0) << retry.err;
            EXPECT_EQ(retry.out, kSuccess);
            const Seen after = Look();
            EXPECT_TRUE(after.newBlock && after.passwordPin) << retry.err;
            completed += retry.exitCode == 0 && after.newBlock && after.passwordPin;
        }
        std::cout << "native fault matrix, " << mode.name << ": " << cases << " cases, " << sound
                  << " sound, " << retried << " retried, " << completed
                  << " completed by the retry\n";
        RecordProperty("cases", cases);
        RecordProperty("sound", sound);
        RecordProperty("retried", retried);
        RecordProperty("completed", completed);
    }

    test::TempDir keys_{"brelo-matrix-keys"};
    test::TempDir devices_{"brelo-matrix-devices"};
    ScopedEnv root_{"NKICNT_DEVICES", devices_.path().string()};
    std::vector<ByteString> files_;
    std::vector<ByteString> newEntries_;
};

TEST_F(NativeFaultMatrix, DeviceVanishesAtCallN) {
    RunMatrix({"device removed from call N on", "NKICNT_TEST_VANISH_AT"});
}

TEST_F(NativeFaultMatrix, ProcessDiesBeforeCallN) {
    RunMatrix({"death before call N", "NKICNT_TEST_DIE_BEFORE"});
}

TEST_F(NativeFaultMatrix, ProcessDiesAfterCallN) {
    RunMatrix({"death after call N", "NKICNT_TEST_DIE_AFTER"});
}

}  // namespace
}  // namespace brelo
