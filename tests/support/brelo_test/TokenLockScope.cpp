#include "brelo_test/TokenLockScope.h"

#include "token/TokenLock.h"

namespace brelo::test {

ScopedTokenLockScope::ScopedTokenLockScope(const std::optional<std::string>& Scope)
    : FEnv("BRELO_TOKEN_LOCK_DIR", Scope), FPrevious(TTokenLock::Scope()) {
    TTokenLock::SetScope(Scope.value_or(""));
}

ScopedTokenLockScope::~ScopedTokenLockScope() {
    TTokenLock::SetScope(FPrevious);
}

}  // namespace brelo::test
