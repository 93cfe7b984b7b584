#pragma once
// One transfer per token at a time, across processes: a lock file per token serial number,
// held with flock while a hook works on the token. The system drops the lock when the
// process ends, however it ends, so a crash never leaves a token locked out.

#include <string>

#include "core/Exceptions.h"

namespace brelo {

/// Another program (a second wizard window, brelo-keytool) works on the token right now.
BRELO_EXCEPTION_CLASS(ETokenBusy, Exception);

class TTokenLock {
public:
    /// Takes the lock of the token with this UID, or raises ETokenBusy at once. Where no lock
    /// file can be made at all, goes on unlocked rather than keep the customer from the token.
    explicit TTokenLock(const std::string& UID);
    ~TTokenLock();
    TTokenLock(const TTokenLock&) = delete;
    TTokenLock& operator=(const TTokenLock&) = delete;

    /// The lock file: in $BRELO_TOKEN_LOCK_DIR, else /tmp (one place every process of every
    /// session of the machine sees), named by the UID.
    static std::string PathFor(const std::string& UID);

private:
    int FFd = -1;
};

}  // namespace brelo
