#include "core/LibraryFile.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <glob.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <utility>

namespace brelo {

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit for one path

bool TrustedOwner(uid_t Uid) {
    return Uid == 0 || Uid == ::getuid() || Uid == ::geteuid();
}

bool OpenToOthers(mode_t Mode) {
    return (Mode & (S_IWGRP | S_IWOTH)) != 0;
}

std::deque<std::string> Split(const std::string& Path) {
    std::deque<std::string> parts;
    std::size_t start = 0;
    while (start <= Path.size()) {
        const std::size_t end = std::min(Path.find('/', start), Path.size());
        std::string part = Path.substr(start, end - start);
        if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        start = end + 1;
    }
    return parts;
}

std::string Join(const std::string& Folder, const std::string& Name) {
    return Folder == "/" ? "/" + Name : Folder + "/" + Name;
}

/// A folder on the way, open without following a link; Shared: sticky and open to others.
struct TFolder {
    int Fd = -1;
    std::string Path;
    bool Shared = false;
    TFolder(int F, std::string P, bool S) : Fd(F), Path(std::move(P)), Shared(S) {}
    TFolder(TFolder&& Other) noexcept
        : Fd(std::exchange(Other.Fd, -1)), Path(std::move(Other.Path)), Shared(Other.Shared) {}
    TFolder& operator=(TFolder&& Other) noexcept {
        std::swap(Fd, Other.Fd);
        Path = std::move(Other.Path);
        Shared = Other.Shared;
        return *this;
    }
    ~TFolder() {
        if (Fd >= 0) {
            ::close(Fd);
        }
    }
};

bool Refuse(TLibraryCheck& Check, TLibrarySkip Skip, const std::string& At) {
    Check.Skip = Skip;
    Check.At = At;
    return false;
}

bool Unreachable(TLibraryCheck& Check, int Error, const std::string& At) {
    if (Error == ENOENT || Error == ENOTDIR) {
        Check.Missing = true;
    } else {
        Check.Error = Error;
    }
    Check.At = At;
    return false;
}

bool Enter(std::vector<TFolder>& Folders, int Parent, const std::string& Name,
           const std::string& Path, TLibraryCheck& Check) {
    const int fd = ::openat(Parent, Name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return Unreachable(Check, errno, Path);
    }
    TFolder folder(fd, Path, false);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return Unreachable(Check, errno, Path);
    }
    if (!TrustedOwner(st.st_uid)) {
        return Refuse(Check, TLibrarySkip::FolderOwner, Path);
    }
    if (OpenToOthers(st.st_mode) && (st.st_mode & S_ISVTX) == 0) {
        return Refuse(Check, TLibrarySkip::FolderWritable, Path);
    }
    folder.Shared = OpenToOthers(st.st_mode);
    Folders.push_back(std::move(folder));
    return true;
}

bool ReadLink(int Folder, const std::string& Name, std::string& Target) {
    std::string buffer(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(Folder, Name.c_str(), buffer.data(), buffer.size());
    if (n < 0 || static_cast<std::size_t>(n) >= buffer.size()) {
        return false;
    }
    Target.assign(buffer.data(), static_cast<std::size_t>(n));
    return !Target.empty();
}

/// Opens the last entry, Seen as fstatat saw it, and checks the open file again.
int OpenFile(int Folder, const std::string& Name, const std::string& Path, const struct stat& Seen,
             TLibraryCheck& Check) {
    if (!S_ISREG(Seen.st_mode)) {
        Refuse(Check, TLibrarySkip::NotRegular, Path);
        return -1;
    }
    const int fd = ::openat(Folder, Name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        Unreachable(Check, errno, Path);
        return -1;
    }
    struct stat st {};
    bool ok = false;
    if (::fstat(fd, &st) != 0) {
        Unreachable(Check, errno, Path);
    } else if (!S_ISREG(st.st_mode) || st.st_dev != Seen.st_dev || st.st_ino != Seen.st_ino) {
        Refuse(Check, TLibrarySkip::NotRegular, Path);  // replaced between the look and the open
    } else if (!TrustedOwner(st.st_uid)) {
        Refuse(Check, TLibrarySkip::FileOwner, Path);
    } else if (OpenToOthers(st.st_mode)) {
        Refuse(Check, TLibrarySkip::FileWritable, Path);
    } else {
        ok = true;
    }
    if (!ok) {
        ::close(fd);
        return -1;
    }
    Check.Path = Path;
    return fd;
}

int Walk(const std::string& Path, TLibraryCheck& Check) {
    if (Path.empty() || Path.front() != '/') {
        Refuse(Check, TLibrarySkip::Relative, Path);
        return -1;
    }
    std::vector<TFolder> folders;
    if (!Enter(folders, AT_FDCWD, "/", "/", Check)) {
        return -1;
    }
    std::deque<std::string> rest = Split(Path);
    int links = 0;
    while (!rest.empty()) {
        const std::string name = std::move(rest.front());
        rest.pop_front();
        if (name == "..") {
            if (folders.size() > 1) {
                folders.pop_back();  // every folder below was checked already
            }
            continue;
        }
        const int here = folders.back().Fd;
        const std::string path = Join(folders.back().Path, name);
        struct stat st {};
        if (::fstatat(here, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            Unreachable(Check, errno, path);
            return -1;
        }
        // In a sticky folder open to all (/tmp), others may add entries but not touch ours.
        if (folders.back().Shared && !TrustedOwner(st.st_uid)) {
            Refuse(Check, TLibrarySkip::EntryOwner, path);
            return -1;
        }
        if (S_ISLNK(st.st_mode)) {
            std::string target;
            if (++links > kMaxLinks) {
                Refuse(Check, TLibrarySkip::Links, path);
                return -1;
            }
            if (!ReadLink(here, name, target)) {
                Unreachable(Check, errno != 0 ? errno : ENAMETOOLONG, path);
                return -1;
            }
            if (target.front() == '/') {
                folders.erase(folders.begin() + 1, folders.end());
            }
            std::deque<std::string> parts = Split(target);
            rest.insert(rest.begin(), parts.begin(), parts.end());
            continue;
        }
        if (rest.empty()) {
            return OpenFile(here, name, path, st, Check);
        }
        if (!Enter(folders, here, name, path, Check)) {
            return -1;
        }
    }
    Refuse(Check, TLibrarySkip::NotRegular, folders.back().Path);  // the path names a folder
    return -1;
}

// ---- the loader's search ----

void ReadLoaderConfig(const std::string& File, int Depth, std::vector<std::string>& Folders) {
    std::ifstream in(File);
    std::string line;
    while (Depth < 8 && std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        for (char& c : line) {
            if (c == '\t' || c == ',' || c == ':' || c == '\r') {
                c = ' ';
            }
        }
        std::vector<std::string> words;
        std::size_t start = 0;
        while ((start = line.find_first_not_of(' ', start)) != std::string::npos) {
            const std::size_t end = std::min(line.find(' ', start), line.size());
            words.push_back(line.substr(start, end - start));
            start = end;
        }
        if (words.empty() || words[0] == "hwcap") {
            continue;
        }
        if (words[0] != "include") {
            Folders.insert(Folders.end(), words.begin(), words.end());
            continue;
        }
        for (std::size_t i = 1; i < words.size(); ++i) {
            const std::string pattern = words[i].front() == '/' ? words[i] : "/etc/" + words[i];
            glob_t found{};
            if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
                for (std::size_t k = 0; k < found.gl_pathc; ++k) {
                    ReadLoaderConfig(found.gl_pathv[k], Depth + 1, Folders);
                }
            }
            ::globfree(&found);
        }
    }
}

bool IsSystemFolder(const std::string& Folder) {
    return Folder == "/lib" || Folder == "/usr/lib" || Folder == "/lib64" ||
           Folder == "/usr/lib64" || Folder.rfind("/lib/", 0) == 0 ||
           Folder.rfind("/usr/lib/", 0) == 0;
}

}  // namespace

TLibraryFile::~TLibraryFile() {
    if (FFd >= 0) {
        ::close(FFd);
    }
}

TLibraryFile::TLibraryFile(TLibraryFile&& Other) noexcept : FFd(std::exchange(Other.FFd, -1)) {}

TLibraryFile& TLibraryFile::operator=(TLibraryFile&& Other) noexcept {
    std::swap(FFd, Other.FFd);
    return *this;
}

TLibraryFile TLibraryFile::Open(const std::string& Path, TLibraryCheck& Check) {
    Check = TLibraryCheck{};
    const int saved = errno;
    errno = 0;
    TLibraryFile file(Walk(Path, Check));
    errno = saved;
    return file;
}

std::string TLibraryFile::LoaderPath() const {
    return "/proc/self/fd/" + std::to_string(FFd);
}

int TLibraryFile::Release() noexcept {
    return std::exchange(FFd, -1);
}

std::vector<std::string> LibrarySearchFolders() {
    // The loader's own list for the program: RPATH, LD_LIBRARY_PATH, RUNPATH, system folders.
    std::vector<std::string> loader;
    void* self = ::dlopen(nullptr, RTLD_LAZY);
    Dl_serinfo size{};
    if (self != nullptr && ::dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0) {
        std::unique_ptr<char[]> buffer(new char[size.dls_size]);
        auto* info = reinterpret_cast<Dl_serinfo*>(buffer.get());
        *info = size;
        if (::dlinfo(self, RTLD_DI_SERINFO, info) == 0) {
            for (unsigned i = 0; i < info->dls_cnt; ++i) {
                loader.emplace_back(info->dls_serpath[i].dls_name);
            }
        }
    }
    // The folders of the loader's cache come before the system folders.
    auto system = loader.end();
    while (system != loader.begin() && IsSystemFolder(*(system - 1))) {
        --system;
    }
    std::vector<std::string> cache;
    ReadLoaderConfig("/etc/ld.so.conf", 0, cache);
    std::vector<std::string> folders(loader.begin(), system);
    folders.insert(folders.end(), cache.begin(), cache.end());
    folders.insert(folders.end(), system, loader.end());
    std::vector<std::string> unique;
    for (std::string& folder : folders) {
        while (folder.size() > 1 && folder.back() == '/') {
            folder.pop_back();
        }
        if (std::find(unique.begin(), unique.end(), folder) == unique.end()) {
            unique.push_back(folder);
        }
    }
    return unique;
}

std::string InFolder(const std::string& Folder, const std::string& Name) {
    std::string path = Folder;
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    path += Name;
    return path;
}

const char* LibrarySkipKey(TLibrarySkip Skip) {
    switch (Skip) {
        case TLibrarySkip::Relative:
            return "relative";
        case TLibrarySkip::FolderWritable:
            return "folder_writable";
        case TLibrarySkip::FolderOwner:
            return "folder_owner";
        case TLibrarySkip::EntryOwner:
            return "entry_owner";
        case TLibrarySkip::FileWritable:
            return "file_writable";
        case TLibrarySkip::FileOwner:
            return "file_owner";
        case TLibrarySkip::NotRegular:
            return "not_regular";
        case TLibrarySkip::Links:
            return "links";
        case TLibrarySkip::None:
            break;
    }
    return "";
}

std::string LibraryCheckText(const TLibraryCheck& Check) {
    if (Check.Missing) {
        return Check.At + ": No such file or directory";
    }
    if (Check.Error != 0) {
        return Check.At + ": " + std::strerror(Check.Error);
    }
    if (Check.Skip != TLibrarySkip::None) {
        return std::string("refused (") + LibrarySkipKey(Check.Skip) + "): " + Check.At;
    }
    return {};
}

}  // namespace brelo
