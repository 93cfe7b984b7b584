// The doctor's look at the machine around the token libraries: the date, the distribution,
// the smart-card service pcscd, and the USB smart-card readers and tokens with whether this
// user may open them. Everything is read under a root folder, so tests give a tree of their
// own.

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/Text.h"
#include "keytool/KeyToolDoctor.h"

namespace brelo {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// USB vendor numbers of the token makers the libraries serve, from the public USB ID list.
// The interface class says more: 0x0B is a smart-card reader (CCID), which a token is too.
struct TUsbMaker {
    const char* VendorId;
    const char* Maker;
};
const TUsbMaker UsbMakers[] = {
    {"0529", "Aladdin / SafeNet"},
    {"24dc", "Aladdin R.D. (JaCarta)"},
    {"08e6", "Gemalto"},
    {"1a44", "VASCO"},
};
constexpr int SmartCardClass = 0x0B;

std::string ReadLineOf(const fs::path& File) {
    std::ifstream in(File);
    std::string line;
    std::getline(in, line);
    return Trim(line);
}

// A value of os-release: KEY=value, the value possibly in quotes.
std::string Unquoted(std::string Value) {
    if (Value.size() >= 2 && (Value.front() == '"' || Value.front() == '\'') &&
        Value.back() == Value.front())
        Value = Value.substr(1, Value.size() - 2);
    return Value;
}

Json OsRelease(const fs::path& Root) {
    for (const char* place : {"etc/os-release", "usr/lib/os-release"}) {
        std::ifstream in(Root / place);
        if (!in)
            continue;
        std::map<std::string, std::string> values;
        for (std::string line; std::getline(in, line);) {
            const std::size_t equals = line.find('=');
            if (equals != std::string::npos && line[0] != '#')
                values[Trim(line.substr(0, equals))] = Unquoted(Trim(line.substr(equals + 1)));
        }
        const auto value = [&values](const char* Key) {
            const auto found = values.find(Key);
            return found == values.end() ? Json(nullptr) : Json(EscapeControls(found->second));
        };
        return {{"file", (fs::path("/") / place).string()},
                {"pretty_name", value("PRETTY_NAME")},
                {"id", value("ID")},
                {"version_id", value("VERSION_ID")},
                {"version", value("VERSION")}};
    }
    return nullptr;
}

bool ProcessRuns(const fs::path& Proc, const std::string& Name) {
    std::error_code ec;
    for (fs::directory_iterator it(Proc, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        if (!pid.empty() && std::all_of(pid.begin(), pid.end(), ::isdigit) &&
            ReadLineOf(it->path() / "comm") == Name)
            return true;
    }
    return false;
}

// Whether something listens on the socket: a connection is what every smart-card client
// makes (with socket activation it starts the service).
bool SocketAnswers(const fs::path& Socket) {
    const std::string path = Socket.string();
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool answers =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return answers;
}

Json Pcscd(const fs::path& Root) {
    const fs::path socket = Root / "run/pcscd/pcscd.comm";
    struct stat st {};
    const bool exists = ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    return {{"running", ProcessRuns(Root / "proc", "pcscd")},
            {"socket", "/run/pcscd/pcscd.comm"},
            {"socket_exists", exists},
            {"socket_answers", exists && SocketAnswers(socket)}};
}

std::string UserName(uid_t Uid) {
    const passwd* user = ::getpwuid(Uid);
    return user != nullptr ? user->pw_name : std::to_string(Uid);
}

std::string GroupName(gid_t Gid) {
    const group* found = ::getgrgid(Gid);
    return found != nullptr ? found->gr_name : std::to_string(Gid);
}

Json UserJson(const TDoctorUser& User) {
    Json groups = Json::array();
    for (const gid_t gid : User.Groups) groups.push_back(GroupName(gid));
    return {{"uid", User.Uid}, {"name", UserName(User.Uid)}, {"groups", groups}};
}

// Read and write, as a program that opens the device needs; the owner, the group and the
// others are asked in the kernel's order.
bool MayOpen(const struct stat& St, const TDoctorUser& User) {
    if (User.Uid == 0)
        return true;
    const mode_t rw = S_IRUSR | S_IWUSR;
    if (St.st_uid == User.Uid)
        return (St.st_mode & rw) == rw;
    const bool member =
        std::find(User.Groups.begin(), User.Groups.end(), St.st_gid) != User.Groups.end();
    if (member)
        return (St.st_mode & (rw >> 3)) == (rw >> 3);
    return (St.st_mode & (rw >> 6)) == (rw >> 6);
}

int HexNumber(const std::string& Text) {
    try {
        return std::stoi(Text, nullptr, 16);
    } catch (const std::exception&) {
        return -1;
    }
}

// The classes of the device and of each of its interfaces (folders "1-2:1.0", ...).
bool HasSmartCardInterface(const fs::path& Device) {
    if (HexNumber(ReadLineOf(Device / "bDeviceClass")) == SmartCardClass)
        return true;
    const std::string prefix = Device.filename().string() + ":";
    std::error_code ec;
    for (fs::directory_iterator it(Device, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().rfind(prefix, 0) == 0 &&
            HexNumber(ReadLineOf(it->path() / "bInterfaceClass")) == SmartCardClass)
            return true;
    }
    return false;
}

Json UsbDevice(const fs::path& Root, const fs::path& Device, const TDoctorUser& User) {
    const std::string vendor = ReadLineOf(Device / "idVendor");
    const auto maker = std::find_if(std::begin(UsbMakers), std::end(UsbMakers),
                                    [&vendor](const TUsbMaker& m) { return vendor == m.VendorId; });
    const bool smartCard = HasSmartCardInterface(Device);
    if (!smartCard && maker == std::end(UsbMakers))
        return nullptr;
    const auto text = [](const std::string& Value) {
        return Value.empty() ? Json(nullptr) : Json(EscapeControls(Value));
    };
    Json device = {{"device", Device.filename().string()},
                   {"vendor_id", vendor},
                   {"product_id", ReadLineOf(Device / "idProduct")},
                   {"manufacturer", text(ReadLineOf(Device / "manufacturer"))},
                   {"product", text(ReadLineOf(Device / "product"))},
                   {"smart_card_reader", smartCard},
                   {"maker", maker == std::end(UsbMakers) ? Json(nullptr) : Json(maker->Maker)},
                   {"node", nullptr}};
    const long bus = std::strtol(ReadLineOf(Device / "busnum").c_str(), nullptr, 10);
    const long number = std::strtol(ReadLineOf(Device / "devnum").c_str(), nullptr, 10);
    char name[32];
    std::snprintf(name, sizeof name, "dev/bus/usb/%03ld/%03ld", bus, number);
    struct stat st {};
    if (bus > 0 && number > 0 && ::stat((Root / name).c_str(), &st) == 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        device["node"] = {{"path", "/" + std::string(name)},
                          {"owner", UserName(st.st_uid)},
                          {"group", GroupName(st.st_gid)},
                          {"mode", mode},
                          {"user_may_open", MayOpen(st, User)}};
    }
    return device;
}

Json UsbDevices(const fs::path& Root, const TDoctorUser& User) {
    std::vector<fs::path> devices;
    std::error_code ec;
    for (fs::directory_iterator it(Root / "sys/bus/usb/devices", ec), end; !ec && it != end;
         it.increment(ec)) {
        // Devices have a vendor number; their interfaces ("1-2:1.0") and the hubs' ports do not.
        if (fs::exists(it->path() / "idVendor"))
            devices.push_back(it->path());
    }
    std::sort(devices.begin(), devices.end());
    Json list = Json::array();
    for (const fs::path& device : devices) {
        Json entry = UsbDevice(Root, device, User);
        if (!entry.is_null())
            list.push_back(std::move(entry));
    }
    return list;
}

std::string IsoTime(std::time_t Now) {
    std::tm tm{};
    ::gmtime_r(&Now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

}  // namespace

TDoctorUser TDoctorUser::Current() {
    TDoctorUser user;
    user.Uid = ::geteuid();
    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
    if (count > 0 && ::getgroups(count, groups.data()) == count)
        user.Groups = groups;
    const gid_t primary = ::getegid();
    if (std::find(user.Groups.begin(), user.Groups.end(), primary) == user.Groups.end())
        user.Groups.insert(user.Groups.begin(), primary);
    return user;
}

Json CollectSystemReport(const std::string& Root, std::time_t Now, const TDoctorUser& User) {
    const fs::path root(Root);
    return {{"date", IsoTime(Now)},
            {"os", OsRelease(root)},
            {"pcscd", Pcscd(root)},
            {"user", UserJson(User)},
            {"usb_devices", UsbDevices(root, User)}};
}

}  // namespace brelo

namespace brelo {

namespace {

std::string Text(const nlohmann::ordered_json& Value) {
    return Value.is_string() ? Value.get<std::string>() : Value.is_null() ? "" : Value.dump();
}

// "2026-12-13T12:50:19Z" as the wizard writes a date, with the time of day.
std::string DateText(const std::string& Iso) {
    if (Iso.size() < 19)
        return Iso;
    return Iso.substr(8, 2) + "." + Iso.substr(5, 2) + "." + Iso.substr(0, 4) + " " +
           Iso.substr(11, 8) + " UTC";
}

std::string OsText(const nlohmann::ordered_json& Os) {
    if (Os.is_null())
        return "не удалось определить (нет /etc/os-release)";
    std::string text = Os["pretty_name"].is_null() ? Text(Os["id"]) : Text(Os["pretty_name"]);
    if (!Os["version_id"].is_null() && text.find(Text(Os["version_id"])) == std::string::npos)
        text += ", версия " + Text(Os["version_id"]);
    return text;
}

std::string PcscdText(const nlohmann::ordered_json& Pcscd) {
    std::string text = Pcscd["running"].get<bool>() ? "запущена" : "не запущена";
    text += "; сокет " + Text(Pcscd["socket"]) + " ";
    if (!Pcscd["socket_exists"].get<bool>())
        return text + "отсутствует";
    return text +
           (Pcscd["socket_answers"].get<bool>() ? "принимает соединения" : "есть, но не отвечает");
}

void UsbText(std::ostream& Out, const nlohmann::ordered_json& Device) {
    Out << "  " << Text(Device["device"]) << ": " << Text(Device["vendor_id"]) << ':'
        << Text(Device["product_id"]);
    for (const char* key : {"manufacturer", "product"}) {
        if (!Device[key].is_null())
            Out << " «" << Text(Device[key]) << "»";
    }
    if (Device["smart_card_reader"].get<bool>())
        Out << ", считыватель смарт-карт (CCID)";
    if (!Device["maker"].is_null())
        Out << ", производитель по коду " << Text(Device["vendor_id"]) << ": "
            << Text(Device["maker"]);
    Out << '\n';
    const nlohmann::ordered_json& node = Device["node"];
    if (node.is_null()) {
        Out << "    Файл устройства в /dev/bus/usb не найден\n";
        return;
    }
    Out << "    " << Text(node["path"]) << " (владелец " << Text(node["owner"]) << ", группа "
        << Text(node["group"]) << ", права " << Text(node["mode"]) << ") — "
        << (node["user_may_open"].get<bool>()
                ? "пользователь может его открыть"
                : "пользователь не может его открыть: нужны чтение и запись (группа устройства "
                  "или правило udev производителя)")
        << '\n';
}

}  // namespace

std::string SystemReportText(const nlohmann::ordered_json& System) {
    std::ostringstream out;
    out << "Дата: " << DateText(Text(System["date"])) << '\n';
    out << "Система: " << OsText(System["os"]) << '\n';
    out << "Служба смарт-карт pcscd: " << PcscdText(System["pcscd"]) << '\n';
    const nlohmann::ordered_json& user = System["user"];
    std::string groups;
    for (const auto& group : user["groups"]) groups += (groups.empty() ? "" : ", ") + Text(group);
    out << "Пользователь: " << Text(user["name"]) << " (uid " << Text(user["uid"])
        << "), группы: " << (groups.empty() ? "нет" : groups) << '\n';
    const nlohmann::ordered_json& usb = System["usb_devices"];
    if (usb.empty()) {
        out << "USB-считыватели смарт-карт и токены: не найдены (все устройства USB покажет "
               "lsusb)\n";
    } else {
        out << "USB-считыватели смарт-карт и токены: " << usb.size() << '\n';
        for (const auto& device : usb) UsbText(out, device);
    }
    return out.str();
}

}  // namespace brelo
