#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/ProcessHardening.h"

namespace {

// Runs Step in a child process and returns what PR_GET_DUMPABLE says there afterwards, so the
// test process itself stays dumpable.
int DumpableAfter(void (*Step)()) {
    const pid_t child = fork();
    if (child == 0) {
        Step();
        _exit(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProcessHardening, LeavesTheProcessUndumpable) {
    EXPECT_EQ(DumpableAfter([] {}), 1);
    EXPECT_EQ(DumpableAfter([] { brelo::MakeProcessUndumpable(); }), 0);
}

}  // namespace
