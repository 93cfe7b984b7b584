// The key folder proposed when the window opens: the working folder when it holds keys, the
// remembered one, a removable medium with keys, or nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "transfer/KeyFolderChoice.h"

namespace brelo {
namespace {

namespace fs = std::filesystem;

class KeyFolderChoiceTest : public ::testing::Test {
protected:
    KeyFolderChoiceTest() {
        std::string pattern = (fs::temp_directory_path() / "brelo-choice-XXXXXX").string();
        Root = ::mkdtemp(pattern.data());
    }
    ~KeyFolderChoiceTest() override { fs::remove_all(Root); }
    // Folder (made) with the named files.
    std::string With(const std::string& Folder, std::initializer_list<const char*> Names) {
        fs::create_directories(Root / Folder);
        for (const char* name : Names) std::ofstream(Root / Folder / name) << name;
        return (Root / Folder).string();
    }
    fs::path Root;
};

TEST_F(KeyFolderChoiceTest, ProposesWhereTheKeysAre) {
    const std::string keys = With("work", {"ca.cer", "TRANSPORT.CER", "USER01.CER", "USER01.KEY"});
    const std::string home = With("home", {"notes.txt"});
    const std::string remembered = With("remembered", {});
    const std::string media = With("media", {});
    const std::string flash = With("media/FLASH", {"CA.CER", "IVANOV.CER", "IVANOV.KEY"});
    const std::string nested = With("media2/DISK/keys", {"CA.CER", "PETROV.cer", "PETROV.key"});
    With("media3/DISK", {"CA.CER", "PETROV.CER"});  // a certificate without its key
    const std::string gone = (Root / "gone").string();
    struct Case {
        const char* Name;
        std::string Working, Remembered;
        std::vector<std::string> Media;
        std::string Proposed;
    } cases[] = {
        {"started from the key folder", keys, remembered, {media}, keys},
        {"from the menu: the remembered folder", home, remembered, {media}, remembered},
        {"remembered folder gone: the medium", home, gone, {media}, flash},
        {"keys in a folder on the medium", home, "", {(Root / "media2").string()}, nested},
        {"a medium without a whole pair", home, "", {(Root / "media3").string()}, ""},
        {"no media folder at all", home, "", {gone}, ""},
        {"nothing anywhere", home, "", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(ProposeKeyFolder(c.Working, c.Remembered, c.Media), c.Proposed);
    }
}

TEST(RemovableMediaFolders, AreTheUsersOwn) {
    const std::vector<std::string> folders = RemovableMediaFolders();
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_TRUE(folders[0].starts_with("/media/"));
    EXPECT_EQ(folders[1], "/run" + folders[0]);
}

}  // namespace
}  // namespace brelo
