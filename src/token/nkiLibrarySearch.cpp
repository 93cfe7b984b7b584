#include "token/nkiLibrarySearch.h"

#include <pwd.h>
#include <sys/auxv.h>
#include <unistd.h>
#include <algorithm>
#include <utility>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace brelo {

namespace {

// p11-kit's module configuration, read as p11-kit reads it but without libp11-kit: asking it
// for its list would map every registered module into this process, unchecked, before the
// program could look at where the files lie.
#ifndef BRELO_P11_PACKAGE_MODULES
#define BRELO_P11_PACKAGE_MODULES "/usr/share/p11-kit/modules"
#endif
#ifndef BRELO_P11_MODULE_PATH
#define BRELO_P11_MODULE_PATH "/usr/lib/x86_64-linux-gnu/pkcs11"
#endif
constexpr char kSystemConfig[] = "/etc/pkcs11/pkcs11.conf";
constexpr char kSystemModules[] = "/etc/pkcs11/modules";

using TOptions = std::map<std::string, std::string>;

std::string Trimmed(const std::string& Text) {
    const std::size_t start = Text.find_first_not_of(" \t\r");
    const std::size_t end = Text.find_last_not_of(" \t\r");
    return start == std::string::npos ? std::string() : Text.substr(start, end - start + 1);
}

/// "name: value" lines; blank lines and lines starting with "#" are skipped.
TOptions ReadOptions(const std::filesystem::path& File) {
    TOptions options;
    std::ifstream in(File);
    std::string line;
    while (std::getline(in, line)) {
        line = Trimmed(line);
        const std::size_t colon = line.find(':');
        if (line.empty() || line.front() == '#' || colon == std::string::npos) {
            continue;
        }
        options[Trimmed(line.substr(0, colon))] = Trimmed(line.substr(colon + 1));
    }
    return options;
}

/// The user's folder of module files (~/.config/pkcs11/modules, $XDG_CONFIG_HOME honoured);
/// empty when p11-kit would read none: for root, in a set-uid program, or by the system's
/// "user-config: none".
std::filesystem::path UserModules(const std::string& Mode) {
    if (Mode == "none" || ::getuid() == 0 || ::getauxval(AT_SECURE) != 0) {
        return {};
    }
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && *xdg != '\0') {
        return std::filesystem::path(xdg) / "pkcs11/modules";
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') {
        return std::filesystem::path(home) / ".config/pkcs11/modules";
    }
    const passwd* entry = ::getpwuid(::getuid());
    return entry != nullptr ? std::filesystem::path(entry->pw_dir) / ".config/pkcs11/modules"
                            : std::filesystem::path();
}

bool Listed(const std::string& List, const std::string& Name) {
    std::string word;
    for (const char c : List + ",") {
        if (c == ',' || c == ' ' || c == '\t') {
            if (word == Name) {
                return true;
            }
            word.clear();
        } else {
            word += c;
        }
    }
    return false;
}

/// The modules of one folder of *.module files, by name (the file name without ".module").
void ReadModules(const std::filesystem::path& Folder, std::map<std::string, TOptions>& Modules,
                 bool& Available) {
    std::error_code error;
    std::filesystem::directory_iterator entries(Folder, error);
    if (error) {
        return;
    }
    Available = true;
    for (const auto& entry : entries) {
        const std::string file = entry.path().filename().string();
        const std::string suffix = ".module";
        if (file.front() == '.' || file.size() <= suffix.size() ||
            file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        Modules[file.substr(0, file.size() - suffix.size())] = ReadOptions(entry.path());
    }
}

TModuleRegistry ReadRegistry() {
    TModuleRegistry registry;
    const TOptions system = ReadOptions(kSystemConfig);
    const std::string mode = system.count("user-config") ? system.at("user-config") : "merge";
    const std::filesystem::path user = UserModules(mode);
    std::map<std::string, TOptions> modules;  // a later folder's file replaces an earlier one
    if (user.empty() || (mode != "only" && mode != "override")) {
        ReadModules(BRELO_P11_PACKAGE_MODULES, modules, registry.Available);
        ReadModules(kSystemModules, modules, registry.Available);
    }
    if (!user.empty()) {
        ReadModules(user, modules, registry.Available);
    }
    const std::string program = program_invocation_short_name;
    for (const auto& entry : modules) {
        const auto option = [&entry](const char* Key) {
            const auto found = entry.second.find(Key);
            return found != entry.second.end() ? found->second : std::string();
        };
        const std::string file = option("module");
        if (file.empty() ||
            (!option("enable-in").empty() && !Listed(option("enable-in"), program)) ||
            Listed(option("disable-in"), program)) {
            continue;
        }
        registry.Modules.push_back(
            {entry.first, file.front() == '/' ? file : InFolder(BRELO_P11_MODULE_PATH, file)});
    }
    return registry;
}

std::string BaseName(const std::string& Path) {
    const std::size_t slash = Path.rfind('/');
    return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

/// Loads the file at Path by the rule, or records why not. Missing files of the search's folders
/// are not recorded: the search says once that the name was found nowhere.
bool Try(TLibraryWay Way, const std::string& Path, TDynamicLibrary& Library,
         TLibraryLocation& Location, bool RecordMissing = true) {
    TLibraryCheck check;
    TDynamicLibrary candidate = TDynamicLibrary::LoadFile(Path, check);
    if (check.Missing && !RecordMissing) {
        return false;
    }
    TLibraryAttempt attempt{Way, Path, check.Missing, {}, check.Skip, {}};
    if (check.Skip != TLibrarySkip::None) {
        attempt.SkippedAt = check.At;
    } else if (!check.Missing) {
        attempt.Error = candidate.LoadError();
    }
    Location.Attempts.push_back(std::move(attempt));
    if (!candidate.Loaded()) {
        return false;
    }
    Location.Way = Way;
    Location.Path = candidate.Path();
    Library = std::move(candidate);
    return true;
}

}  // namespace

const TModuleRegistry& RegisteredModules() {
    static const TModuleRegistry registry = ReadRegistry();
    return registry;
}

std::vector<std::string> TokenLibraryFolders() {
    std::vector<std::string> folders;
    const char* value = std::getenv(kTokenLibraryPathVariable);
    std::string text = value != nullptr ? value : "";
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(':', start), text.size());
        if (end > start) {
            folders.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return folders;
}

TDynamicLibrary LoadTokenLibrary(const std::string& FileName, bool UseRegistry,
                                 TLibraryLocation& Location) {
    Location = TLibraryLocation{};
    Location.FileName = FileName;
    TDynamicLibrary library;
    if (FileName.empty()) {
        return library;
    }
    for (const std::string& folder : TokenLibraryFolders()) {
        if (Try(TLibraryWay::Folder, InFolder(folder, FileName), library, Location)) {
            return library;
        }
    }
    const std::size_t before = Location.Attempts.size();
    for (const std::string& folder : LibrarySearchFolders()) {
        if (Try(TLibraryWay::Search, InFolder(folder, FileName), library, Location, false)) {
            return library;
        }
    }
    if (Location.Attempts.size() == before) {
        // The loader's words for a name found nowhere, as the doctor has always shown them.
        Location.Attempts.push_back(
            {TLibraryWay::Search,
             FileName,
             true,
             FileName + ": cannot open shared object file: No such file or directory",
             TLibrarySkip::None,
             {}});
    }
    if (!UseRegistry) {
        return library;
    }
    for (const TRegisteredModule& module : RegisteredModules().Modules) {
        if (BaseName(module.Path) == FileName &&
            Try(TLibraryWay::Registry, module.Path, library, Location)) {
            return library;
        }
    }
    return library;
}

const char* LibraryWayKey(TLibraryWay Way) {
    static constexpr std::pair<TLibraryWay, const char*> kKeys[] = {
        {TLibraryWay::Folder, "variable"},
        {TLibraryWay::Search, "search"},
        {TLibraryWay::Registry, "registry"}};
    const auto* found = std::find_if(std::begin(kKeys), std::end(kKeys),
                                     [&](const auto& Key) { return Key.first == Way; });
    return found != std::end(kKeys) ? found->second : "none";
}

}  // namespace brelo
