#pragma once
// One transfer per token at a time, across processes and users: a UNIX socket bound in the
// abstract namespace under a name made from the token's serial number, held while a hook works
// on the token. No file is made, opened or followed, so no other user can plant, link or
// loosen it; the system drops the name when the process ends, however it ends, so a crash
// never leaves a token locked out.

#include <string>

#include "core/Exceptions.h"

namespace brelo {

/// Another program (a second wizard window, brelo-keytool, a program of another user) works on
/// the token right now.
BRELO_EXCEPTION_CLASS(ETokenBusy, Exception);
/// The token's lock could not be taken at all: the hook does not go on unlocked.
BRELO_EXCEPTION_CLASS(ETokenLockFailed, Exception);

class TTokenLock {
public:
    /// Takes the lock of the token with this UID, or raises ETokenBusy (naming another user's
    /// program where one holds it) or ETokenLockFailed at once.
    explicit TTokenLock(const std::string& UID);
    ~TTokenLock();
    TTokenLock(const TTokenLock&) = delete;
    TTokenLock& operator=(const TTokenLock&) = delete;

    /// The abstract socket name for the UID: a digest of the UID without blanks, hyphens and
    /// letter case (the native and the PKCS#11 view of one device share it) and of the scope.
    static std::string NameFor(const std::string& UID);

    /// Test seam: a scope that goes into every lock name of this process, so that tests running
    /// side by side with the same serial numbers keep their locks apart. The programs never set
    /// it (no environment variable reaches it): every transfer on a machine shares one scope.
    static void SetScope(const std::string& Scope);
    static std::string Scope();

private:
    int FFd = -1;
};

}  // namespace brelo
