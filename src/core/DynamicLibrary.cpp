#include "core/DynamicLibrary.h"

#include <dlfcn.h>

#include <utility>

namespace brelo {

TDynamicLibrary::TDynamicLibrary(const std::string& Name) {
    TLibraryCheck check;
    if (Name.find('/') != std::string::npos) {
        *this = LoadFile(Name, check);
        return;
    }
    std::string refused;  // the last file passed over, said when nothing loads
    for (const std::string& folder : LibrarySearchFolders()) {
        TDynamicLibrary candidate = LoadFile(InFolder(folder, Name), check);
        if (candidate.Loaded()) {
            *this = std::move(candidate);
            return;
        }
        if (!check.Missing) {
            refused = candidate.LoadError();
        }
        if (check.Skip != TLibrarySkip::None) {
            FRefusal = check;
        }
    }
    // The loader's own words for a name found nowhere, which callers recognise.
    FLoadError = refused.empty()
                     ? Name + ": cannot open shared object file: No such file or directory"
                     : refused;
}

TDynamicLibrary TDynamicLibrary::LoadFile(const std::string& Path, TLibraryCheck& Check) {
    TDynamicLibrary library;
    library.FFile = TLibraryFile::Open(Path, Check);
    if (!library.FFile.IsOpen()) {
        library.FLoadError = LibraryCheckText(Check);
        if (Check.Skip != TLibrarySkip::None) {
            library.FRefusal = Check;
        }
        return library;
    }
    const std::string loaderPath = library.FFile.LoaderPath();
    library.FHandle = dlopen(loaderPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library.FHandle == nullptr) {
        const char* reason = dlerror();
        std::string text = reason != nullptr ? reason : loaderPath;
        // The loader names the descriptor; the path says more.
        if (text.rfind(loaderPath, 0) == 0) {
            text.replace(0, loaderPath.size(), Check.Path);
        }
        library.FLoadError = text;
        library.FFile = TLibraryFile();
        return library;
    }
    library.FPath = Check.Path;
    return library;
}

TDynamicLibrary::~TDynamicLibrary() {
    Reset();
}

TDynamicLibrary::TDynamicLibrary(TDynamicLibrary&& Other) noexcept
    : FHandle(std::exchange(Other.FHandle, nullptr)),
      FFile(std::move(Other.FFile)),
      FPath(std::move(Other.FPath)),
      FLoadError(std::move(Other.FLoadError)),
      FRefusal(std::move(Other.FRefusal)) {}

TDynamicLibrary& TDynamicLibrary::operator=(TDynamicLibrary&& Other) noexcept {
    if (this != &Other) {
        Reset();
        FHandle = std::exchange(Other.FHandle, nullptr);
        FFile = std::move(Other.FFile);
        FPath = std::move(Other.FPath);
        FLoadError = std::move(Other.FLoadError);
        FRefusal = std::move(Other.FRefusal);
    }
    return *this;
}

void* TDynamicLibrary::Symbol(const char* Name) const noexcept {
    return FHandle != nullptr ? dlsym(FHandle, Name) : nullptr;
}

void TDynamicLibrary::Keep() noexcept {
    if (FHandle != nullptr) {
        FHandle = nullptr;
        FFile.Release();  // the loader keeps knowing the library by this descriptor's path
    }
    FFile = TLibraryFile();
    FPath.clear();
}

void TDynamicLibrary::Reset() noexcept {
    if (FHandle != nullptr) {
        dlclose(FHandle);
        FHandle = nullptr;
        // A library that stays mapped (another handle, or one that cannot be unloaded) is still
        // known to the loader by this descriptor's path: the number must not name another file.
        const std::string loaderPath = FFile.LoaderPath();
        if (void* still = dlopen(loaderPath.c_str(), RTLD_LAZY | RTLD_NOLOAD); still != nullptr) {
            dlclose(still);
            FFile.Release();
        }
    }
    FFile = TLibraryFile();
    FPath.clear();
}

}  // namespace brelo
