// The rule for every library file: loaded only when no one but root or the caller can change
// what its path leads to, and loaded from the very file that was checked. The layouts are the
// ones another user on the machine could use; giving files away needs root, as CI runs.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "brelo_test/TempDir.h"
#include "brelo_test/VendorModule.h"
#include "core/DynamicLibrary.h"
#include "core/LibraryFile.h"

namespace brelo::test {
namespace {

namespace fs = std::filesystem;

constexpr char kFile[] = "libbrelo-rule-probe.so";
constexpr uid_t kNobody = 65534;

void Own(const fs::path& Path, uid_t Owner) {
    ASSERT_EQ(::lchown(Path.c_str(), Owner, static_cast<gid_t>(-1)), 0) << Path;
}

void Mode(const fs::path& Path, mode_t Mode) {
    ASSERT_EQ(::chmod(Path.c_str(), Mode), 0) << Path;
}

fs::path Folder(const fs::path& Path, mode_t FolderMode, uid_t Owner = 0) {
    fs::create_directories(Path);
    Mode(Path, FolderMode);
    Own(Path, Owner);
    return Path;
}

struct TLayout {
    const char* Name;
    // Builds the layout under Root (a private 0700 folder) and returns the path to load.
    std::function<fs::path(const fs::path& Root)> Build;
    TLibrarySkip Skip;
    const char* At;  // the entry the verdict names, relative to Root ("" for none)
};

const TLayout kLayouts[] = {
    {"a file in a folder of root or the caller",
     [](const fs::path& Root) { return InstallVendorModule(Folder(Root / "lib", 0755), kFile); },
     TLibrarySkip::None, ""},
    {"a link from a root-owned 0755 folder into a world-writable folder",
     [](const fs::path& Root) {
         const fs::path target = InstallVendorModule(Folder(Root / "open", 0777), kFile);
         fs::create_symlink(target, Folder(Root / "lib", 0755) / kFile);
         return Root / "lib" / kFile;
     },
     TLibrarySkip::FolderWritable, "open"},
    {"a root-owned folder inside a world-writable one",
     [](const fs::path& Root) {
         Folder(Root / "open", 0777);
         return InstallVendorModule(Folder(Root / "open" / "lib", 0755), kFile);
     },
     TLibrarySkip::FolderWritable, "open"},
    {"a plain file in a writable folder",
     [](const fs::path& Root) { return InstallVendorModule(Folder(Root / "open", 0777), kFile); },
     TLibrarySkip::FolderWritable, "open"},
    {"a folder only the group may write",
     [](const fs::path& Root) { return InstallVendorModule(Folder(Root / "lib", 0775), kFile); },
     TLibrarySkip::FolderWritable, "lib"},
    {"a sticky folder, a folder in it owned by another user",
     [](const fs::path& Root) {
         Folder(Root / "tmp", 01777);
         return InstallVendorModule(Folder(Root / "tmp" / "lib", 0755, kNobody), kFile);
     },
     TLibrarySkip::EntryOwner, "tmp/lib"},
    {"a sticky folder, a link in it owned by another user",
     [](const fs::path& Root) {
         const fs::path target = InstallVendorModule(Folder(Root / "lib", 0755), kFile);
         fs::create_symlink(target, Folder(Root / "tmp", 01777) / kFile);
         Own(Root / "tmp" / kFile, kNobody);
         return Root / "tmp" / kFile;
     },
     TLibrarySkip::EntryOwner, "tmp/libbrelo-rule-probe.so"},
    {"a sticky folder, a folder in it of the caller (as mkdtemp makes under /tmp)",
     [](const fs::path& Root) {
         Folder(Root / "tmp", 01777);
         return InstallVendorModule(Folder(Root / "tmp" / "lib", 0700), kFile);
     },
     TLibrarySkip::None, ""},
    {"a folder of another user",
     [](const fs::path& Root) {
         return InstallVendorModule(Folder(Root / "lib", 0755, kNobody), kFile);
     },
     TLibrarySkip::FolderOwner, "lib"},
    {"a file of another user",
     [](const fs::path& Root) {
         const fs::path file = InstallVendorModule(Folder(Root / "lib", 0755), kFile);
         Own(file, kNobody);
         return file;
     },
     TLibrarySkip::FileOwner, "lib/libbrelo-rule-probe.so"},
    {"a file others may write",
     [](const fs::path& Root) {
         const fs::path file = InstallVendorModule(Folder(Root / "lib", 0755), kFile);
         Mode(file, 0646);
         return file;
     },
     TLibrarySkip::FileWritable, "lib/libbrelo-rule-probe.so"},
    {"a named pipe",
     [](const fs::path& Root) {
         const fs::path pipe = Folder(Root / "lib", 0755) / kFile;
         ::mkfifo(pipe.c_str(), 0644);
         return pipe;
     },
     TLibrarySkip::NotRegular, "lib/libbrelo-rule-probe.so"},
    {"links in a loop",
     [](const fs::path& Root) {
         const fs::path lib = Folder(Root / "lib", 0755);
         fs::create_symlink("b", lib / "a");
         fs::create_symlink("a", lib / "b");
         return lib / "a";
     },
     TLibrarySkip::Links, "lib/a"},
};

TEST(LibraryFileRule, RefusesEveryLayoutAnotherUserCouldChange) {
    ASSERT_EQ(::geteuid(), 0u) << "giving files to another user needs root, as CI runs";
    for (const TLayout& layout : kLayouts) {
        SCOPED_TRACE(layout.Name);
        TempDir root{"brelo-rule"};
        const fs::path path = layout.Build(root.path());

        TLibraryCheck check;
        const TDynamicLibrary library = TDynamicLibrary::LoadFile(path.string(), check);
        EXPECT_EQ(check.Skip, layout.Skip);
        EXPECT_EQ(check.At, *layout.At ? (root / layout.At).string() : std::string());
        EXPECT_EQ(library.Loaded(), layout.Skip == TLibrarySkip::None) << library.LoadError();
        if (library.Loaded()) {
            EXPECT_NE(library.Symbol("C_GetFunctionList"), nullptr);
        }
    }
}

TEST(LibraryFileRule, ALinkIsFollowedAndTheFileReachedIsNamed) {
    TempDir root{"brelo-rule"};
    const fs::path file = InstallVendorModule(Folder(root / "real", 0755), kFile);
    fs::create_symlink("../real/" + std::string(kFile), Folder(root / "lib", 0755) / kFile);

    TLibraryCheck check;
    const TDynamicLibrary library =
        TDynamicLibrary::LoadFile((root / "lib" / kFile).string(), check);
    ASSERT_TRUE(library.Loaded()) << library.LoadError();
    EXPECT_EQ(library.Path(), file.string());
}

TEST(LibraryFileRule, MissingAndRelativePathsAreTold) {
    TempDir root{"brelo-rule"};
    TLibraryCheck check;
    EXPECT_FALSE(TLibraryFile::Open((root / "none" / kFile).string(), check).IsOpen());
    EXPECT_TRUE(check.Missing);
    EXPECT_EQ(check.At, (root / "none").string());

    EXPECT_FALSE(TLibraryFile::Open(std::string("lib/") + kFile, check).IsOpen());
    EXPECT_EQ(check.Skip, TLibrarySkip::Relative);
    EXPECT_FALSE(check.Missing);
}

// A file swapped in after the check is not what gets loaded: the open file is.
TEST(LibraryFileRule, TheCheckedFileIsWhatLoads) {
    TempDir root{"brelo-rule"};
    const fs::path lib = Folder(root / "lib", 0755);
    const fs::path path = InstallVendorModule(lib, kFile);
    fs::copy_file(BRELO_NKICNT_LIBRARY, lib / "other.so");

    TLibraryCheck check;
    const TLibraryFile file = TLibraryFile::Open(path.string(), check);
    ASSERT_TRUE(file.IsOpen());
    ASSERT_EQ(std::rename((lib / "other.so").c_str(), path.c_str()), 0);

    void* handle = ::dlopen(file.LoaderPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    EXPECT_NE(::dlsym(handle, "C_GetFunctionList"), nullptr);
    EXPECT_EQ(::dlsym(handle, "nkiGetVersion"), nullptr);
    ::dlclose(handle);
}

// The loader knows a library by its descriptor's path: after one is released, the next one
// loaded must be itself, not the first under a number used again.
TEST(LibraryFileRule, ALibraryLoadedAfterAnotherIsItself) {
    TempDir root{"brelo-rule"};
    const fs::path lib = Folder(root / "lib", 0755);
    const fs::path first = InstallVendorModule(lib, kFile);
    const fs::path second = lib / "libnkicnt.so";
    fs::copy_file(BRELO_NKICNT_LIBRARY, second);

    TLibraryCheck check;
    TDynamicLibrary library = TDynamicLibrary::LoadFile(first.string(), check);
    ASSERT_TRUE(library.Loaded()) << library.LoadError();
    library.Reset();
    library = TDynamicLibrary::LoadFile(second.string(), check);
    ASSERT_TRUE(library.Loaded()) << library.LoadError();
    EXPECT_NE(library.Symbol("nkiGetVersion"), nullptr);
    EXPECT_EQ(library.Path(), second.string());
}

// A bare name goes through the loader's folders in order; a folder that fails the rule is passed
// over and the search goes on (ctest starts this program with LD_LIBRARY_PATH naming
// BRELO_SEARCH_OPEN, then BRELO_SEARCH_SAFE).
TEST(LibraryFileRule, TheSearchPassesOverAFolderThatFailsTheRule) {
    const fs::path open = BRELO_SEARCH_OPEN, safe = BRELO_SEARCH_SAFE;
    const auto folders = LibrarySearchFolders();
    // In the loader's order: the program's RPATH (a sanitizer build has one) comes first.
    const auto at = std::find(folders.begin(), folders.end(), open.string());
    ASSERT_NE(at, folders.end());
    ASSERT_NE(at + 1, folders.end());
    EXPECT_EQ(*(at + 1), safe.string());
    EXPECT_EQ(folders.back(), "/usr/lib");

    Folder(open, 0755);
    Folder(safe, 0755);
    InstallVendorModule(open, kFile);
    InstallVendorModule(safe, kFile);
    Mode(open, 0777);
    const TDynamicLibrary library(kFile);
    Mode(open, 0755);
    ASSERT_TRUE(library.Loaded()) << library.LoadError();
    EXPECT_EQ(library.Path(), (safe / kFile).string());
    fs::remove_all(open);
    fs::remove_all(safe);
}

}  // namespace
}  // namespace brelo::test
