#include "transfer/KeyFolderChoice.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "core/Text.h"

namespace brelo {

namespace {

namespace fs = std::filesystem;

// The folders right under Folder, in name order (a medium is looked at in a stable order);
// at most Limit of them, so a huge medium is not walked.
std::vector<fs::path> SubFolders(const fs::path& Folder, std::size_t Limit = 64) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(Folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (found.size() >= Limit)
            break;
        if (it->is_directory(ec))
            found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::string UserName() {
    struct passwd entry {};
    struct passwd* result = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &result) == 0 && result != nullptr)
        return result->pw_name;
    return {};
}

}  // namespace

std::vector<std::string> RemovableMediaFolders() {
    const std::string user = UserName();
    if (user.empty())
        return {};
    return {"/media/" + user, "/run/media/" + user};
}

bool HoldsKeySet(const std::string& Folder) {
    std::set<std::string> names;
    std::error_code ec;
    int count = 0;
    for (fs::directory_iterator it(Folder, ec), end; !ec && it != end && count < 1000;
         it.increment(ec), ++count) {
        if (it->is_regular_file(ec))
            names.insert(UpperCase(it->path().filename().string()));
    }
    if (!names.contains("CA.CER"))
        return false;
    for (const std::string& name : names) {
        if (name.size() > 4 && name.ends_with(".KEY") &&
            names.contains(name.substr(0, name.size() - 4) + ".CER"))
            return true;
    }
    return false;
}

std::string ProposeKeyFolder(const std::string& WorkingFolder, const std::string& Remembered,
                             const std::vector<std::string>& MediaFolders) {
    if (!WorkingFolder.empty() && HoldsKeySet(WorkingFolder))
        return WorkingFolder;
    std::error_code ec;
    if (!Remembered.empty() && fs::is_directory(Remembered, ec))
        return Remembered;
    for (const std::string& media : MediaFolders) {
        for (const fs::path& medium : SubFolders(media)) {
            if (HoldsKeySet(medium.string()))
                return medium.string();
            for (const fs::path& inner : SubFolders(medium))
                if (HoldsKeySet(inner.string()))
                    return inner.string();
        }
    }
    return {};
}

}  // namespace brelo
