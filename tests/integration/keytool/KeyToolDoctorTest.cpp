// brelo-keytool doctor end to end: the built program against SoftHSM2 tokens behind the
// PKCS#11 test module under makers' file names, found by each of the ways a library can be
// found, and the software native library; the --json document parsed and checked.

#include <gmock/gmock.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "brelo_test/Command.h"
#include "brelo_test/ScopedEnv.h"
#include "brelo_test/SoftHsmStore.h"
#include "brelo_test/TempDir.h"
#include "brelo_test/VendorModule.h"

namespace brelo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::ordered_json;

const std::string UserPin = "user-pin-1234";

class KeyToolDoctorTest : public ::testing::Test {
protected:
    KeyToolDoctorTest() { FStore = std::make_unique<SoftHsmStore>(); }

    void Token(const std::string& Label) { FStore->InitToken(Label, "so-pin-5678", UserPin); }
    std::string Serial(const std::string& Label) const { return FStore->SerialOf(Label); }

    /// The program under test; under the root user it runs in a user namespace of its own,
    /// where p11-kit reads the test's configuration as it would for any other user.
    CommandResult Tool(std::vector<std::string> Args) {
        Args.insert(Args.begin(), BRELO_KEYTOOL);
        if (::geteuid() == 0) {
            Args.insert(Args.begin(), {"unshare", "--user"});
        }
        CommandResult result = RunCommand(Args);
        EXPECT_THAT(result.out + result.err, Not(HasSubstr(UserPin)));
        return result;
    }

    Json Doctor() {
        const CommandResult result = Tool({"doctor", "--json"});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        Json report = Json::parse(result.out);  // throws, failing the test, when not JSON
        EXPECT_EQ(report["report"], "brelo-keytool doctor");
        return report;
    }

    static const Json& Library(const Json& Report, int Kind) {
        for (const Json& library : Report["libraries"]) {
            if (library["kind"] == Kind)
                return library;
        }
        throw std::runtime_error("no library of kind " + std::to_string(Kind));
    }

    static Json SlotOf(const Json& Library, const std::string& Label) {
        for (const Json& slot : Library["slots"]) {
            if (!slot["token"].is_null() && slot["token"]["label"] == Label)
                return slot;
        }
        return nullptr;
    }

    /// A native device as the software native library keeps it.
    void NativeDevice(const std::string& Name, const std::string& Uid) {
        std::filesystem::create_directories(FNative / Name);
        WriteFile(FNative / Name / "device.txt",
                  "nkicnt-device 1\nuid " + Uid +
                      "\npin 3132333435363738\npuk 4142434430313233\npin-tries 3 3\n"
                      "puk-tries 10 10\nfile 1 16 00000000000000000000000000000000\n"
                      "file 2 -1\nfile 3 -1\nfile 4 -1\n");
    }

    TempDir FVendors{"brelo-vendors"};
    TempDir FHome{"brelo-home"};
    TempDir FNative{"brelo-native"};
    // Only what a test installs is there: the build's folder of every vendor is not.
    ScopedEnv FLibraryPath{"LD_LIBRARY_PATH", FVendors.path().string()};
    ScopedEnv FVariable{"BRELO_TOKEN_LIBRARY_PATH", std::nullopt};
    ScopedEnv FHomeEnv{"HOME", FHome.path().string()};
    ScopedEnv FXdg{"XDG_CONFIG_HOME", std::nullopt};
    ScopedEnv FDevices{"NKICNT_DEVICES", FNative.path().string()};
    ScopedEnv FTarget{"BRELO_P11_TARGET", kSoftHsmModule};
    ScopedEnv FMaker{"BRELO_P11_MANUFACTURER", std::nullopt};
    ScopedEnv FSerial{"BRELO_P11_SERIAL", std::nullopt};
    ScopedEnv FTotal{"BRELO_P11_TOTAL_PRIVATE", "alpha=32768"};
    ScopedEnv FFree{"BRELO_P11_FREE_PRIVATE", "alpha=30000"};
    ScopedEnv FFail{"BRELO_P11_FAIL_FUNCTION", std::nullopt};
    std::unique_ptr<SoftHsmStore> FStore;
};

TEST_F(KeyToolDoctorTest, TellsForEveryTokenWhetherTheWizardListsItAndWhyNot) {
    InstallVendorModule(FVendors.path(), "libAv337CryptokiD.so");
    InstallVendorModule(FVendors.path(), "libeToken.so");
    for (const char* label : {"alpha", "bravo", "charlie", "delta"}) Token(label);
    // The store's free slot (no label) takes the bare value: a SafeNet token not initialised.
    ScopedEnv maker("BRELO_P11_MANUFACTURER",
                    "alpha=Aladdin Knowledge Systems;bravo=AVTOR;charlie=Other Maker;"
                    "delta=AVTOR and Aladdin;SafeNet");
    // One wrong PIN, given by another client, is a flag the report puts in words.
    RequireProgram("pkcs11-tool", "opensc");
    ASSERT_FALSE(RunCommand({"pkcs11-tool", "--module", kSoftHsmModule, "--token-label", "charlie",
                             "--login", "--pin", "wrong-pin", "--list-objects"})
                     .ok());
    const Json report = Doctor();

    std::vector<std::string> keys;
    for (const auto& [key, value] : report.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"report", "format", "versions", "verdict", "system",
                                              "transfer_block", "search", "native", "registry",
                                              "libraries", "gost_provider", "openssl",
                                              "wizard_devices"}));
    EXPECT_THAT(report["system"]["date"].get<std::string>(),
                ::testing::MatchesRegex("20[0-9][0-9]-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:"
                                        "[0-6][0-9]Z"));
    EXPECT_EQ(report["transfer_block"]["bytes"], 5120);
    EXPECT_EQ(report["transfer_block"]["measured"], false);
    EXPECT_EQ(report["verdict"]["devices"], 3);
    EXPECT_EQ(report["verdict"]["reason"], nullptr);
    EXPECT_EQ(report["versions"]["brelo_keytool"], BRELO_VERSION);
    EXPECT_EQ(report["versions"]["ztcrypto"], BRELO_VERSION);
    EXPECT_EQ(report["versions"]["openssl"], report["openssl"]["version"]);

    const Json& safeNet = Library(report, 3);
    EXPECT_EQ(safeNet["found_by"], "search");
    EXPECT_EQ(safeNet["path"], (FVendors / "libeToken.so").string());
    EXPECT_EQ(safeNet["initialize_result"], "CKR_OK");
    EXPECT_EQ(safeNet["usable"], true);
    EXPECT_FALSE(safeNet["info"]["description"].get<std::string>().empty());
    EXPECT_THAT(safeNet["info"]["cryptoki_version"].get<std::string>(), HasSubstr("2."));

    const Json alpha = SlotOf(safeNet, "alpha");
    ASSERT_FALSE(alpha.is_null());
    EXPECT_EQ(alpha["listed"], true);
    EXPECT_EQ(alpha["device_line"], "alpha" + std::string(27, ' ') + "[" + Serial("alpha") + "]");
    EXPECT_EQ(alpha["token"]["serial_number"], Serial("alpha"));
    EXPECT_EQ(alpha["token"]["manufacturer"], "Aladdin Knowledge Systems");
    EXPECT_EQ(alpha["token"]["flags"]["token_initialized"], true);
    EXPECT_EQ(alpha["token"]["flags"]["user_pin_initialized"], true);
    EXPECT_EQ(alpha["token"]["flags"]["user_pin_locked"], false);
    EXPECT_EQ(alpha["token"]["memory"]["total_private"], 32768);
    EXPECT_EQ(alpha["token"]["memory"]["free_private"], 30000);
    EXPECT_EQ(alpha["token"]["memory"]["block_fits"], true);

    // Each reason the wizard leaves a token out, in the libraries it concerns.
    const struct {
        int Kind;
        std::string Label, Reason;
    } cases[] = {{3, "bravo", "maker"},          {3, "charlie", "maker"}, {2, "alpha", "maker"},
                 {3, "delta", "duplicate_name"}, {2, "bravo", ""},        {2, "delta", ""},
                 {3, "", "not_initialized"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label + " in kind " + std::to_string(c.Kind));
        const Json slot = SlotOf(Library(report, c.Kind), c.Label);
        ASSERT_FALSE(slot.is_null());
        EXPECT_EQ(slot["listed"], c.Reason.empty());
        EXPECT_EQ(slot["reason"], c.Reason.empty() ? Json(nullptr) : Json(c.Reason));
    }
    EXPECT_EQ(SlotOf(safeNet, "delta")["listed_instead"]["kind"], 2);
    EXPECT_EQ(SlotOf(safeNet, "charlie")["token"]["flags"]["user_pin_count_low"], true);
    EXPECT_EQ(SlotOf(safeNet, "")["token"]["flags"]["token_initialized"], false);

    // Every other maker's library is missing here, however many makers there are.
    for (const Json& missing : report["libraries"]) {
        if (missing["kind"] == 2 || missing["kind"] == 3) {
            continue;
        }
        SCOPED_TRACE(missing["kind"].dump());
        EXPECT_EQ(missing["found"], false);
        EXPECT_EQ(missing["found_by"], "none");
        EXPECT_EQ(missing["initialize_result"], nullptr);
        ASSERT_EQ(missing["attempts"].size(), 1u);
        EXPECT_EQ(missing["attempts"][0]["way"], "search");
        EXPECT_EQ(missing["attempts"][0]["missing"], true);
    }
    EXPECT_EQ(report["wizard_devices"].size(), 3u);
    EXPECT_EQ(report["native"]["usable"], true);
    EXPECT_EQ(report["native"]["devices"].size(), 0u);
    EXPECT_FALSE(report["gost_provider"]["version"].is_null());
    EXPECT_THAT(report["openssl"]["version"].get<std::string>(), HasSubstr("OpenSSL 3"));

    // The same findings, in words, for support staff.
    const CommandResult text = Tool({"doctor"});
    ASSERT_TRUE(text.ok()) << text.err;
    for (const std::string& line :
         {std::string("Вид 3: библиотека PKCS#11 для SafeNet, Aladdin\n"),
          "  Найдена: " + (FVendors / "libeToken.so").string() + " — обычный поиск библиотек\n",
          "    Токен: метка «charlie», серийный номер «" + Serial("charlie") +
              "», производитель «Other Maker», модель «SoftHSM v2»\n"
              "    Состояние: инициализирован, PIN пользователя задан, были неверные попытки "
              "ввода PIN\n"
              "    Память, байт: открытая — нет данных; закрытая — нет данных\n",
          std::string("    Память, байт: открытая — нет данных; закрытая — свободно 30000 из "
                      "32768\n    Блок ключей для переноса, около 5120 байт — помещается в "
                      "свободную закрытую память\n"),
          std::string("закрытая — нет данных\n    Блок ключей для переноса, около 5120 байт — "
                      "токен не сообщает свободную память\n"),
          std::string("    Мастер не показывает: производитель токена «Other Maker» не относится к "
                      "этой библиотеке (ожидается: SafeNet, Aladdin)\n"),
          std::string(
              "    Мастер не показывает: токен не инициализирован (мастер показывает только "
              "инициализированные токены)\n"),
          std::string("    Мастер не показывает: такое же имя у другого токена, мастер показывает "
                      "его: «delta"),
          std::string("Вид 9: библиотека PKCS#11 для Gemalto\n"
                      "  Файл: libgtop11dotnet.so (в Windows gtop11dotnet.dll)\n"
                      "  Не найдена. Проверено:\n"
                      "    libgtop11dotnet.so (обычный поиск библиотек) — нет файла\n"
                      "    p11-kit: модуль с таким именем файла не зарегистрирован\n"),
          std::string("Мастер покажет устройства: 3\n")}) {
        EXPECT_THAT(text.out, HasSubstr(line));
    }
    // The verdict comes first, the detail after it.
    EXPECT_THAT(text.out, ::testing::StartsWith("Мастер покажет устройства: 3\n  "));
    EXPECT_THAT(text.out, HasSubstr("\nВерсии: brelo-keytool " BRELO_VERSION
                                    ", ztcrypto " BRELO_VERSION ", OpenSSL 3"));
}

// With no device for the wizard, the first line after the count names the likeliest reason.
TEST_F(KeyToolDoctorTest, AnEmptyDevicePageGetsItsLikeliestReasonFirst) {
    struct Case {
        std::string Name;
        std::function<void()> Arrange;
        std::string Reason, Sentence;
    };
    const std::vector<Case> cases = {
        {"no library", [] {}, "no_library",
         "Не найдена ни одна библиотека PKCS#11 производителей токенов: установите программу "
         "производителя или укажите её папку в BRELO_TOKEN_LIBRARY_PATH."},
        {"a library that does not load",
         [this] { WriteFile(FVendors.path() / "libeToken.so", "not a shared object"); },
         "library_fails", "Библиотека токенов libeToken.so найдена, но не загружается ("},
        {"a library that does not start",
         [this] {
             InstallVendorModule(FVendors.path(), "libeToken.so");
             ::setenv("BRELO_P11_FAIL_FUNCTION", "C_Initialize", 1);
         },
         "library_fails",
         "Библиотека токенов libeToken.so найдена, но не работает (C_Initialize: "
         "CKR_GENERAL_ERROR)."},
        {"a token of another maker",
         [this] {
             InstallVendorModule(FVendors.path(), "libeToken.so");
             Token("alpha");
             ::setenv("BRELO_P11_MANUFACTURER", "Other Maker", 1);
         },
         "maker", ""},
        {"a token not initialised",
         [this] {
             InstallVendorModule(FVendors.path(), "libeToken.so");
             ::setenv("BRELO_P11_MANUFACTURER", "SafeNet", 1);
         },
         "not_initialized",
         "Токен без метки в слоте 0 не инициализирован: мастер показывает только "
         "инициализированные токены."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case on a store and a library folder of its own; the fixture's members put the
        // variables back at the end.
        FStore.reset();
        FStore = std::make_unique<SoftHsmStore>();
        for (const auto& entry : std::filesystem::directory_iterator(FVendors.path()))
            std::filesystem::remove(entry.path());
        ::unsetenv("BRELO_P11_FAIL_FUNCTION"), ::unsetenv("BRELO_P11_MANUFACTURER");
        c.Arrange();
        const Json report = Doctor();
        EXPECT_EQ(report["verdict"]["devices"], 0);
        EXPECT_EQ(report["verdict"]["reason"], c.Reason);
        if (c.Reason == "maker") {
            EXPECT_EQ(report["verdict"]["manufacturer"], "Other Maker");
        }
        const CommandResult text = Tool({"doctor"});
        const std::string second = text.out.substr(text.out.find('\n') + 1);
        EXPECT_THAT(text.out, ::testing::StartsWith("Мастер покажет устройства: 0\n"));
        // A sentence that ends in "(" is followed by the loader's own words.
        if (!c.Sentence.empty() && c.Sentence.back() == '(') {
            EXPECT_THAT(second, ::testing::StartsWith("Вероятная причина: " + c.Sentence));
            // The detail agrees with the verdict.
            EXPECT_THAT(text.out, HasSubstr("  Найдена, но не загружается. Проверено:\n"));
            EXPECT_EQ(report["verdict"]["stage"], "load");
        } else if (!c.Sentence.empty()) {
            EXPECT_EQ(second.substr(0, second.find('\n')), "Вероятная причина: " + c.Sentence);
        }
        if (c.Name == std::string("a library that does not start")) {
            EXPECT_EQ(report["verdict"]["stage"], "start");
        }
    }
}

TEST_F(KeyToolDoctorTest, ShowsALibraryThatRefusesToStart) {
    InstallVendorModule(FVendors.path(), "libAv337CryptokiD.so");
    InstallVendorModule(FVendors.path(), "libeToken.so");
    Token("alpha");
    ScopedEnv maker("BRELO_P11_MANUFACTURER", "AVTOR Aladdin");
    ScopedEnv fail("BRELO_P11_FAIL_FUNCTION", "C_Initialize");
    ScopedEnv failed("BRELO_P11_FAIL_MODULE", "libeToken.so");
    const Json report = Doctor();

    const Json& safeNet = Library(report, 3);
    EXPECT_EQ(safeNet["found"], true);
    EXPECT_EQ(safeNet["get_function_list_result"], "CKR_OK");
    EXPECT_EQ(safeNet["initialize_result"], "CKR_GENERAL_ERROR");
    EXPECT_EQ(safeNet["usable"], false);
    EXPECT_EQ(safeNet["slots"].size(), 0u);
    EXPECT_EQ(SlotOf(Library(report, 2), "alpha")["listed"], true);

    const CommandResult text = Tool({"doctor"});
    EXPECT_THAT(text.out,
                HasSubstr("  C_Initialize: CKR_GENERAL_ERROR — библиотека не используется\n"));
}

TEST_F(KeyToolDoctorTest, ShowsNativeDevicesAndTheOnesAPkcs11LibraryAlreadyLists) {
    InstallVendorModule(FVendors.path(), "libAv337CryptokiD.so");
    Token("echo");
    ScopedEnv maker("BRELO_P11_MANUFACTURER", "AVTOR");
    ScopedEnv serial("BRELO_P11_SERIAL", "echo=1111222233334444");
    NativeDevice("native one", "00A1B2C3D4E5F607");
    NativeDevice("native two", "1111222233334444");
    std::filesystem::create_directories(FNative / "native zero");
    WriteFile(FNative / "native zero" / "device.txt", "nkicnt-device 1\nuid 12\n");  // damaged
    const Json report = Doctor();

    const Json& native = report["native"];
    EXPECT_EQ(native["found_by"], "search");
    ASSERT_EQ(native["devices"].size(), 3u);
    EXPECT_EQ(native["devices"][0]["name"], "native one");
    EXPECT_EQ(native["devices"][0]["uid"], "00A1-B2C3-D4E5-F607");
    EXPECT_EQ(native["devices"][0]["listed"], true);
    EXPECT_EQ(native["devices"][1]["reason"], "same_device");
    EXPECT_EQ(native["devices"][1]["listed_instead"]["kind"], 2);
    EXPECT_EQ(native["devices"][2]["reason"], "uid");
    EXPECT_EQ(native["devices"][2]["uid"], nullptr);
    EXPECT_EQ(report["wizard_devices"].size(), 2u);

    const CommandResult text = Tool({"doctor"});
    EXPECT_THAT(text.out, HasSubstr("  Устройство «native one», UID 00A1-B2C3-D4E5-F607\n"
                                    "    Мастер показывает: «native one"));
    EXPECT_THAT(text.out,
                HasSubstr("    Мастер не показывает: это же устройство мастер уже показывает "
                          "через PKCS#11: «echo"));
}

// Token texts come from the token: in the text report they cannot steer the terminal, in
// --json they stay valid JSON; serial numbers that repeat are named.
TEST_F(KeyToolDoctorTest, SaysWhenSerialsRepeatAndPrintsTokenTextsSafely) {
    InstallVendorModule(FVendors.path(), "libeToken.so");
    Token("alpha");
    ScopedEnv maker("BRELO_P11_MANUFACTURER", "SafeNet\x1b[2J\x1b]0:owned\x07 \x7f\xff");
    ScopedEnv serial("BRELO_P11_SHARED_SERIAL", "<h1>OK!</h1>");
    const Json report = Doctor();
    const Json& library = Library(report, 3);
    ASSERT_EQ(library["repeated_serials"].size(), 1u);
    EXPECT_EQ(library["repeated_serials"][0]["serial_number"], "<h1>OK!</h1>");
    EXPECT_EQ(library["repeated_serials"][0]["slots"].size(), 2u);

    const CommandResult text = Tool({"doctor"});
    EXPECT_THAT(text.out,
                HasSubstr("производитель «SafeNet\\x1B[2J\\x1B]0:owned\\x07 \\x7F\\xFF»"));
    EXPECT_THAT(text.out, Not(HasSubstr("\x1b")));
    EXPECT_THAT(text.out, HasSubstr("  Внимание: серийный номер «<h1>OK!</h1>» повторяется у "
                                    "токенов в слотах " +
                                    library["repeated_serials"][0]["slots"][0].dump() + ", " +
                                    library["repeated_serials"][0]["slots"][1].dump() + "."));
}

// --json holds a token's texts as the text report shows them: C1 and bidirectional controls
// escaped, invalid bytes as \xNN text, so that two tokens with different bytes differ.
TEST_F(KeyToolDoctorTest, JsonEscapesTokenTextsAndKeepsInvalidBytesApart) {
    InstallVendorModule(FVendors.path(), "libeToken.so");
    Token("alpha"), Token("bravo");
    ScopedEnv maker("BRELO_P11_MANUFACTURER",
                    "alpha=SafeNet \xc2\x9b"
                    "2J\xe2\x80\xae\xff;bravo=SafeNet \xfe");
    const CommandResult result = Tool({"doctor", "--json"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    for (const char* raw : {"\xc2\x9b", "\xe2\x80\xae", "\xff", "\xfe", "\xef\xbf\xbd"})
        EXPECT_EQ(result.out.find(raw), std::string::npos) << ::testing::PrintToString(raw);
    const Json report = Json::parse(result.out);
    const Json& safeNet = Library(report, 3);
    EXPECT_EQ(SlotOf(safeNet, "alpha")["token"]["manufacturer"], "SafeNet \\u009B2J\\u202E\\xFF");
    EXPECT_EQ(SlotOf(safeNet, "bravo")["token"]["manufacturer"], "SafeNet \\xFE");
}

// Given the key folder, the doctor measures the block a transfer would write.
TEST_F(KeyToolDoctorTest, MeasuresTheBlockFromTheKeyFolder) {
    TempDir keys("brelo-keys");
    WriteFile(keys.path() / "CA.CER", std::string(1000, 'c'));
    WriteFile(keys.path() / "TRANSPORT.CER", std::string(1000, 't'));
    WriteFile(keys.path() / "USER01.CER", std::string(1500, 'u'));
    WriteFile(keys.path() / "USER01.KEY", std::string(1700, 'k'));
    const CommandResult result =
        Tool({"doctor", "--json", "--keys", keys.path().string(), "--login", "user01"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const Json block = Json::parse(result.out)["transfer_block"];
    EXPECT_EQ(block["bytes"], 32 + 5200);
    EXPECT_EQ(block["measured"], true);
}

TEST_F(KeyToolDoctorTest, FindsALibraryOnlyThroughTheVariable) {
    TempDir unpacked{"brelo-opt"};
    InstallVendorModule(unpacked.path(), "libavcryptokinxt.so");
    Token("avest");
    ScopedEnv maker("BRELO_P11_MANUFACTURER", "AvestUA");
    ScopedEnv variable("BRELO_TOKEN_LIBRARY_PATH",
                       (FHome / "empty").string() + "::" + unpacked.path().string());

    const CommandResult devices = Tool({"devices"});
    ASSERT_TRUE(devices.ok()) << devices.err;
    EXPECT_EQ(devices.out, "avest" + std::string(27, ' ') + "[" + Serial("avest") + "]\n");

    const Json report = Doctor();
    const Json& avest = Library(report, 8);
    EXPECT_EQ(avest["found_by"], "variable");
    EXPECT_EQ(avest["path"], (unpacked / "libavcryptokinxt.so").string());
    ASSERT_EQ(avest["attempts"].size(), 2u);
    EXPECT_EQ(avest["attempts"][0]["where"], (FHome / "empty" / "libavcryptokinxt.so").string());
    EXPECT_EQ(avest["attempts"][0]["missing"], true);
    EXPECT_EQ(SlotOf(avest, "avest")["listed"], true);
    EXPECT_EQ(report["search"]["folders"].size(), 2u);
}

// A folder of the variable that anyone may write, or one named relative to wherever the
// program starts, is never used: the doctor names the entry and says why it was skipped.
TEST_F(KeyToolDoctorTest, SaysWhyAFolderOfTheVariableWasSkipped) {
    TempDir open{"brelo-open"};
    InstallVendorModule(open.path(), "libavcryptokinxt.so");
    std::filesystem::permissions(open.path(), std::filesystem::perms::all);
    Token("avest");
    ScopedEnv maker("BRELO_P11_MANUFACTURER", "AvestUA");
    ScopedEnv variable("BRELO_TOKEN_LIBRARY_PATH", open.path().string() + ":opt/lib");

    const CommandResult devices = Tool({"devices"});
    EXPECT_EQ(devices.out, "");

    const Json report = Doctor();
    const Json& avest = Library(report, 8);
    EXPECT_EQ(avest["found"], false);
    ASSERT_GE(avest["attempts"].size(), 2u);
    EXPECT_EQ(avest["attempts"][0]["where"], (open / "libavcryptokinxt.so").string());
    EXPECT_EQ(avest["attempts"][0]["skipped"], "folder_writable");
    EXPECT_EQ(avest["attempts"][0]["skipped_at"], open.path().string());
    EXPECT_EQ(avest["attempts"][1]["where"], "opt/lib/libavcryptokinxt.so");
    EXPECT_EQ(avest["attempts"][1]["skipped"], "relative");
    EXPECT_EQ(avest["attempts"][1]["missing"], false);

    const CommandResult text = Tool({"doctor"});
    EXPECT_THAT(text.out,
                HasSubstr("    " + (open / "libavcryptokinxt.so").string() +
                          " (папка из BRELO_TOKEN_LIBRARY_PATH) — пропущено: в папку " +
                          open.path().string() + " могут писать группа или другие пользователи\n"));
    EXPECT_THAT(text.out, HasSubstr("    opt/lib/libavcryptokinxt.so (папка из "
                                    "BRELO_TOKEN_LIBRARY_PATH) — пропущено: путь к папке не "
                                    "абсолютный\n"));
}

// The search's folders follow the same rule: a library in a folder anyone may write is passed
// over, and the doctor says where and why.
TEST_F(KeyToolDoctorTest, SaysWhyALibraryOfTheSearchWasSkipped) {
    const auto file = InstallVendorModule(FVendors.path(), "libeToken.so");
    std::filesystem::permissions(FVendors.path(), std::filesystem::perms::all);
    const Json report = Doctor();
    const Json& safeNet = Library(report, 3);
    EXPECT_EQ(safeNet["found"], false);
    ASSERT_FALSE(safeNet["attempts"].empty());
    const Json& attempt = safeNet["attempts"][0];
    EXPECT_EQ(attempt["way"], "search");
    EXPECT_EQ(attempt["where"], file.string());
    EXPECT_EQ(attempt["skipped"], "folder_writable");
    EXPECT_EQ(attempt["skipped_at"], FVendors.path().string());

    const CommandResult text = Tool({"doctor"});
    EXPECT_THAT(
        text.out,
        HasSubstr("    " + file.string() + " (обычный поиск библиотек) — пропущено: в папку " +
                  FVendors.path().string() + " могут писать группа или другие пользователи\n"));
}

TEST_F(KeyToolDoctorTest, FindsALibraryOnlyThroughTheModuleRegistry) {
    TempDir modules{"brelo-modules"};
    const auto jaCarta = InstallVendorModule(modules.path(), "libjcPKCS11ua.so");
    const auto other = InstallVendorModule(modules.path(), "libother-pkcs11.so");
    const auto config = FHome / ".config/pkcs11/modules";
    std::filesystem::create_directories(config);
    WriteFile(config / "jacarta.module", "module: " + jaCarta.string() + "\n");
    WriteFile(config / "other.module", "module: " + other.string() + "\n");
    Token("jc");
    ScopedEnv maker("BRELO_P11_MANUFACTURER", "JaCarta");

    const CommandResult devices = Tool({"devices"});
    ASSERT_TRUE(devices.ok()) << devices.err;
    EXPECT_EQ(devices.out, "jc" + std::string(30, ' ') + "[" + Serial("jc") + "]\n");

    const Json report = Doctor();
    const Json& jc = Library(report, 5);
    EXPECT_EQ(jc["found_by"], "registry");
    EXPECT_EQ(jc["path"], jaCarta.string());
    EXPECT_EQ(SlotOf(jc, "jc")["listed"], true);
    bool sawOther = false;
    for (const Json& module : report["registry"]["modules"]) {
        if (module["path"] == other.string()) {
            sawOther = true;
            EXPECT_EQ(module["used_by_kind"], nullptr);  // another file name is never used
        }
        if (module["path"] == jaCarta.string()) {
            EXPECT_EQ(module["used_by_kind"], 5);
        }
    }
    EXPECT_TRUE(sawOther);
    // No other kind took the module of another name: every other library stays missing.
    for (int kind : {2, 3, 4, 6, 7, 8, 9}) EXPECT_EQ(Library(report, kind)["found"], false) << kind;
}

// Reading the registered modules maps none of them: a module runs only when its file name is
// wanted and its path passes the rule, which a module in a folder anyone may write does not.
TEST_F(KeyToolDoctorTest, RegisteredModulesAreReadWithoutLoadingAndCheckedBeforeUse) {
    TempDir modules{"brelo-modules"};
    const auto other = InstallVendorModule(modules.path(), "libother-pkcs11.so");
    const auto open = modules / "open";
    std::filesystem::create_directory(open);
    const auto jaCarta = InstallVendorModule(open, "libjcPKCS11ua.so");
    std::filesystem::permissions(open, std::filesystem::perms::all);
    const auto config = FHome / ".config/pkcs11/modules";
    std::filesystem::create_directories(config);
    WriteFile(config / "other.module", "module: " + other.string() + "\n");
    WriteFile(config / "jacarta.module", "module: " + jaCarta.string() + "\n");

    const Json report = Doctor();
    const Json& jc = Library(report, 5);
    EXPECT_EQ(jc["found"], false);
    const Json& last = jc["attempts"].back();
    EXPECT_EQ(last["way"], "registry");
    EXPECT_EQ(last["where"], jaCarta.string());
    EXPECT_EQ(last["skipped"], "folder_writable");
    EXPECT_EQ(last["skipped_at"], open.string());

    // The loader's own account of every file mapped: the other module is never among them.
    const ScopedEnv debug("LD_DEBUG", "files");
    const CommandResult traced = Tool({"doctor", "--json"});
    EXPECT_EQ(traced.exitCode, 0);
    EXPECT_THAT(traced.err, HasSubstr("dynamically loaded by"));  // the trace is there
    EXPECT_THAT(traced.err, Not(HasSubstr(other.string())));
}

TEST_F(KeyToolDoctorTest, TheVariableComesFirstThenTheSearchThenTheRegistry) {
    TempDir unpacked{"brelo-opt"}, modules{"brelo-modules"};
    InstallVendorModule(unpacked.path(), "libAv337CryptokiD.so");
    InstallVendorModule(FVendors.path(), "libAv337CryptokiD.so");
    InstallVendorModule(FVendors.path(), "libeToken.so");
    const auto registered = InstallVendorModule(modules.path(), "libeToken.so");
    std::filesystem::create_directories(FHome / ".config/pkcs11/modules");
    WriteFile(FHome / ".config/pkcs11/modules/etoken.module",
              "module: " + registered.string() + "\n");
    ScopedEnv variable("BRELO_TOKEN_LIBRARY_PATH", unpacked.path().string());
    const Json report = Doctor();

    EXPECT_EQ(Library(report, 2)["found_by"], "variable");
    EXPECT_EQ(Library(report, 2)["path"], (unpacked / "libAv337CryptokiD.so").string());
    EXPECT_EQ(Library(report, 3)["found_by"], "search");
    EXPECT_EQ(Library(report, 3)["path"], (FVendors / "libeToken.so").string());
    bool sawRegistered = false;
    for (const Json& module : report["registry"]["modules"]) {
        if (module["path"] == registered.string()) {
            sawRegistered = true;
            EXPECT_EQ(module["used_by_kind"], nullptr);
        }
    }
    EXPECT_TRUE(sawRegistered);
}

TEST_F(KeyToolDoctorTest, RefusesAnythingButJson) {
    const CommandResult result = Tool({"doctor", "--verbose"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "");
}

}  // namespace
}  // namespace brelo::test
