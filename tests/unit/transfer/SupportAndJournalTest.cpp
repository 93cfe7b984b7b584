// The bank's support contact read from its file, and the customer's journal of failures.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "transfer/ErrorLog.h"
#include "transfer/KeyTransferTexts.h"
#include "transfer/SupportContact.h"

namespace brelo {
namespace {

namespace fs = std::filesystem;

class TTempFolder {
public:
    TTempFolder() {
        std::string pattern = (fs::temp_directory_path() / "brelo-support-XXXXXX").string();
        FPath = ::mkdtemp(pattern.data());
    }
    ~TTempFolder() { fs::remove_all(FPath); }
    const fs::path& Path() const { return FPath; }

private:
    fs::path FPath;
};

std::string ReadAll(const fs::path& Path) {
    std::ifstream in(Path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SupportContact, ReadFromTheBanksFile) {
    const TTempFolder folder;
    struct Case {
        const char* Name;
        std::optional<std::string> File;  // empty: no file
        TSupportContact Contact;
        std::string Call;
    } cases[] = {
        {"both",
         "# installed by the bank\nphone = +7 495 000-00-00\n  EMAIL=help@bank.example  \n",
         {"+7 495 000-00-00", "help@bank.example"},
         "позвоните в службу поддержки банка по телефону +7 495 000-00-00 или напишите на "
         "help@bank.example"},
        {"phone only",
         "phone=8 800 000-00-00\nfax = 1\n",
         {"8 800 000-00-00", ""},
         "позвоните в службу поддержки банка по телефону 8 800 000-00-00"},
        {"e-mail only",
         "email = help@bank.example\n",
         {"", "help@bank.example"},
         "позвоните в службу поддержки банка или напишите на help@bank.example"},
        {"control characters dropped",
         "phone = 12\t34\r\n",
         {"1234", ""},
         "позвоните в службу поддержки банка по телефону 1234"},
        {"no file", std::nullopt, {}, "позвоните в службу поддержки банка"},
        {"no values", "# nothing yet\nphone\n", {}, "позвоните в службу поддержки банка"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const fs::path path = folder.Path() / "support.conf";
        fs::remove(path);
        if (c.File)
            std::ofstream(path) << *c.File;
        const TSupportContact contact = ReadSupportContact(path.string());
        EXPECT_EQ(contact, c.Contact);
        EXPECT_EQ(CallSupportText(contact), c.Call);
    }
}

// Sets XDG_STATE_HOME for the life of the object.
class TStateHome {
public:
    explicit TStateHome(const fs::path& Path) {
        if (const char* old = std::getenv("XDG_STATE_HOME"))
            FOld = old;
        ::setenv("XDG_STATE_HOME", Path.c_str(), 1);
    }
    ~TStateHome() {
        if (FOld)
            ::setenv("XDG_STATE_HOME", FOld->c_str(), 1);
        else
            ::unsetenv("XDG_STATE_HOME");
        EnableErrorLog("");
    }

private:
    std::optional<std::string> FOld;
};

TEST(ErrorLog, OffUntilTheProgramTurnsItOn) {
    const TTempFolder folder;
    const TStateHome home(folder.Path());
    EXPECT_EQ(ErrorLogPath(), "");
    EXPECT_FALSE(LogError("запись ключей", "CKR_DEVICE_ERROR"));
    EXPECT_TRUE(fs::is_empty(folder.Path()));
    EXPECT_EQ(InternalErrorText(""), "Внутренняя ошибка программы. Сообщите о ней в банк");
}

TEST(ErrorLog, AppendsOneLinePerFailureToAPrivateFile) {
    const TTempFolder folder;
    const TStateHome home(folder.Path() / "state");
    EnableErrorLog("BreloKeyTransfer");
    const fs::path file = folder.Path() / "state/BreloKeyTransfer/errors.log";
    EXPECT_EQ(ErrorLogPath(), file.string());
    EXPECT_TRUE(LogError("Запись ключей на USB-токен…", "CKR_DEVICE_ERROR: Сбой\nв работе"));
    EXPECT_TRUE(LogError("ошибка", "second"));
    const std::string text = ReadAll(file);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_NE(text.find("] Запись ключей на USB-токен…: CKR_DEVICE_ERROR: Сбой в работе\n"),
              std::string::npos)
        << text;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(InternalErrorText(ErrorLogPath()),
              "Внутренняя ошибка программы. Сообщите о ней в банк; подробности записаны в журнал "
              "ошибок " +
                  file.string());
}

TEST(ErrorLog, StartsAfreshPastItsLimitKeepingOneOldFile) {
    const TTempFolder folder;
    const TStateHome home(folder.Path());
    EnableErrorLog("BreloKeyTransfer");
    const fs::path file = folder.Path() / "BreloKeyTransfer/errors.log";
    const std::string detail(1000, 'x');
    for (int i = 0; i < 1000 && !fs::exists(file.string() + ".1"); ++i) LogError("шаг", detail);
    EXPECT_TRUE(LogError("шаг", "the last one"));
    EXPECT_LT(fs::file_size(file), 2000u);
    EXPECT_GT(fs::file_size(file.string() + ".1"), static_cast<std::uintmax_t>(ErrorLogLimit));
    EXPECT_NE(ReadAll(file).find("the last one"), std::string::npos);
}

// A link planted in the journal's place is never written through.
TEST(ErrorLog, NeverWritesThroughALink) {
    const TTempFolder folder;
    const TStateHome home(folder.Path());
    EnableErrorLog("BreloKeyTransfer");
    fs::create_directories(folder.Path() / "BreloKeyTransfer");
    std::ofstream(folder.Path() / "target") << "";
    fs::create_symlink(folder.Path() / "target", folder.Path() / "BreloKeyTransfer/errors.log");
    EXPECT_FALSE(LogError("шаг", "text"));
    EXPECT_EQ(fs::file_size(folder.Path() / "target"), 0u);
}

}  // namespace
}  // namespace brelo
