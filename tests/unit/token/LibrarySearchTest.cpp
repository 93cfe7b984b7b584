// The folders of BRELO_TOKEN_LIBRARY_PATH: a library is loaded from one only when no one but
// root or the caller could have put it there; every other entry is skipped with its reason.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "brelo_test/ScopedEnv.h"
#include "brelo_test/TempDir.h"
#include "brelo_test/VendorModule.h"
#include "token/nkiLibrarySearch.h"

namespace brelo::test {
namespace {

namespace fs = std::filesystem;

constexpr char kFile[] = "libbrelo-search-probe.so";
constexpr uid_t kSelf = static_cast<uid_t>(-1), kNobody = 65534;

TEST(TokenLibrarySearch, FoldersOthersCouldChangeAreSkipped) {
    const struct {
        const char* name;
        mode_t folderMode, fileMode;
        uid_t folderOwner, fileOwner;
        TLibrarySkip skip;
    } cases[] = {
        {"safe", 0755, 0755, kSelf, kSelf, TLibrarySkip::None},
        {"sticky, open to all, file of the caller", 01777, 0755, kSelf, kSelf, TLibrarySkip::None},
        {"sticky, open to all, file of another user", 01777, 0755, kSelf, kNobody,
         TLibrarySkip::EntryOwner},
        {"group may write", 0775, 0755, kSelf, kSelf, TLibrarySkip::FolderWritable},
        {"others may write", 0757, 0755, kSelf, kSelf, TLibrarySkip::FolderWritable},
        {"file group-writable", 0755, 0775, kSelf, kSelf, TLibrarySkip::FileWritable},
        {"file world-writable", 0755, 0757, kSelf, kSelf, TLibrarySkip::FileWritable},
        {"folder of another user", 0755, 0755, kNobody, kSelf, TLibrarySkip::FolderOwner},
        {"file of another user", 0755, 0755, kSelf, kNobody, TLibrarySkip::FileOwner},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if ((c.folderOwner == kNobody || c.fileOwner == kNobody) && ::geteuid() != 0) {
            ADD_FAILURE() << "giving a file to another user needs root, as CI runs";
            continue;
        }
        TempDir dir{"brelo-search"};
        const fs::path folder = dir / "lib";
        fs::create_directory(folder);
        const fs::path file = InstallVendorModule(folder, kFile);
        ASSERT_EQ(::chmod(file.c_str(), c.fileMode), 0);
        ASSERT_EQ(::chown(file.c_str(), c.fileOwner, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        ASSERT_EQ(::chown(folder.c_str(), c.folderOwner, static_cast<gid_t>(-1)), 0);
        ScopedEnv variable(kTokenLibraryPathVariable, folder.string());

        TLibraryLocation location;
        const TDynamicLibrary library = LoadTokenLibrary(kFile, false, location);
        ASSERT_FALSE(location.Attempts.empty());
        EXPECT_EQ(location.Attempts[0].Where, file.string());
        EXPECT_EQ(location.Attempts[0].Skipped, c.skip);
        EXPECT_EQ(library.Loaded(), c.skip == TLibrarySkip::None);
        EXPECT_EQ(location.Way,
                  c.skip == TLibrarySkip::None ? TLibraryWay::Folder : TLibraryWay::None);
    }
}

// The folder named looks safe, but what it leads to does not: a link into a folder anyone may
// write, or a safe folder inside such a folder (another user renames it away and puts their own).
TEST(TokenLibrarySearch, AFolderLeadingIntoAWritableFolderIsSkipped) {
    const struct {
        const char* name;
        bool viaLink;
    } cases[] = {{"link from a 0755 folder into a world-writable one", true},
                 {"0755 folder inside a world-writable one", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir{"brelo-search"};
        const fs::path open = dir / "open", inner = open / "lib", named = dir / "lib";
        fs::create_directories(inner);
        const fs::path file = InstallVendorModule(inner, kFile);
        ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
        if (c.viaLink) {
            fs::create_directory(named);
            fs::create_symlink(file, named / kFile);
        }
        ScopedEnv variable(kTokenLibraryPathVariable, (c.viaLink ? named : inner).string());

        TLibraryLocation location;
        const TDynamicLibrary library = LoadTokenLibrary(kFile, false, location);
        EXPECT_FALSE(library.Loaded());
        ASSERT_FALSE(location.Attempts.empty());
        EXPECT_EQ(location.Attempts[0].Skipped, TLibrarySkip::FolderWritable);
    }
}

// "." would load whatever lies in the folder the program was started from.
TEST(TokenLibrarySearch, RelativeFoldersAreSkipped) {
    TempDir dir{"brelo-search"};
    InstallVendorModule(dir.path(), kFile);
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    for (const char* entry : {".", "./", "lib/..", "../"}) {
        ScopedEnv variable(kTokenLibraryPathVariable, entry);
        TLibraryLocation location;
        EXPECT_FALSE(LoadTokenLibrary(kFile, false, location).Loaded()) << entry;
        ASSERT_FALSE(location.Attempts.empty());
        EXPECT_EQ(location.Attempts[0].Skipped, TLibrarySkip::Relative) << entry;
        EXPECT_EQ(location.Attempts[0].Missing, false) << entry;
    }
    fs::current_path(before);
}

}  // namespace
}  // namespace brelo::test
