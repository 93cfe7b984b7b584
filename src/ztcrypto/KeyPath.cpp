#include "ztcrypto/KeyPath.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string_view>

#include "core/Text.h"

namespace brelo::ztcrypto {

namespace fs = std::filesystem;

bool IsAbsoluteKeyPath(const std::string& path) {
    if (path.starts_with("/") || path.starts_with("\\\\"))
        return true;
    return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) &&
           static_cast<unsigned char>(path[0]) < 0x80 && path[1] == ':';
}

std::string KeyPathToFileName(const std::string& path, const std::string& extension) {
    if (IsAbsoluteKeyPath(path))
        return path;
    if (path.size() >= 6 && SameText(path.substr(0, 6), "kreda:"))
        return path.substr(6) + extension;
    return "s" + path + ".*";
}

std::vector<std::string> KeyDisks() {
    const char* env = std::getenv("ZTCRYPTO_KEY_DISKS");
    const std::string list = env ? env : "/media/floppy0:/media/floppy1";
    std::vector<std::string> disks;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = std::min(list.find(':', start), list.size());
        if (end > start)
            disks.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return disks;
}

namespace {

bool SameName(std::string_view a, std::string_view b) {
    // Key disks were written where letter case does not count; logins are often Cyrillic.
    return Utf8SameText(a, b);
}

/// A file that can be read to its end: not a folder, and neither a pipe nor a device, which
/// would keep the caller waiting or give other bytes.
bool IsRegularFile(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsFolder(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/// The entries of Folder that pass Accept, sorted by name.
template <typename Accept>
std::vector<std::string> Entries(const fs::path& folder, Accept&& accept) {
    std::error_code ec;
    std::vector<std::string> found;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (accept(entry, it->path())) {
            found.push_back(entry);
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

/// Folder / Name spelt as it stands when that is there, else the first entry by name that
/// differs from it only in case. Empty: none of the wanted kind.
template <typename IsWanted>
fs::path EntryOf(const fs::path& folder, const std::string& name, IsWanted&& isWanted) {
    if (isWanted(folder / name)) {
        return folder / name;
    }
    const auto found = Entries(folder, [&](const std::string& entry, const fs::path& path) {
        return SameName(entry, name) && isWanted(path);
    });
    return found.empty() ? fs::path() : folder / found.front();
}

/// Base followed by the folders of Relative, each found without regard to case. Root and empty
/// parts are skipped: a key path's leading or doubled separators never leave Base. Empty: a
/// folder is missing.
fs::path FolderOf(const fs::path& base, const fs::path& relative) {
    fs::path folder = base;
    for (const auto& part : relative) {
        const std::string name = part.string();
        if (name.empty() || name == "/" || name == ".") {
            continue;
        }
        folder = EntryOf(folder, name, IsFolder);
        if (folder.empty())
            return {};
    }
    return folder;
}

/// An absolute name: the file as it stands, else found without regard to case. Only names of
/// this system's form are looked for part by part.
std::string FindAbsolute(const std::string& name) {
    if (IsRegularFile(name)) {
        return name;
    }
    if (!name.starts_with("/"))
        return {};
    const fs::path path(name);
    const std::string file = path.filename().string();
    if (file.empty() || file == "." || file == "..")
        return {};
    const fs::path folder = FolderOf("/", path.parent_path());
    if (folder.empty())
        return {};
    return EntryOf(folder, file, [](const fs::path& p) { return IsRegularFile(p); }).string();
}

/// The extension of File (from its last dot), or empty.
std::string ExtensionOf(const std::string& file) {
    const std::size_t dot = file.rfind('.');
    return dot == std::string::npos ? std::string() : file.substr(dot);
}

/// True for a file of a key folder's own kinds other than the one asked for: the key, the
/// certificate, the request and their GOST counterparts never stand in for one another.
bool IsOtherKind(const std::string& extension, const std::string& kind) {
    static const char* const kinds[] = {".key", ".cer", ".req", ".key2", ".cer2", ".req2"};
    if (kind.empty() || SameName(extension, kind)) {
        return false;
    }
    return std::any_of(std::begin(kinds), std::end(kinds),
                       [&](const char* k) { return SameName(extension, k); });
}

std::string FindOnDisk(const fs::path& folder, const std::string& mask, const std::string& kind) {
    const auto matches = Entries(folder, [&](const std::string& entry, const fs::path& path) {
        return MatchesMask(entry, mask) && IsRegularFile(path);
    });
    auto pick = matches.end();
    if (!kind.empty()) {
        pick = std::find_if(matches.begin(), matches.end(), [&](const std::string& entry) {
            return SameName(ExtensionOf(entry), kind);
        });
    }
    if (pick == matches.end()) {
        pick = std::find_if(matches.begin(), matches.end(), [&](const std::string& entry) {
            return !IsOtherKind(ExtensionOf(entry), kind);
        });
    }
    return pick == matches.end() ? std::string() : (folder / *pick).string();
}

/// True when File, with every link resolved, lies inside Disk (itself resolved): a link on the
/// key disk may lead anywhere, and ".." is refused for the same reason.
bool StaysOnDisk(const fs::path& disk, const std::string& file) {
    std::error_code ec;
    const fs::path base = fs::canonical(disk, ec);
    if (ec)
        return false;
    const fs::path target = fs::canonical(file, ec);
    if (ec)
        return false;
    const auto [end, rest] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
    return end == base.end() && rest != target.end();
}

}  // namespace

bool MatchesMask(const std::string& nameText, const std::string& maskText) {
    const std::u32string name = Utf8CaseFoldChars(nameText);
    const std::u32string mask = Utf8CaseFoldChars(maskText);
    // Iterative match with one backtrack point per '*': linear in practice, no recursion.
    std::size_t n = 0, m = 0, starM = std::u32string::npos, starN = 0;
    while (n < name.size()) {
        if (m < mask.size() && (mask[m] == U'?' || mask[m] == name[n])) {
            ++n, ++m;
        } else if (m < mask.size() && mask[m] == U'*') {
            starM = m++, starN = n;
        } else if (starM != std::u32string::npos) {
            m = starM + 1, n = ++starN;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == U'*') ++m;
    return m == mask.size();
}

std::string FindKeyFile(const std::string& name, const std::vector<std::string>& disks,
                        const std::string& kind) {
    if (IsAbsoluteKeyPath(name)) {
        return FindAbsolute(name);
    }
    std::string relative = name;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    const fs::path rel(relative);
    // A key path names a file on the key disk; ".." could lead anywhere else.
    if (std::any_of(rel.begin(), rel.end(), [](const fs::path& part) { return part == ".."; }))
        return {};
    for (const auto& disk : disks) {
        const fs::path folder = FolderOf(disk, rel.parent_path());
        if (folder.empty()) {
            continue;
        }
        std::string found = FindOnDisk(folder, rel.filename().string(), kind);
        if (!found.empty()) {
            // Found but off the disk: nothing is found, as for "..", and no other disk is tried.
            return StaysOnDisk(disk, found) ? found : std::string();
        }
    }
    return {};
}

}  // namespace brelo::ztcrypto
