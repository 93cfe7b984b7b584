#pragma once
// A library loaded at run time by file name, owned by one object at a time.

#include <string>

#include "core/LibraryFile.h"

namespace brelo {

/// Move-only dlopen handle (RTLD_NOW | RTLD_LOCAL). An empty handle is a library that could
/// not be loaded; the reason is kept for diagnostics, never shown to the customer. Every file is
/// loaded by the rule of core/LibraryFile.h: what was checked is the open file that runs.
class TDynamicLibrary {
public:
    TDynamicLibrary() = default;
    /// A bare file name is looked for in the loader's folders (LibrarySearchFolders), the first
    /// file there that passes the rule and loads is used; a name with "/" is that file only.
    /// Failure leaves the handle empty.
    explicit TDynamicLibrary(const std::string& Name);
    ~TDynamicLibrary();
    TDynamicLibrary(TDynamicLibrary&& Other) noexcept;
    TDynamicLibrary& operator=(TDynamicLibrary&& Other) noexcept;
    TDynamicLibrary(const TDynamicLibrary&) = delete;
    TDynamicLibrary& operator=(const TDynamicLibrary&) = delete;

    /// Loads the file at Path when it passes the rule; Check says why not.
    static TDynamicLibrary LoadFile(const std::string& Path, TLibraryCheck& Check);

    bool Loaded() const noexcept { return FHandle != nullptr; }
    /// Address of an export, or null when the library lacks it (or is not loaded).
    void* Symbol(const char* Name) const noexcept;
    const std::string& LoadError() const noexcept { return FLoadError; }
    /// The last file refused by the rule while looking (Skip None: none was).
    const TLibraryCheck& Refusal() const noexcept { return FRefusal; }
    /// The full path of the file that was checked and loaded, links resolved; empty when not
    /// loaded.
    std::string Path() const { return Loaded() ? FPath : std::string(); }
    void Reset() noexcept;
    /// Leaves the library loaded for the rest of the process and empties this object.
    void Keep() noexcept;

private:
    void* FHandle = nullptr;
    TLibraryFile FFile;  // stays open while loaded: the loader knows the library by its fd path
    std::string FPath;
    std::string FLoadError;
    TLibraryCheck FRefusal;
};

}  // namespace brelo
