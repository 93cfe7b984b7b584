#include "token/nkiLibrarySearch.h"

#include <p11-kit/pkcs11.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <utility>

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

/// Whether someone other than root or the caller could put their own code at Path: it is
/// writable by group or others, or owned by another user. A missing Path is not judged here.
TLibrarySkip Unsafe(const std::string& Path, TLibrarySkip Writable, TLibrarySkip Owner) {
    struct stat st {};
    if (::stat(Path.c_str(), &st) != 0) {
        return TLibrarySkip::None;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return Writable;
    }
    if (st.st_uid != 0 && st.st_uid != ::getuid() && st.st_uid != ::geteuid()) {
        return Owner;
    }
    return TLibrarySkip::None;
}

/// Why the library at Folder/FileName must not be loaded, if it must not.
TLibrarySkip FolderSkip(const std::string& Folder, const std::string& Path) {
    if (Folder.front() != '/') {
        return TLibrarySkip::Relative;  // it would name another folder in every working folder
    }
    const TLibrarySkip folder =
        Unsafe(Folder, TLibrarySkip::FolderWritable, TLibrarySkip::FolderOwner);
    return folder != TLibrarySkip::None
               ? folder
               : Unsafe(Path, TLibrarySkip::FileWritable, TLibrarySkip::FileOwner);
}

bool Try(TLibraryWay Way, const std::string& Where, TDynamicLibrary& Library,
         TLibraryLocation& Location) {
    TDynamicLibrary candidate(Where);
    // The loader says so in these words when neither the name nor the path leads to a file.
    const bool missing =
        !candidate.Loaded() &&
        (candidate.LoadError().find("No such file or directory") != std::string::npos);
    Location.Attempts.push_back({Way, Where, missing, candidate.LoadError()});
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
        std::string path = folder;
        if (path.back() != '/') {
            path += '/';
        }
        path += FileName;
        const TLibrarySkip skip = FolderSkip(folder, path);
        if (skip != TLibrarySkip::None) {
            Location.Attempts.push_back({TLibraryWay::Folder, path, false, {}, skip});
            continue;
        }
        if (::access(path.c_str(), F_OK) != 0) {
            Location.Attempts.push_back({TLibraryWay::Folder, path, true, {}});
            continue;
        }
        if (Try(TLibraryWay::Folder, path, library, Location)) {
            return library;
        }
    }
    if (Try(TLibraryWay::Search, FileName, library, Location) || !UseRegistry) {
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

const char* LibrarySkipKey(TLibrarySkip Skip) {
    static constexpr std::pair<TLibrarySkip, const char*> kKeys[] = {
        {TLibrarySkip::Relative, "relative"},
        {TLibrarySkip::FolderWritable, "folder_writable"},
        {TLibrarySkip::FolderOwner, "folder_owner"},
        {TLibrarySkip::FileWritable, "file_writable"},
        {TLibrarySkip::FileOwner, "file_owner"}};
    for (const auto& [skip, key] : kKeys) {
        if (skip == Skip) {
            return key;
        }
    }
    return "";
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
