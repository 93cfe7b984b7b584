// The faults a test can ask of the library: a device that vanishes at call N, and a process
// that dies just before or just after call N, counted over the entry points.
#include "NkicntFixture.h"
#include "TestFaults.h"

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace brelo::nkicnt::test {
namespace {

using brelo::test::ScopedEnv;

class FaultsTest : public NkicntTest {
protected:
    void SetUp() override { MakeDevice("Token A", 1, {16, -1, -1, -1}); }

    std::string File1() {
        nkiHandle h = OpenWithPin("Token A");
        std::string bytes(16, '?');
        EXPECT_EQ(nkiReadFileEx(h, 1, bytes.data(), 0, 16), NKI_OK);
        nkiCloseSessionEx(&h);
        return bytes;
    }

    // Runs Body in a child with the variable set; returns its exit status.
    int InChild(const char* variable, const char* value, const std::function<void()>& body) {
        const pid_t child = fork();
        if (child == 0) {
            setenv(variable, value, 1);
            body();
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(FaultsTest, VanishedDeviceAnswersEveryCallAsRemoved) {
    nkiHandle h = 0;
    {
        ScopedEnv vanish("NKICNT_TEST_VANISH_AT", "3");
        ASSERT_EQ(nkiOpenSessionEx(&h, "Token A", 0), NKI_OK);  // call 1
        ASSERT_EQ(nkiCheckPINEx(h, kPin, 8), NKI_OK);           // call 2
        EXPECT_EQ(nkiWriteFileEx(h, 1, "NEW CONTENTS 16b", 0, 16), NKI_E_NO_DEVICE);
        EXPECT_EQ(nkiCheckPINEx(h, "wrong", 5), NKI_E_NO_DEVICE);  // no try spent either
        char name[NKI_DEVICE_NAME_BUFFER] = "stale";
        EXPECT_EQ(nkiEnumDevices(1, 1, name), NKI_E_NO_DEVICE);
        EXPECT_STREQ(name, "");
        EXPECT_EQ(nkiGetVersion(nullptr), NKI_E_NO_DEVICE);
    }
    // Back again once the variable is gone: nothing was written, no try was spent.
    EXPECT_EQ(nkiCheckPINEx(h, "wrong", 5), NKI_E_PIN_REFUSED | 2);
    nkiCloseSessionEx(&h);
    EXPECT_EQ(File1(), std::string(16, 'x'));
}

TEST_F(FaultsTest, DeathBeforeOrAfterACallKeepsTheStateOfThatMoment) {
    const auto writeAsThirdCall = [] {
        nkiHandle h = 0;
        nkiOpenSessionEx(&h, "Token A", 0);
        nkiCheckPINEx(h, kPin, 8);
        nkiWriteFileEx(h, 1, "NEW CONTENTS 16b", 0, 16);
    };
    EXPECT_EQ(InChild("NKICNT_TEST_DIE_BEFORE", "3", writeAsThirdCall), kInjectedDeathStatus);
    EXPECT_EQ(File1(), std::string(16, 'x'));
    EXPECT_EQ(InChild("NKICNT_TEST_DIE_AFTER", "3", writeAsThirdCall), kInjectedDeathStatus);
    EXPECT_EQ(File1(), "NEW CONTENTS 16b");
    // A number past the last call leaves the process alone.
    EXPECT_EQ(InChild("NKICNT_TEST_DIE_AFTER", "4", writeAsThirdCall), 0);
}

TEST_F(FaultsTest, CallLogNumbersEveryEntryPointCall) {
    brelo::test::TempDir dir("brelo-nkicnt-log");
    const auto log = dir.path() / "calls";
    {
        ScopedEnv logging("NKICNT_TEST_CALL_LOG", log.string());
        nkiHandle h = 0;
        nkiOpenSessionEx(&h, "Token A", 0);
        nkiCheckPINEx(h, kPin, 8);
        nkiCloseSessionEx(&h);
    }
    EXPECT_EQ(brelo::test::ReadFile(log),
              "1 nkiOpenSessionEx\n2 nkiCheckPINEx\n3 nkiCloseSessionEx\n");
}

}  // namespace
}  // namespace brelo::nkicnt::test
