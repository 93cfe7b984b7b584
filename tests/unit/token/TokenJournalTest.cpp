// The journal a one-block replace keeps on the workstation: where it lives, that it is the
// customer's own and synced as a whole, and that nothing but this token's intact journal is
// ever taken for it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "brelo_test/ScopedEnv.h"
#include "brelo_test/TempDir.h"
#include "token/TokenJournal.h"

namespace brelo {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

const SecureBytes kBlock = {0x02, 0x00, 'A', 'B', 0x00, 0x00, 0xFF};

mode_t ModeOf(const fs::path& Path) {
    struct stat info {};
    EXPECT_EQ(::lstat(Path.c_str(), &info), 0) << Path;
    return info.st_mode & 07777;
}

TEST(TokenJournal, LivesInTheStateFolderOrItsDefault) {
    TempDir home("brelo-home");
    ScopedEnv homeVar("HOME", home.path().string());
    {
        ScopedEnv state("XDG_STATE_HOME", std::nullopt);
        EXPECT_EQ(TTokenJournal::Folder(), home / ".local" / "state" / "brelo-keytransfer");
    }
    {
        ScopedEnv state("XDG_STATE_HOME", "relative/folder");  // not absolute: not taken
        EXPECT_EQ(TTokenJournal::Folder(), home / ".local" / "state" / "brelo-keytransfer");
    }
    ScopedEnv state("XDG_STATE_HOME", "/var/empty/state");
    EXPECT_EQ(TTokenJournal::Folder(), fs::path("/var/empty/state/brelo-keytransfer"));
    // No token text reaches the file name.
    const std::string name = TTokenJournal("0000/../x", "../../etc").Path().filename().string();
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name.find(".."), std::string::npos);
}

TEST(TokenJournal, KeepsTheBlockPrivatelyUntilRemoved) {
    TempDir state("brelo-state");
    ScopedEnv stateVar("XDG_STATE_HOME", state.path().string());
    TTokenJournal journal("1234567890ABCDEF", "BRELO A");
    EXPECT_EQ(journal.Kept(), std::nullopt);
    ASSERT_TRUE(journal.Keep(kBlock));
    EXPECT_EQ(journal.Kept(), kBlock);
    EXPECT_EQ(ModeOf(journal.Path()), 0600u);
    EXPECT_EQ(ModeOf(journal.Path().parent_path()), 0700u);
    EXPECT_FALSE(fs::exists(journal.Path().string() + ".new"));
    // Another token's journal is another file.
    EXPECT_EQ(TTokenJournal("1234567890ABCDEF", "BRELO B").Kept(), std::nullopt);

    const SecureBytes second = {0x01, 0x00, 'Z'};
    ASSERT_TRUE(journal.Keep(second));  // kept again: replaced as a whole
    EXPECT_EQ(journal.Kept(), second);
    EXPECT_TRUE(journal.Remove());
    EXPECT_FALSE(fs::exists(journal.Path()));
    EXPECT_EQ(journal.Kept(), std::nullopt);
    EXPECT_TRUE(journal.Remove());  // nothing left to remove
}

struct ForeignCase {
    const char* name;
    std::function<void(const fs::path& Path)> change;
};

void PrintTo(const ForeignCase& c, std::ostream* out) {
    *out << c.name;
}

class JournalNotOurs : public ::testing::TestWithParam<ForeignCase> {};

TEST_P(JournalNotOurs, IsNeverTakenForTheBlock) {
    TempDir state("brelo-state");
    ScopedEnv stateVar("XDG_STATE_HOME", state.path().string());
    TTokenJournal journal("1234567890ABCDEF", "BRELO A");
    ASSERT_TRUE(journal.Keep(kBlock));
    GetParam().change(journal.Path());
    EXPECT_EQ(journal.Kept(), std::nullopt);
}

void Rewrite(const fs::path& Path, const std::function<void(std::string&)>& Change) {
    std::string content;
    {
        std::ifstream in(Path, std::ios::binary);
        content.assign(std::istreambuf_iterator<char>(in), {});
    }
    Change(content);
    std::ofstream(Path, std::ios::binary | std::ios::trunc) << content;
}

const ForeignCase kForeign[] = {
    {"a byte of the block changed",
     [](const fs::path& p) { Rewrite(p, [](std::string& c) { c.back() ^= 1; }); }},
    {"cut short", [](const fs::path& p) { Rewrite(p, [](std::string& c) { c.pop_back(); }); }},
    {"another token's journal renamed into place",
     [](const fs::path& p) {
         TTokenJournal other("1234567890ABCDEF", "BRELO B");
         ASSERT_TRUE(other.Keep(kBlock));
         fs::rename(other.Path(), p);
     }},
    {"readable by others", [](const fs::path& p) { ::chmod(p.c_str(), 0644); }},
    {"a symbolic link to a journal",
     [](const fs::path& p) {
         fs::rename(p, p.string() + ".elsewhere");
         fs::create_symlink(p.string() + ".elsewhere", p);
     }},
};

INSTANTIATE_TEST_SUITE_P(TokenJournal, JournalNotOurs, ::testing::ValuesIn(kForeign),
                         [](const ::testing::TestParamInfo<ForeignCase>& param) {
                             std::string name;
                             for (const char ch : std::string(param.param.name)) {
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

TEST(TokenJournal, ThatCannotBeWrittenSaysSoAndKeepsNothing) {
    TempDir state("brelo-state");
    std::ofstream(state / "file") << "a file where the folder would be";
    ScopedEnv stateVar("XDG_STATE_HOME", (state / "file").string());
    TTokenJournal journal("1234567890ABCDEF", "BRELO A");
    errno = 0;
    EXPECT_FALSE(journal.Keep(kBlock));
    EXPECT_NE(errno, 0);
    EXPECT_EQ(journal.Kept(), std::nullopt);
}

}  // namespace
}  // namespace brelo
