#pragma once
// Where the token libraries are found on Linux. A library is looked for, in this fixed order:
//   1. in the folders named by BRELO_TOKEN_LIBRARY_PATH (colon-separated, in their order),
//      for a maker's software unpacked outside the library search (under /opt, say). Only
//      absolute folders count;
//   2. in the folders of the normal library search for its file name (LD_LIBRARY_PATH, the
//      program's RUNPATH, the loader's cache and the system folders), in the loader's order;
//   3. for PKCS#11 libraries only: among the modules registered with the system's PKCS#11
//      module configuration (p11-kit), the one whose file name is exactly the library's name,
//      used from its registered path.
// Every file, whichever way, is loaded only when it passes the rule of core/LibraryFile.h (no
// one but root or the caller can change it or a folder on its way); a file that fails is
// skipped with its reason and the search goes on. The first file that loads wins. A registered
// module under any other file name is never used, so no other module ever writes a maker's
// token.

#include <string>
#include <vector>

#include "core/DynamicLibrary.h"

namespace brelo {

/// The environment variable with the extra folders to search first.
inline constexpr char kTokenLibraryPathVariable[] = "BRELO_TOKEN_LIBRARY_PATH";

/// The ways a library can be found, in the order they are tried.
enum class TLibraryWay { None, Folder, Search, Registry };

/// One try: the way, the path or name given to the loader, whether there was no such file,
/// why it was skipped and at which folder or file, and the loader's reason when it failed
/// (empty: loaded).
struct TLibraryAttempt {
    TLibraryWay Way = TLibraryWay::None;
    std::string Where;
    bool Missing = false;
    std::string Error;
    TLibrarySkip Skipped = TLibrarySkip::None;
    std::string SkippedAt;
};

/// How a library was found: by which way and at which full path, with every try made.
struct TLibraryLocation {
    std::string FileName;
    TLibraryWay Way = TLibraryWay::None;
    std::string Path;
    std::vector<TLibraryAttempt> Attempts;
    bool Found() const { return Way != TLibraryWay::None; }
};

/// A module registered with p11-kit: its configured name and the path of its file.
struct TRegisteredModule {
    std::string Name;
    std::string Path;
};

/// The registered modules, read once per process from p11-kit's module configuration as p11-kit
/// reads it (the package's, the system's and, for users other than root, the user's folder of
/// *.module files; "user-config" of /etc/pkcs11/pkcs11.conf; "enable-in"/"disable-in" for this
/// program), without libp11-kit, which would map every module to list it. A module is loaded
/// only when a library of its file name is wanted, by the rule of core/LibraryFile.h.
/// Available: at least one of the folders exists.
struct TModuleRegistry {
    bool Available = false;
    std::vector<TRegisteredModule> Modules;
};
const TModuleRegistry& RegisteredModules();

/// The folders of BRELO_TOKEN_LIBRARY_PATH, empty entries dropped.
std::vector<std::string> TokenLibraryFolders();

/// Loads FileName by the ways above (the registry only when UseRegistry); Location tells how.
/// An empty library when every way failed.
TDynamicLibrary LoadTokenLibrary(const std::string& FileName, bool UseRegistry,
                                 TLibraryLocation& Location);

/// Stable name of a way for scripts: "none", "variable", "search", "registry".
const char* LibraryWayKey(TLibraryWay Way);

}  // namespace brelo
