// The key-disk convention: which paths are absolute, what name or mask a key path becomes, and
// which file the search finds on the key-disk folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "ztcrypto/KeyPath.h"
#include "ztcrypto/ztcrypto.h"

using namespace brelo::ztcrypto;
namespace fs = std::filesystem;

TEST(ZtcryptoKeyPath, AbsolutePaths) {
    const struct {
        const char* path;
        bool absolute;
    } cases[] = {
        {"/media/keys/USER01.KEY", true},
        {"C:\\KEYS\\A.PEM", true},
        {"c:", true},
        {"\\\\SERVER\\KEYS\\A.PEM", true},
        {"C", false},
        {"", false},
        {"USER01", false},
        {"1:\\KEYS", false},
        {"\\KEYS", false},
        {"kreda:USER01", false},
        {"\xD0\x90:", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsAbsoluteKeyPath(c.path), c.absolute) << c.path;
}

TEST(ZtcryptoKeyPath, FileNamesAndMasks) {
    const struct {
        const char *path, *name;
    } cases[] = {
        {"USER01", "sUSER01.*"},
        {"kreda:USER01", "USER01.key"},
        {"KREDA:USER01", "USER01.key"},
        {"kreda:C:\\KEYS\\USER01", "C:\\KEYS\\USER01.key"},
        {"kreda:/home/u/USER01", "/home/u/USER01.key"},
        {"C:\\KEYS\\USER01.PEM", "C:\\KEYS\\USER01.PEM"},
        {"/keys/USER01.PEM", "/keys/USER01.PEM"},
        {"kreda", "skreda.*"},
    };
    for (const auto& c : cases) EXPECT_EQ(KeyPathToFileName(c.path, ".key"), c.name) << c.path;
}

TEST(ZtcryptoKeyPath, WindowsMasks) {
    const struct {
        const char *name, *mask;
        bool matches;
    } cases[] = {
        {"sUSER01.key", "sUSER01.*", true},
        {"SUSER01.KEY", "sUSER01.*", true},
        {"sUSER01", "sUSER01.*", false},
        {"sUSER012.key", "sUSER01.*", false},
        {"USER01.key", "user01.KEY", true},
        {"a.b.c", "*.c", true},
        {"abc", "a?c", true},
        {"ac", "a?c", false},
        {"s[1].key", "s[1].*", true},
        {"aaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*c", false},
        // Cyrillic logins: letters fold in either case, and '?' stands for one letter, not a byte.
        {"sИВАНОВ.key", "sиванов.*", true},
        {"sёлкин.KEY", "sЁЛКИН.*", true},
        {"аб.key", "?б.key", true},
        {"аб.key", "??б.key", false},
        {"sиванов.key", "sиванова.*", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MatchesMask(c.name, c.mask), c.matches) << c.name << " ~ " << c.mask;
}

class ZtcryptoKeyDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("ztcrypto-keypath-" + std::to_string(::getpid()));
        fs::create_directories(root / "a");
        fs::create_directories(root / "b");
        disks = {(root / "a").string(), (root / "b").string()};
    }
    void TearDown() override { fs::remove_all(root); }
    void Touch(const fs::path& p) { std::ofstream(p) << "x"; }
    fs::path root;
    std::vector<std::string> disks;
};

TEST_F(ZtcryptoKeyDiskTest, FirstDiskWithAMatchWins) {
    Touch(root / "b" / "sUSER01.key");
    EXPECT_EQ(FindKeyFile("sUSER01.*", disks), (root / "b" / "sUSER01.key").string());
    Touch(root / "a" / "Suser01.KEY");
    EXPECT_EQ(FindKeyFile("sUSER01.*", disks), (root / "a" / "Suser01.KEY").string());
}

TEST_F(ZtcryptoKeyDiskTest, DirectoriesAndMissingFilesAreNotFound) {
    fs::create_directories(root / "a" / "sUSER01.dir");
    EXPECT_EQ(FindKeyFile("sUSER01.*", disks), "");
    EXPECT_EQ(FindKeyFile("sUSER01.*", {(root / "missing").string()}), "");
    EXPECT_EQ(FindKeyFile((root / "a" / "nothing.key").string(), disks), "");
    EXPECT_EQ(FindKeyFile((root / "a" / "sUSER01.dir").string(), disks), "");
    Touch(root / "a" / "x.key");
    EXPECT_EQ(FindKeyFile((root / "a" / "x.key").string(), {}), (root / "a" / "x.key").string());
}

// Reading a pipe or a device as a key file would wait for ever or read something else.
TEST_F(ZtcryptoKeyDiskTest, OnlyRegularFilesAreKeyFiles) {
    ASSERT_EQ(::mkfifo((root / "a" / "sUSER01.key").c_str(), 0600), 0);
    Touch(root / "b" / "sUSER01.key");
    EXPECT_EQ(FindKeyFile("sUSER01.*", disks, ".key"), (root / "b" / "sUSER01.key").string());
    EXPECT_EQ(FindKeyFile((root / "a" / "sUSER01.key").string(), {}), "");
    EXPECT_EQ(FindKeyFile("/dev/null", {}), "");
    fs::create_symlink(root / "b" / "sUSER01.key", root / "a" / "link.key");
    EXPECT_EQ(FindKeyFile((root / "a" / "LINK.KEY").string(), {}),
              (root / "a" / "link.key").string());
}

TEST_F(ZtcryptoKeyDiskTest, RelativeFoldersAndBackslashes) {
    fs::create_directories(root / "b" / "keys");
    Touch(root / "b" / "keys" / "USER01.key");
    EXPECT_EQ(FindKeyFile("keys\\USER01.key", disks),
              (root / "b" / "keys" / "USER01.key").string());
    // The folder part is looked up without regard to case as well.
    EXPECT_EQ(FindKeyFile("KEYS\\user01.KEY", disks),
              (root / "b" / "keys" / "USER01.key").string());
    // A leading or doubled separator ("kreda:\KEYS\USER01") stays on the key disk, as the
    // Windows system read it from the root of a:.
    EXPECT_EQ(FindKeyFile("\\keys\\USER01.key", disks),
              (root / "b" / "keys" / "USER01.key").string());
    EXPECT_EQ(FindKeyFile("keys\\\\USER01.key", disks),
              (root / "b" / "keys" / "USER01.key").string());
}

// ".." never leads off the key disk: such a path finds nothing, so the caller hears the key
// disk prompt, even where the file it names is there.
TEST_F(ZtcryptoKeyDiskTest, ParentFoldersNeverLeaveTheKeyDisk) {
    fs::create_directories(root / "outside");
    fs::create_directories(root / "a" / "KEYS");
    Touch(root / "outside" / "secret.key");
    Touch(root / "outside" / "secret.cer");
    Touch(root / "a" / "KEYS" / "USER01.key");
    for (const char* path : {"\\..\\outside\\secret.key", "..\\outside\\secret.key",
                             "\\KEYS\\..\\..\\outside\\secret.key", "KEYS/../../outside/secret.key",
                             "KEYS\\..\\KEYS\\USER01.key", "s..\\..\\outside\\secret.key"}) {
        EXPECT_EQ(FindKeyFile(path, disks, ".key"), "") << path;
    }
    ::setenv("ZTCRYPTO_KEY_DISKS", disks.front().c_str(), 1);
    ZtCert* cert = nullptr;
    EXPECT_EQ(LoadCert("kreda:\\..\\outside\\secret", ZT_FORMAT_PEM, &cert), ZT_E_FILE_NOT_FOUND);
    std::string message(200, '\0');
    std::int32_t size = static_cast<std::int32_t>(message.size());
    ASSERT_EQ(ZtGetLastErrorMessage(message.data(), &size), ZT_OK);
    EXPECT_EQ(message.c_str(),
              std::string("Вставьте ключевую дискету пользователя kreda:\\..\\outside\\secret "
                          "в дисковод!"));
    ::unsetenv("ZTCRYPTO_KEY_DISKS");
}

// A symbolic link on the key disk leads off it as surely as "..": what the path resolves to
// must lie on the disk, or nothing is found. A link that stays on the disk is followed.
TEST_F(ZtcryptoKeyDiskTest, SymbolicLinksNeverLeaveTheKeyDisk) {
    fs::create_directories(root / "outside");
    fs::create_directories(root / "a" / "KEYS");
    Touch(root / "outside" / "secret.key");
    Touch(root / "outside" / "sUSER02.key");
    Touch(root / "a" / "KEYS" / "USER01.key");
    Touch(root / "b" / "other.key");
    fs::create_directory_symlink(root / "outside", root / "a" / "link");
    fs::create_symlink(root / "outside" / "secret.key", root / "a" / "file.key");
    fs::create_symlink(root / "outside" / "sUSER02.key", root / "a" / "sUSER03.key");
    fs::create_symlink(root / "b" / "other.key", root / "a" / "second.key");
    fs::create_directory_symlink("KEYS", root / "a" / "inside");
    fs::create_symlink("KEYS/USER01.key", root / "a" / "same.key");
    const struct {
        const char* path;
        std::string found;
    } cases[] = {
        {"link/secret.key", ""},
        {"LINK\\sUSER02.key", ""},
        {"file.key", ""},
        {"sUSER03.*", ""},
        {"second.key", ""},  // the other key disk is not this one
        {"inside/USER01.key", (root / "a" / "inside" / "USER01.key").string()},
        {"same.key", (root / "a" / "same.key").string()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FindKeyFile(c.path, {disks.front()}, ".key"), c.found) << c.path;
    ::setenv("ZTCRYPTO_KEY_DISKS", disks.front().c_str(), 1);
    ZtCert* cert = nullptr;
    Touch(root / "outside" / "secret.cer");
    EXPECT_EQ(LoadCert("kreda:link/secret", ZT_FORMAT_PEM, &cert), ZT_E_FILE_NOT_FOUND);
    std::string message(200, '\0');
    std::int32_t size = static_cast<std::int32_t>(message.size());
    ASSERT_EQ(ZtGetLastErrorMessage(message.data(), &size), ZT_OK);
    EXPECT_EQ(message.c_str(),
              std::string("Вставьте ключевую дискету пользователя kreda:link/secret в дисковод!"));
    ::unsetenv("ZTCRYPTO_KEY_DISKS");
}

// Key folders written by the Windows system hold upper-case names; "kreda:" + a folder path
// adds a lower-case extension, and a client may spell the folder either way.
TEST_F(ZtcryptoKeyDiskTest, AbsolutePathsFindFilesWithoutRegardToCase) {
    fs::create_directories(root / "Keys" / "Ключи");
    Touch(root / "Keys" / "USER01.KEY");
    Touch(root / "Keys" / "USER01.CER");
    Touch(root / "Keys" / "Ключи" / "ИВАНОВ.KEY");
    const std::string keys = (root / "Keys").string();
    const struct {
        std::string path, found;
    } cases[] = {
        {(root / "keys" / "user01.key").string(), keys + "/USER01.KEY"},
        {KeyPathToFileName("kreda:" + keys + "/USER01", ".key"), keys + "/USER01.KEY"},
        {KeyPathToFileName("kreda:" + keys + "/USER01", ".cer"), keys + "/USER01.CER"},
        {root.string() + "//KEYS/./User01.Key", root.string() + "/Keys/USER01.KEY"},
        {(root / "KEYS" / "ключи" / "Иванов.key").string(), keys + "/Ключи/ИВАНОВ.KEY"},
        {(root / "keys" / "user02.key").string(), ""},
        {(root / "keys" / "user01.key" / "x").string(), ""},
        {(root / "keys" / "ключи").string(), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(FindKeyFile(c.path, {}), c.found) << c.path;
}

TEST_F(ZtcryptoKeyDiskTest, AnExactNameComesBeforeOneThatDiffersInCase) {
    Touch(root / "a" / "user01.key");
    Touch(root / "a" / "USER01.key");
    EXPECT_EQ(FindKeyFile((root / "a" / "user01.key").string(), {}),
              (root / "a" / "user01.key").string());
    EXPECT_EQ(FindKeyFile((root / "a" / "USER01.key").string(), {}),
              (root / "a" / "USER01.key").string());
    EXPECT_EQ(FindKeyFile((root / "a" / "User01.key").string(), {}),
              (root / "a" / "USER01.key").string())
        << "of the names that differ in case, the first by name";
}

// A key disk may hold the customer's certificate beside the key under the same login.
TEST_F(ZtcryptoKeyDiskTest, TheMaskPicksTheFileOfTheKindAskedFor) {
    const struct {
        std::vector<fs::path> files;
        const char* kind;
        fs::path found;  // empty: nothing
    } cases[] = {
        {{"a/sUSER01.cer", "a/sUSER01.key"}, ".key", "a/sUSER01.key"},
        {{"a/sUSER01.cer", "a/sUSER01.key"}, ".cer", "a/sUSER01.cer"},
        {{"a/SUSER01.CER", "a/SUSER01.KEY"}, ".key", "a/SUSER01.KEY"},
        // Another kind never stands in for the one asked: the next disk is searched.
        {{"a/sUSER01.cer", "b/sUSER01.key"}, ".key", "b/sUSER01.key"},
        {{"a/sUSER01.key"}, ".cer", ""},
        {{"a/sUSER01.key2", "a/sUSER01.req", "a/sUSER01.cer2"}, ".key", ""},
        // A file of no known kind is taken as before when none of the kind is there.
        {{"a/sUSER01.pem", "a/sUSER01.cer"}, ".key", "a/sUSER01.pem"},
        {{"a/sUSER01.pem", "b/sUSER01.key"}, ".key", "a/sUSER01.pem"},
        {{"a/sUSER01.cer", "a/sUSER01.key"}, "", "a/sUSER01.cer"},
    };
    for (const auto& c : cases) {
        for (const auto& f : c.files) Touch(root / f);
        const std::string expected = c.found.empty() ? "" : (root / c.found).string();
        EXPECT_EQ(FindKeyFile("sUSER01.*", disks, c.kind), expected)
            << c.files.size() << " files, " << c.kind;
        for (const auto& f : c.files) fs::remove(root / f);
    }
}

TEST(ZtcryptoKeyPath, KeyDisksFromEnvironment) {
    ::unsetenv("ZTCRYPTO_KEY_DISKS");
    EXPECT_EQ(KeyDisks(), (std::vector<std::string>{"/media/floppy0", "/media/floppy1"}));
    ::setenv("ZTCRYPTO_KEY_DISKS", ":/one::/two:", 1);
    EXPECT_EQ(KeyDisks(), (std::vector<std::string>{"/one", "/two"}));
    ::setenv("ZTCRYPTO_KEY_DISKS", "", 1);
    EXPECT_TRUE(KeyDisks().empty());
    ::unsetenv("ZTCRYPTO_KEY_DISKS");
}
