#include "token/TokenLock.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "core/Crypto.h"
#include "core/Format.h"
#include "core/Text.h"

namespace brelo {

namespace {

const char* const BusyText =
    "С этим USB-токеном уже работает другая программа (например, второе окно переноса "
    "ключей). Дождитесь её завершения и повторите попытку.";
const char* const BusyOtherUserText =
    "С этим USB-токеном уже работает программа другого пользователя компьютера (%s, процесс "
    "%d). Дождитесь её завершения или обратитесь к администратору компьютера.";
// The holder cannot be asked (it binds the name without listening, as no program of ours does):
// nothing is known of it, so support is told how to find it.
const char* const BusyUnknownText =
    "С этим USB-токеном уже работает неизвестная программа, возможно, другого пользователя "
    "компьютера. Дождитесь её завершения; если токен остаётся занятым, обратитесь к "
    "администратору компьютера: программу покажет команда «ss -xap | grep %s».";
const char* const LockFailedText =
    "Не удалось убедиться, что с USB-токеном не работает другая программа (%s). Повторите "
    "попытку; если ошибка повторится, перезапустите компьютер.";

struct TAddress {
    sockaddr_un Address{};
    socklen_t Length = 0;
};

TAddress AbstractAddress(const std::string& Name) {
    TAddress result;
    result.Address.sun_family = AF_UNIX;
    // A leading zero byte puts the name in the abstract namespace: no file behind it.
    std::memcpy(result.Address.sun_path + 1, Name.data(), Name.size());
    result.Length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + Name.size());
    return result;
}

std::string UserName(uid_t Uid) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[1024];
    if (::getpwuid_r(Uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        return EscapeControls(found->pw_name);
    }
    return "uid " + std::to_string(Uid);
}

// The sentence for a lock that is held: the holder told apart when it is another user's.
std::string BusySentence(const TAddress& Address, const std::string& Name) {
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) {
        return BusyText;
    }
    ucred holder{};
    socklen_t size = sizeof holder;
    const bool known = ::connect(probe, reinterpret_cast<const sockaddr*>(&Address.Address),
                                 Address.Length) == 0 &&
                       ::getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &holder, &size) == 0;
    ::close(probe);
    if (!known) {
        return Format(BusyUnknownText, {Name});
    }
    if (holder.uid == ::getuid()) {
        return BusyText;
    }
    return Format(BusyOtherUserText, {UserName(holder.uid), static_cast<std::int64_t>(holder.pid)});
}

std::string& LockScope() {
    static std::string scope;
    return scope;
}

}  // namespace

std::string TTokenLock::NameFor(const std::string& UID) {
    std::string key;
    for (char c : UID) {
        if (c != ' ' && c != '-') {
            key += c;
        }
    }
    return "brelo-token-lock/" + HexLower(Sha1(Scope() + '\n' + UpperCase(Trim(key))));
}

void TTokenLock::SetScope(const std::string& Scope) {
    LockScope() = Scope;
}

std::string TTokenLock::Scope() {
    return LockScope();
}

TTokenLock::TTokenLock(const std::string& UID) {
    const std::string name = NameFor(UID);
    const TAddress address = AbstractAddress(name);
    FFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (FFd < 0) {
        throw ETokenLockFailed(Format(LockFailedText, {std::string(std::strerror(errno))}));
    }
    if (::bind(FFd, reinterpret_cast<const sockaddr*>(&address.Address), address.Length) == 0) {
        // Listening lets a second program ask who holds the token; nobody is ever accepted.
        ::listen(FFd, 1);
        return;
    }
    const int error = errno;
    ::close(FFd);
    FFd = -1;
    if (error == EADDRINUSE) {
        throw ETokenBusy(BusySentence(address, name));
    }
    throw ETokenLockFailed(Format(LockFailedText, {std::string(std::strerror(error))}));
}

TTokenLock::~TTokenLock() {
    if (FFd >= 0) {
        ::close(FFd);  // the name is free again
    }
}

}  // namespace brelo
