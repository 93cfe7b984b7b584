// The per-token lock across processes and users: held by another process, held by another
// user's program, whatever another user planted where lock files used to be, and a lock that
// cannot be taken at all.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>

#include "brelo_test/ScopedEnv.h"
#include "brelo_test/TempDir.h"
#include "brelo_test/TokenLockScope.h"
#include "token/TokenLock.h"

namespace brelo {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

const char* const kBusy =
    "С этим USB-токеном уже работает другая программа (например, второе окно переноса ключей). "
    "Дождитесь её завершения и повторите попытку.";
constexpr uid_t kNobody = 65534;

// What a second program gets when it asks for the lock: 0 taken, 1 busy, 2 could not be taken.
int TryInAnotherProcess(const std::string& UID, const std::function<void()>& Before = {}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        try {
            if (Before)
                Before();
            const TTokenLock lock(UID);
            ::_exit(0);
        } catch (const ETokenBusy&) {
            ::_exit(1);
        } catch (const ETokenLockFailed&) {
            ::_exit(2);
        } catch (...) {
            ::_exit(3);
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The abstract name bound as any program could, without listening; the socket stays open.
void BindWithoutListening(const std::string& Name) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, Name.data(), Name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + Name.size());
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        ::_exit(5);
    }
}

// Another process that takes the lock (as Uid, when given) and holds it until the object goes.
class THolder {
public:
    enum TWay { Lock, BindOnly };
    /// BindOnly: the name taken as a foreign program might, bound without listening.
    explicit THolder(const std::string& UID, uid_t Uid = ::getuid(), TWay Way = Lock) {
        int ready[2], release[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(release), 0);
        FPid = ::fork();
        if (FPid == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            if (Uid != ::getuid() &&
                (::setresgid(Uid, Uid, Uid) != 0 || ::setresuid(Uid, Uid, Uid) != 0))
                ::_exit(4);
            try {
                if (Way == BindOnly) {
                    BindWithoutListening(TTokenLock::NameFor(UID));
                }
                const std::optional<TTokenLock> lock =
                    Way == Lock ? std::optional<TTokenLock>(std::in_place, UID) : std::nullopt;
                char byte = 'r';
                (void)!::write(ready[1], &byte, 1);
                (void)!::read(release[0], &byte, 1);  // ends when the parent closes its end
            } catch (...) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        FRelease = release[1];
        char byte = 0;
        FHolding = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~THolder() { End(); }
    void End() {
        if (FRelease >= 0) {
            ::close(FRelease);
            FRelease = -1;
            ::waitpid(FPid, nullptr, 0);
        }
    }
    bool Holding() const { return FHolding; }
    pid_t Pid() const { return FPid; }

private:
    pid_t FPid = -1;
    int FRelease = -1;
    bool FHolding = false;
};

TEST(TokenLock, HeldByAnotherProcessIsBusyUntilItEnds) {
    THolder holder("0011AABB");
    ASSERT_TRUE(holder.Holding());
    try {
        const TTokenLock second("0011AABB");
        FAIL() << "taken twice";
    } catch (const ETokenBusy& e) {
        EXPECT_EQ(e.Message(), kBusy);
    }
    // The native view of the same device (hyphens, other letter case) is the same token.
    try {
        const TTokenLock native("0011-aabb        ");
        FAIL() << "taken twice";
    } catch (const ETokenBusy& e) {
        EXPECT_EQ(e.Message(), kBusy);
    }
    EXPECT_NO_THROW(TTokenLock("0011AABC"));
    holder.End();
    EXPECT_NO_THROW(TTokenLock("0011AABB"));
}

TEST(TokenLock, HeldByAnotherUsersProgramIsSaidWithThatUser) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a program as another user (CI runs as root)";
    THolder holder("0011AABB", kNobody);
    ASSERT_TRUE(holder.Holding());
    try {
        const TTokenLock second("0011AABB");
        FAIL() << "taken twice";
    } catch (const ETokenBusy& e) {
        EXPECT_EQ(e.Message(),
                  "С этим USB-токеном уже работает программа другого пользователя компьютера "
                  "(nobody, процесс " +
                      std::to_string(holder.Pid()) +
                      "). Дождитесь её завершения или обратитесь к администратору компьютера.");
    }
}

// A holder that cannot be asked who it is (it binds the name without listening) is said as what
// is known: an unknown program, perhaps another user's, and how support finds it.
TEST(TokenLock, AHolderThatCannotBeAskedIsSaidUnknownWithHowToFindIt) {
    const uid_t other = ::geteuid() == 0 ? kNobody : ::getuid();
    THolder holder("0011AABB", other, THolder::BindOnly);
    ASSERT_TRUE(holder.Holding());
    try {
        const TTokenLock second("0011AABB");
        FAIL() << "taken while another program holds the name";
    } catch (const ETokenBusy& e) {
        EXPECT_EQ(e.Message(),
                  "С этим USB-токеном уже работает неизвестная программа, возможно, другого "
                  "пользователя компьютера. Дождитесь её завершения; если токен остаётся занятым, "
                  "обратитесь к администратору компьютера: программу покажет команда "
                  "«ss -xap | grep " +
                      TTokenLock::NameFor("0011AABB") + "».");
    }
}

// The tests' scope is set through the seam only: no variable of the environment moves a lock,
// so two programs on one token always meet, whatever either was started with.
TEST(TokenLock, NoEnvironmentVariableMovesTheLock) {
    const std::string name = TTokenLock::NameFor("SN01");
    {
        const ScopedEnv variable("BRELO_TOKEN_LOCK_DIR", "/elsewhere");
        EXPECT_EQ(TTokenLock::NameFor("SN01"), name);
    }
    const test::ScopedTokenLockScope scope(std::string("/elsewhere"));
    EXPECT_NE(TTokenLock::NameFor("SN01"), name);
}

// Files that another user could plant where the lock used to live are never opened, changed
// or followed, and the lock works all the same.
TEST(TokenLock, NothingPlantedInTheLockFolderIsUsedOrChanged) {
    TempDir locks("brelo-locks"), elsewhere("brelo-victim");
    ::chmod(locks.path().c_str(), 01777);
    const test::ScopedTokenLockScope scope(locks.path().string());
    const fs::path planted = locks / "brelo-token-SN01.lock";
    const fs::path victim = elsewhere / "victim";
    const struct {
        const char* Name;
        std::function<void()> Plant;
    } cases[] = {
        {"a file of another user, mode 0644",
         [&] {
             test::WriteFile(planted, "");
             ::chmod(planted.c_str(), 0644);
             if (::geteuid() == 0) {
                 EXPECT_EQ(::chown(planted.c_str(), kNobody, kNobody), 0);
             }
         }},
        {"a symbolic link", [&] { fs::create_symlink(victim, planted); }},
        {"a hard link", [&] { fs::create_hard_link(victim, planted); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove(planted);
        test::WriteFile(victim, "victim");
        ::chmod(victim.c_str(), 0600);
        c.Plant();
        struct stat plantedBefore {};
        ASSERT_EQ(::lstat(planted.c_str(), &plantedBefore), 0);
        {
            const TTokenLock lock("SN01");
            EXPECT_EQ(TryInAnotherProcess("SN01"), 1) << "the lock was skipped";
        }
        EXPECT_EQ(TryInAnotherProcess("SN01"), 0);
        struct stat plantedAfter {
        }, victimAfter{};
        ASSERT_EQ(::lstat(planted.c_str(), &plantedAfter), 0);
        ASSERT_EQ(::stat(victim.c_str(), &victimAfter), 0);
        EXPECT_EQ(plantedAfter.st_mode, plantedBefore.st_mode);
        EXPECT_EQ(plantedAfter.st_uid, plantedBefore.st_uid);
        EXPECT_EQ(victimAfter.st_mode & 07777, 0600u);
        EXPECT_EQ(test::ReadFile(victim), "victim");
    }
    fs::remove(planted);
    EXPECT_TRUE(fs::is_empty(locks.path())) << "a lock file was made";
}

TEST(TokenLock, ALockThatCannotBeTakenIsSaidNeverSkipped) {
    // No descriptor can be made: the hook must not go on as if the token were its own.
    const int taken = TryInAnotherProcess("SN01", [] {
        // UBSan checks a dynamic type once through a pipe; checked here, it needs none later.
        try {
            throw ETokenLockFailed("checked");
        } catch (const Exception& e) {
            (void)e.Message();
        }
        rlimit none{};
        ::getrlimit(RLIMIT_NOFILE, &none);
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_NOFILE, &none);
    });
    EXPECT_EQ(taken, 2);
}

}  // namespace
}  // namespace brelo
