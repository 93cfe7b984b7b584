// brelo-keytool's test build: the token lock's scope from BRELO_TOKEN_LOCK_DIR, then the
// program itself.
#include <cstdlib>

#include "token/TokenLock.h"

int KeyToolMain(int argc, char** argv);

int main(int argc, char** argv) {
    if (const char* scope = std::getenv("BRELO_TOKEN_LOCK_DIR"); scope != nullptr) {
        brelo::TTokenLock::SetScope(scope);
    }
    return KeyToolMain(argc, argv);
}
