// Compiled into every program that links brelo_testsupport (an interface source): the program
// gets a token lock scope of its own (a folder's name, which goes into the lock's socket name;
// nothing is made in it), handed on through BRELO_TOKEN_LOCK_DIR to the test build of
// brelo-keytool it starts. Tests that run side by side may use the same serial number for
// different tokens; the lock (TTokenLock) would otherwise make them wait for each other. A
// program started with BRELO_TOKEN_LOCK_DIR set keeps that scope.
#include <cstdlib>
#include <memory>

#include "brelo_test/TempDir.h"
#include "brelo_test/TokenLockScope.h"

namespace {

struct PrivateTokenLockDir {
    PrivateTokenLockDir() {
        const char* given = std::getenv("BRELO_TOKEN_LOCK_DIR");
        if (given == nullptr) {
            dir = std::make_unique<brelo::test::TempDir>("brelo-token-locks");
        }
        scope = std::make_unique<brelo::test::ScopedTokenLockScope>(
            given != nullptr ? std::string(given) : dir->path().string());
    }
    std::unique_ptr<brelo::test::TempDir> dir;
    std::unique_ptr<brelo::test::ScopedTokenLockScope> scope;
};

const PrivateTokenLockDir privateTokenLockDir;

}  // namespace
