#include "token/nkiLibrarySearch.h"

#include <p11-kit/pkcs11.h>

#include <cstdlib>
#include <memory>

namespace brelo {

namespace {

// libp11-kit is bound at run time, like every other outside library: a workstation without
// it simply has no registered modules.
struct TP11KitApi {
    using TLoad = CK_FUNCTION_LIST** (*)(const char*, int);
    using TRelease = void (*)(CK_FUNCTION_LIST**);
    using TText = char* (*)(CK_FUNCTION_LIST*);
    using TQuiet = void (*)();

    TDynamicLibrary Library{"libp11-kit.so.0"};
    TLoad Load = reinterpret_cast<TLoad>(Library.Symbol("p11_kit_modules_load"));
    TRelease Release = reinterpret_cast<TRelease>(Library.Symbol("p11_kit_modules_release"));
    TText FileName = reinterpret_cast<TText>(Library.Symbol("p11_kit_module_get_filename"));
    TText Name = reinterpret_cast<TText>(Library.Symbol("p11_kit_module_get_name"));
    TQuiet Quiet = reinterpret_cast<TQuiet>(Library.Symbol("p11_kit_be_quiet"));

    bool Complete() const { return Load && Release && FileName && Name && Quiet; }
};

constexpr int kUnmanaged = 1;  // P11_KIT_MODULE_UNMANAGED: no wrapper, no initialisation

std::string TakeText(char* Text) {
    std::unique_ptr<char, decltype(&std::free)> owned(Text, &std::free);
    return owned ? std::string(owned.get()) : std::string();
}

TModuleRegistry ReadRegistry() {
    TModuleRegistry registry;
    TP11KitApi api;
    if (!api.Complete()) {
        return registry;
    }
    // A registered module that fails to load is p11-kit's concern, not a line on our output.
    api.Quiet();
    CK_FUNCTION_LIST** modules = api.Load(nullptr, kUnmanaged);
    if (modules == nullptr) {
        return registry;
    }
    registry.Available = true;
    for (CK_FUNCTION_LIST** m = modules; *m != nullptr; ++m) {
        registry.Modules.push_back({TakeText(api.Name(*m)), TakeText(api.FileName(*m))});
    }
    api.Release(modules);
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
        if (Try(TLibraryWay::Folder, folder + (folder.back() == '/' ? "" : "/") + FileName, library,
                Location)) {
            return library;
        }
    }
    const std::size_t before = Location.Attempts.size();
    for (const std::string& folder : LibrarySearchFolders()) {
        if (Try(TLibraryWay::Search, folder + "/" + FileName, library, Location, false)) {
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
    switch (Way) {
        case TLibraryWay::Folder:
            return "variable";
        case TLibraryWay::Search:
            return "search";
        case TLibraryWay::Registry:
            return "registry";
        case TLibraryWay::None:
            break;
    }
    return "none";
}

}  // namespace brelo
