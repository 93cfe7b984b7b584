// The doctor's look at the machine, on a tree made here in place of "/": the distribution,
// pcscd, the USB smart-card readers and tokens and who may open them; the JSON document's
// escaping and the size of the block a transfer would write.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "keytool/KeyToolDoctor.h"

namespace brelo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

class DoctorSystemTest : public ::testing::Test {
protected:
    DoctorSystemTest() {
        std::string pattern = (fs::temp_directory_path() / "brelo-doctor-XXXXXX").string();
        Root = ::mkdtemp(pattern.data());
    }
    ~DoctorSystemTest() override {
        if (Listener >= 0)
            ::close(Listener);
        fs::remove_all(Root);
    }
    void Write(const fs::path& Relative, const std::string& Text) {
        fs::create_directories((Root / Relative).parent_path());
        std::ofstream(Root / Relative) << Text;
    }
    /// A USB device as sysfs shows it, with one interface of class Class.
    void Usb(const std::string& Name, const std::string& Vendor, const std::string& Product,
             const std::string& Class, int Bus, int Number, const std::string& Maker = "") {
        const fs::path device = fs::path("sys/bus/usb/devices") / Name;
        Write(device / "idVendor", Vendor + "\n");
        Write(device / "idProduct", Product + "\n");
        Write(device / "bDeviceClass", "00\n");
        Write(device / "busnum", std::to_string(Bus) + "\n");
        Write(device / "devnum", std::to_string(Number) + "\n");
        if (!Maker.empty())
            Write(device / "manufacturer", Maker + "\n");
        Write(device / (Name + ":1.0") / "bInterfaceClass", Class + "\n");
    }
    void Node(const std::string& Relative, mode_t Mode, gid_t Group) {
        Write(Relative, "");
        ASSERT_EQ(::chmod((Root / Relative).c_str(), Mode), 0);
        ASSERT_EQ(::chown((Root / Relative).c_str(), ::geteuid(), Group), 0);
    }
    void ListeningSocket() {
        fs::create_directories(Root / "run/pcscd");
        const std::string path = (Root / "run/pcscd/pcscd.comm").string();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        Listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(::bind(Listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(Listener, 1), 0);
    }
    Json Collect(const TDoctorUser& User) {
        return CollectSystemReport(Root.string(), 1797166219, User);  // 2026-12-13 12:50:19 UTC
    }

    fs::path Root;
    int Listener = -1;
};

TEST_F(DoctorSystemTest, NamesTheDateTheDistributionAndPcscd) {
    Write("etc/os-release",
          "# comment\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n"
          "VERSION_ID=\"12\"\nVERSION='12 (bookworm)'\n");
    Write("proc/4242/comm", "pcscd\n");
    Write("proc/self/comm", "pcscd\n");  // not a process number
    ListeningSocket();
    const Json system = Collect({1000, {}});
    EXPECT_EQ(system["date"], "2026-12-13T12:50:19Z");
    EXPECT_EQ(system["os"]["pretty_name"], "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(system["os"]["version_id"], "12");
    EXPECT_EQ(system["os"]["version"], "12 (bookworm)");
    EXPECT_EQ(system["pcscd"]["running"], true);
    EXPECT_EQ(system["pcscd"]["socket_exists"], true);
    EXPECT_EQ(system["pcscd"]["socket_answers"], true);
    const std::string text = SystemReportText(system);
    EXPECT_THAT(text, HasSubstr("Дата: 13.12.2026 12:50:19 UTC\n"));
    EXPECT_THAT(text, HasSubstr("Система: Debian GNU/Linux 12 (bookworm)\n"));
    EXPECT_THAT(text, HasSubstr("Служба смарт-карт pcscd: запущена; сокет /run/pcscd/pcscd.comm "
                                "принимает соединения\n"));
}

TEST_F(DoctorSystemTest, SaysWhatIsMissing) {
    Write("usr/lib/os-release", "ID=debian\n");  // the fallback place
    Write("proc/77/comm", "bash\n");
    Write("run/pcscd/pcscd.comm", "");  // a file, not a socket
    const Json system = Collect({1000, {}});
    EXPECT_EQ(system["os"]["file"], "/usr/lib/os-release");
    EXPECT_EQ(system["os"]["pretty_name"], nullptr);
    EXPECT_EQ(system["pcscd"]["running"], false);
    EXPECT_EQ(system["pcscd"]["socket_exists"], false);
    EXPECT_EQ(system["usb_devices"], Json::array());
    const std::string text = SystemReportText(system);
    EXPECT_THAT(text, HasSubstr("Система: debian\n"));
    EXPECT_THAT(text, HasSubstr("pcscd: не запущена; сокет /run/pcscd/pcscd.comm отсутствует\n"));
    EXPECT_THAT(text, HasSubstr("USB-считыватели смарт-карт и токены: не найдены"));

    fs::remove_all(Root / "usr");
    EXPECT_EQ(Collect({1000, {}})["os"], nullptr);
}

// Smart-card readers (interface class 0x0B) and devices of the token makers' vendor numbers
// are listed, other USB devices not; whether the user may open a device follows its node's
// owner, group and mode.
TEST_F(DoctorSystemTest, ListsSmartCardDevicesAndWhetherTheUserMayOpenThem) {
    const gid_t group = 4242;
    Usb("1-2", "0529", "0620", "0b", 1, 4, "Maker\x1b[2J");
    Usb("1-3", "046d", "c077", "03", 1, 5);  // a mouse
    Usb("2-1", "ffff", "0001", "0b", 2, 7);  // an unknown maker's reader
    Usb("2-2", "24dc", "0101", "08", 2, 8);  // a maker's number, another class
    Node("dev/bus/usb/001/004", 0660, group);
    Node("dev/bus/usb/002/008", 0666, 0);
    struct Case {
        const char* Name;
        TDoctorUser User;
        bool MayOpen;
    } cases[] = {
        {"neither owner nor in the group", {1000, {}}, false},
        {"in the device's group", {1000, {100, group}}, true},
        {"root", {0, {}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const Json usb = Collect(c.User)["usb_devices"];
        ASSERT_EQ(usb.size(), 3u);
        EXPECT_EQ(usb[0]["device"], "1-2");
        EXPECT_EQ(usb[0]["vendor_id"], "0529");
        EXPECT_EQ(usb[0]["product_id"], "0620");
        EXPECT_EQ(usb[0]["manufacturer"], "Maker\\x1B[2J");
        EXPECT_EQ(usb[0]["smart_card_reader"], true);
        EXPECT_EQ(usb[0]["maker"], "Aladdin / SafeNet");
        EXPECT_EQ(usb[0]["node"]["path"], "/dev/bus/usb/001/004");
        EXPECT_EQ(usb[0]["node"]["mode"], "0660");
        EXPECT_EQ(usb[0]["node"]["user_may_open"], c.MayOpen);
        EXPECT_EQ(usb[1]["device"], "2-1");
        EXPECT_EQ(usb[1]["maker"], nullptr);
        EXPECT_EQ(usb[1]["node"], nullptr);  // no node for it
        EXPECT_EQ(usb[2]["device"], "2-2");
        EXPECT_EQ(usb[2]["smart_card_reader"], false);
        EXPECT_EQ(usb[2]["node"]["user_may_open"], true);  // 0666
    }
    const std::string text = SystemReportText(Collect({1000, {}}));
    EXPECT_THAT(text, HasSubstr("USB-считыватели смарт-карт и токены: 3\n  1-2: 0529:0620 "
                                "«Maker\\x1B[2J», считыватель смарт-карт (CCID), производитель "
                                "по коду 0529: Aladdin / SafeNet\n"));
    EXPECT_THAT(text, HasSubstr("права 0660) — пользователь не может его открыть"));
    EXPECT_THAT(text, HasSubstr("  2-1: ffff:0001, считыватель смарт-карт (CCID)\n    Файл "
                                "устройства в /dev/bus/usb не найден\n"));
}

// Every text in --json as the text report shows it: C1 and bidirectional controls escaped, an
// invalid byte kept as \xNN text, so that different texts stay different; a text escaped
// already (a token's) is left alone.
TEST(DoctorJsonTest, EscapesWhatCouldSteerATerminalAndKeepsInvalidBytesApart) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain Ёлка", "plain Ёлка"},
        {"csi \xc2\x9b"
         "2J",
         "csi \\u009B2J"},
        {"rlo \xe2\x80\xae"
         "txt",
         "rlo \\u202Etxt"},
        {"isolate \xe2\x81\xa6", "isolate \\u2066"},
        {"bad \xff", "bad \\xFF"},
        {"bad \xfe", "bad \\xFE"},
        {"esc \x1b", "esc \\x1B"},
        {"escaped already \\x1B", "escaped already \\x1B"},
        {"slash \\ and \xff", "slash \\\\ and \\xFF"},
    };
    Json report = Json::array();
    for (const auto& [raw, shown] : cases) report.push_back({{"label", raw}});
    const std::string out = DoctorReportJson(report);
    for (const char* raw : {"\xc2\x9b", "\xe2\x80\xae", "\xe2\x81\xa6", "\xff", "\x1b"})
        EXPECT_EQ(out.find(raw), std::string::npos) << ::testing::PrintToString(raw);
    const Json parsed = Json::parse(out);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(parsed[i]["label"], cases[i].second) << cases[i].first;
}

TEST_F(DoctorSystemTest, MeasuresTheTransferBlockFromTheKeyFolder) {
    Write("keys/CA.cer", std::string(100, 'c'));
    Write("keys/TRANSPORT.CER", std::string(200, 't'));
    Write("keys/USER01.CER", std::string(1000, 'u'));
    Write("keys/user01.key", std::string(2000, 'k'));
    const std::string keys = (Root / "keys").string();
    EXPECT_EQ(TransferBlockSize(keys, "USER01"), 32u + 3300u);
    EXPECT_EQ(TransferBlockSize(keys, ""), 32u + 3300u);  // the folder's one login
    Write("keys/USER01.CER2", std::string(50, 'g'));
    Write("keys/USER01.KEY2", std::string(60, 'g'));
    EXPECT_EQ(TransferBlockSize(keys, "USER01"), 32u + 3410u);
    EXPECT_EQ(TransferBlockSize(keys, "OTHER"), 0u);  // no keys of that login
    Write("keys/OTHER.KEY", "k");
    EXPECT_EQ(TransferBlockSize(keys, ""), 0u);  // two logins: which one is not known
    EXPECT_EQ(TransferBlockSize((Root / "nowhere").string(), "USER01"), 0u);
}

}  // namespace
}  // namespace brelo

namespace brelo {
namespace {

// A report of the machine alone: no library found, no token listed.
nlohmann::ordered_json ReportWith(const nlohmann::ordered_json& System) {
    const nlohmann::ordered_json nothing = {{"kind", 1},
                                            {"file_name", "libnkicnt.so"},
                                            {"system_file_name", "nkicnt.dll"},
                                            {"found", false},
                                            {"attempts", nlohmann::ordered_json::array()}};
    return {{"versions", {{"brelo_keytool", "1"}, {"ztcrypto", "1"}, {"openssl", "OpenSSL 3"}}},
            {"verdict",
             {{"devices", 0},
              {"reason", "no_token"},
              {"library", nullptr},
              {"slot", nullptr},
              {"token", nullptr},
              {"manufacturer", nullptr},
              {"error", nullptr},
              {"stage", nullptr}}},
            {"system", System},
            {"transfer_block", {{"bytes", 5120}, {"measured", false}}},
            {"search", {{"folders", nlohmann::ordered_json::array()}}},
            {"native", nothing},
            {"registry", {{"available", false}}},
            {"libraries", nlohmann::ordered_json::array()},
            // Every key the doctor writes for a provider it did not find: the text reads them all.
            {"gost_provider",
             {{"file_name", "libgostcsp.so"},
              {"found", false},
              {"path", nullptr},
              {"usable", false},
              {"error", "libgostcsp.so: cannot open shared object file"},
              {"skipped", nullptr},
              {"skipped_at", nullptr},
              {"version", nullptr}}},
            {"openssl", {{"version", "OpenSSL 3"}}},
            {"wizard_devices", nlohmann::ordered_json::array()}};
}

// With no token listed, the verdict adds what the machine shows: a USB token the user may not
// open, a smart-card reader without pcscd.
TEST_F(DoctorSystemTest, TheVerdictAddsWhatTheMachineShows) {
    Usb("1-2", "0529", "0620", "0b", 1, 4);
    Node("dev/bus/usb/001/004", 0660, 4242);
    const std::string verdict =
        "Вероятная причина: Библиотеки токенов работают, но ни в одном "
        "слоте нет токена: вставьте USB-токен.";
    const std::string noAccess =
        " Система видит USB-устройство 0529:0620, но пользователь не может его открыть "
        "(/dev/bus/usb/001/004, группа ";
    const std::string noPcscd =
        " Считыватель смарт-карт подключён, но служба pcscd не работает: "
        "запустите её (systemctl start pcscd.socket).\n";
    struct Case {
        const char* Name;
        TDoctorUser User;
        bool Pcscd;
        std::vector<std::string> Said, NotSaid;
    } cases[] = {
        {"no access, no pcscd", {1000, {}}, false, {verdict + noAccess, noPcscd}, {}},
        {"in the group, no pcscd", {1000, {4242}}, false, {verdict + noPcscd}, {noAccess}},
        {"in the group, pcscd runs", {1000, {4242}}, true, {verdict + "\n"}, {noAccess, noPcscd}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove_all(Root / "proc");
        if (c.Pcscd)
            Write("proc/1/comm", "pcscd\n");
        const std::string text = DoctorReportText(ReportWith(Collect(c.User)));
        for (const std::string& said : c.Said) EXPECT_THAT(text, HasSubstr(said));
        for (const std::string& notSaid : c.NotSaid)
            EXPECT_THAT(text, ::testing::Not(HasSubstr(notSaid)));
    }
}

}  // namespace
}  // namespace brelo
