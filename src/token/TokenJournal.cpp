#include "token/TokenJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/Crypto.h"

namespace brelo {

namespace {

constexpr char kMagic[] = "brelo-token-journal 1\n";
constexpr std::size_t kDigestSize = 32;

std::string Env(const char* Name) {
    const char* value = std::getenv(Name);
    return value != nullptr ? value : "";
}

bool WriteAll(int Fd, const void* Data, std::size_t Size) {
    const auto* bytes = static_cast<const char*>(Data);
    while (Size > 0) {
        const ssize_t n = ::write(Fd, bytes, Size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes += n;
        Size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool SyncFolder(const std::filesystem::path& Folder) {
    const int fd = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

/// Every folder from the state folder down, made private to the customer where it is made.
bool MakeFolder(const std::filesystem::path& Folder) {
    std::error_code error;
    std::filesystem::create_directories(Folder.parent_path(), error);
    if (::mkdir(Folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat info {};
    if (::lstat(Folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid()) {
        errno = EPERM;
        return false;
    }
    return true;
}

/// The header names the token, so that a file renamed or copied is never another token's.
std::string Header(const std::string& Serial, const std::string& Label) {
    return std::string(kMagic) + Serial + '\n' + Label + '\n';
}

}  // namespace

TTokenJournal::TTokenJournal(std::string Serial, std::string Label)
    : FSerial(std::move(Serial)), FLabel(std::move(Label)) {}

std::filesystem::path TTokenJournal::Folder() {
    const std::string state = Env("XDG_STATE_HOME");
    if (!state.empty() && state.front() == '/') {
        return std::filesystem::path(state) / "brelo-keytransfer";
    }
    const std::string home = Env("HOME");
    if (!home.empty() && home.front() == '/') {
        return std::filesystem::path(home) / ".local" / "state" / "brelo-keytransfer";
    }
    return {};
}

std::filesystem::path TTokenJournal::Path() const {
    const std::filesystem::path folder = Folder();
    if (folder.empty()) {
        return {};
    }
    // One file per token; the name carries no token text, so no label can make it a path.
    return folder / ("token-" + HexLower(Sha256(FSerial + '\n' + FLabel)).substr(0, 32));
}

bool TTokenJournal::Keep(const SecureBytes& Block) {
    const std::filesystem::path path = Path();
    if (path.empty() || !MakeFolder(path.parent_path())) {
        if (path.empty()) {
            errno = ENOENT;
        }
        return false;
    }
    const std::filesystem::path temporary = path.string() + ".new";
    ::unlink(temporary.c_str());
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    const std::string header = Header(FSerial, FLabel);
    const std::string_view bytes(reinterpret_cast<const char*>(Block.data()), Block.size());
    const std::string digest = Sha256(bytes);
    bool ok = WriteAll(fd, header.data(), header.size()) &&
              WriteAll(fd, digest.data(), digest.size()) &&
              WriteAll(fd, Block.data(), Block.size()) && ::fsync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0 && SyncFolder(path.parent_path());
    if (!ok) {
        const int failed = errno != 0 ? errno : saved;
        ::unlink(temporary.c_str());
        errno = failed;
    }
    return ok;
}

std::optional<SecureBytes> TTokenJournal::Kept() const {
    const std::filesystem::path path = Path();
    if (path.empty()) {
        return std::nullopt;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat info {};
    SecureBytes content;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
        (info.st_mode & 077) == 0 && info.st_size < (1 << 20)) {
        content.resize(static_cast<std::size_t>(info.st_size));
        std::size_t done = 0;
        while (done < content.size()) {
            const ssize_t n = ::read(fd, content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        content.resize(done);
    }
    ::close(fd);
    const std::string header = Header(FSerial, FLabel);
    if (content.size() < header.size() + kDigestSize ||
        std::memcmp(content.data(), header.data(), header.size()) != 0) {
        return std::nullopt;
    }
    SecureBytes block(content.begin() + static_cast<std::ptrdiff_t>(header.size() + kDigestSize),
                      content.end());
    const std::string digest =
        Sha256(std::string_view(reinterpret_cast<const char*>(block.data()), block.size()));
    if (std::memcmp(digest.data(), content.data() + header.size(), kDigestSize) != 0) {
        return std::nullopt;
    }
    return block;
}

bool TTokenJournal::Remove() {
    const std::filesystem::path path = Path();
    if (path.empty()) {
        return true;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return false;
    }
    SyncFolder(path.parent_path());
    return true;
}

}  // namespace brelo
