// Compiled into every program that links brelo_testsupport (an interface source): the program
// gets a token lock scope of its own (a folder's name, which goes into the lock's socket name;
// nothing is made in it), handed on to the programs it starts. Tests that run side by side may
// use the same serial number for different tokens; the lock (TTokenLock) would otherwise make
// them wait for each other. A test that sets BRELO_TOKEN_LOCK_DIR itself keeps its own.
#include <cstdlib>
#include <memory>

#include "brelo_test/ScopedEnv.h"
#include "brelo_test/TempDir.h"

namespace {

struct PrivateTokenLockDir {
    PrivateTokenLockDir() {
        if (std::getenv("BRELO_TOKEN_LOCK_DIR") == nullptr) {
            dir = std::make_unique<brelo::test::TempDir>("brelo-token-locks");
            env = std::make_unique<brelo::test::ScopedEnv>("BRELO_TOKEN_LOCK_DIR",
                                                           dir->path().string());
        }
    }
    std::unique_ptr<brelo::test::TempDir> dir;
    std::unique_ptr<brelo::test::ScopedEnv> env;
};

const PrivateTokenLockDir privateTokenLockDir;

}  // namespace
