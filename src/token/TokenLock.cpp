#include "token/TokenLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace brelo {

std::string TTokenLock::PathFor(const std::string& UID) {
    const char* dir = std::getenv("BRELO_TOKEN_LOCK_DIR");
    std::string path = dir != nullptr && *dir != '\0' ? dir : "/tmp";
    path += "/brelo-token-";
    for (char c : UID) {
        const bool plain =
            (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
        path += plain ? c : '_';
    }
    return path + ".lock";
}

TTokenLock::TTokenLock(const std::string& UID) {
    const std::string path = PathFor(UID);
    FFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (FFd < 0 && errno == EACCES) {
        // Another user's file in a sticky folder opens only without O_CREAT.
        FFd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    }
    if (FFd < 0) {
        return;
    }
    ::fchmod(FFd, 0666);  // the next customer on this machine may be another user
    if (::flock(FFd, LOCK_EX | LOCK_NB) == 0) {
        return;
    }
    const int error = errno;
    ::close(FFd);
    FFd = -1;
    if (error == EWOULDBLOCK) {
        throw ETokenBusy(
            "С этим USB токеном уже работает другая программа (например, второе окно переноса "
            "ключей). Дождитесь её завершения и повторите попытку.");
    }
}

TTokenLock::~TTokenLock() {
    if (FFd >= 0) {
        ::close(FFd);  // closing the only descriptor drops the flock
    }
}

}  // namespace brelo
