// A token lock scope for this process and the programs it starts.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "brelo_test/ScopedEnv.h"

namespace brelo::test {

/// Sets the scope of TTokenLock in this process (its test seam) and BRELO_TOKEN_LOCK_DIR for the
/// test build of brelo-keytool that tests start (the installed program reads no such variable);
/// both come back when the object goes. nullopt: no scope, as the installed programs have.
class ScopedTokenLockScope {
public:
    explicit ScopedTokenLockScope(const std::optional<std::string>& Scope);
    ~ScopedTokenLockScope();
    ScopedTokenLockScope(const ScopedTokenLockScope&) = delete;
    ScopedTokenLockScope& operator=(const ScopedTokenLockScope&) = delete;

private:
    ScopedEnv FEnv;
    std::string FPrevious;
};

}  // namespace brelo::test
