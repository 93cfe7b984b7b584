// nkicnt-device: makes and shows software native tokens for tests and the demo.
#include "DeviceStore.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace brelo::nkicnt;

constexpr const char* kUsage =
    "usage:\n"
    "  nkicnt-device create NAME --uid HEX16 --pin PIN --puk PUK\n"
    "                [--sizes S1,S2,S3,S4] [--pin-tries N] [--puk-tries N] [--root DIR]\n"
    "  nkicnt-device show NAME [--root DIR]\n"
    "  nkicnt-device list [--root DIR]\n"
    "  nkicnt-device read NAME FILE [--root DIR]      (the file's bytes to standard output)\n"
    "  nkicnt-device write NAME FILE [--root DIR]     (standard input to the file's start)\n"
    "  nkicnt-device pin-is NAME PIN [--root DIR]     (exit 0 when PIN is the user PIN)\n"
    "DIR defaults to $NKICNT_DEVICES. A size of -1 means the device lacks that file.\n"
    "Defaults: sizes 16384,2048,2048,2048; 3 PIN tries; 10 PUK tries (at most 15).\n";

// Separates mistakes in the command line, which main reports with the usage text and exit status
// 2, from other failures, which get exit status 1.
struct Usage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

template <typename T>
T Number(const std::string& text, int base = 10) {
    T value{};
    // Empty text, a non-number, an out-of-range value, or trailing characters all throw. For
    // example, "12a" stops at 'a' and is refused, and "0x10" in base 16 stops at 'x' and is
    // refused too.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        throw Usage("not a number: " + text);
    return value;
}

std::map<std::string, std::string> Options(const std::vector<std::string>& args, size_t from) {
    std::map<std::string, std::string> options;
    // Options must come as "--key value" pairs from index From onward. A bare word or a key
    // without a value throws, and a repeated key keeps its last value.
    for (size_t i = from; i < args.size(); i += 2) {
        if (args[i].rfind("--", 0) != 0 || i + 1 >= args.size())
            throw Usage("bad option " + args[i]);
        options[args[i].substr(2)] = args[i + 1];
    }
    return options;
}

std::string Take(std::map<std::string, std::string>& options, const std::string& key,
                 const std::string& fallback = "") {
    auto it = options.find(key);
    if (it == options.end()) {
        // An empty fallback marks the option as required, so no option can default to empty text.
        if (fallback.empty())
            throw Usage("--" + key + " is needed");
        return fallback;
    }
    std::string value = it->second;
    // Taken options are removed, so Create can report whatever is left over as unknown.
    options.erase(it);
    return value;
}

std::filesystem::path Root(std::map<std::string, std::string>& options) {
    const char* env = std::getenv("NKICNT_DEVICES");
    // With neither --root nor NKICNT_DEVICES set, this throws "--root is needed".
    const std::string root = Take(options, "root", env != nullptr ? env : "");
    // The chosen root is written back into the environment so the loading and listing functions
    // use the same directory as --root.
    setenv("NKICNT_DEVICES", root.c_str(), 1);  // LoadDevice looks there
    return root;
}

void SetSizes(Device& d, const std::string& list) {
    size_t start = 0;
    for (int i = 0; i < kFileCount; ++i) {
        const size_t end = list.find(',', start);
        // The first three sizes must each end at a comma and the last must not. For example,
        // "1,2,3" fails at the fourth size, and "1,2,3,4,5" fails because the fourth size ends at
        // a comma.
        if ((i < kFileCount - 1) == (end == std::string::npos))
            throw Usage("--sizes needs 4 sizes");
        const auto size = Number<int32_t>(list.substr(start, end - start));
        if (size < -1 || size > kMaxFileSize)
            throw Usage("file size out of range: " + list);
        // A size of -1 leaves the slot as the default-constructed Device has it; any other size
        // creates a zero-filled file of that length.
        if (size >= 0)
            d.files[i] = Secret(std::string(static_cast<size_t>(size), '\0'));
        start = end + 1;
    }
}

Tries TriesOption(std::map<std::string, std::string>& options, const std::string& key,
                  const char* fallback) {
    const auto n = Number<unsigned>(Take(options, key, fallback));
    if (n < 1 || n > kMaxTries)
        throw Usage("--" + key + " must be 1 to 15");
    // The tries left start equal to the maximum.
    return {n, n};
}

int Create(const std::vector<std::string>& args) {
    if (args.size() < 2)
        throw Usage("create needs a NAME");
    auto options = Options(args, 2);
    const auto root = Root(options);
    Device d;
    const std::string uid = Take(options, "uid");
    // The length is checked before parsing, so a full 16 digits are needed, with leading zeros:
    // "00000000000000ff" gives 255.
    if (uid.size() != 16)
        throw Usage("--uid needs 16 hexadecimal digits");
    d.uid = Number<uint64_t>(uid, 16);
    d.pin = Secret(Take(options, "pin"));
    d.puk = Secret(Take(options, "puk"));
    if (!ValidCredential(d.pin.bytes()) || !ValidCredential(d.puk.bytes()))
        throw Usage("PIN and PUK need 1 to 32 characters");
    SetSizes(d, Take(options, "sizes", "16384,2048,2048,2048"));
    d.pinTries = TriesOption(options, "pin-tries", "3");
    d.pukTries = TriesOption(options, "puk-tries", "10");
    // Every option is checked before anything touches the disk, so bad arguments leave no folder
    // behind.
    if (!options.empty())
        throw Usage("unknown option --" + options.begin()->first);
    std::filesystem::create_directories(root);
    CreateDevice(root, args[1], d);
    return 0;
}

int Show(const std::vector<std::string>& args) {
    if (args.size() < 2)
        throw Usage("show needs a NAME");
    auto options = Options(args, 2);
    Root(options);
    const Device d = LoadDevice(args[1]);
    // The UID is printed as 16 uppercase hexadecimal digits, and tries are printed as "left max".
    std::printf("name %s\nuid %016llX\npin-tries %u %u\npuk-tries %u %u\n", args[1].c_str(),
                static_cast<unsigned long long>(d.uid), d.pinTries.left, d.pinTries.max,
                d.pukTries.left, d.pukTries.max);
    for (int i = 0; i < kFileCount; ++i) {
        // A file the device lacks is shown with size -1, the same notation --sizes accepts.
        const long size = d.files[i] ? static_cast<long>(d.files[i]->bytes().size()) : -1;
        std::printf("file %d %ld\n", i + 1, size);
    }
    return 0;
}

// Reading and writing go around the PIN: the tool stands for someone who holds the device
// folder, and a check by it spends no try.
uint32_t FileNumber(const std::string& text) {
    // Maps the command-line file number 1 to kFileCount onto index FileNumber - 1 of
    // Device::files.
    const auto n = Number<uint32_t>(text);
    if (n < 1 || n > kFileCount)
        throw Usage("FILE must be 1 to 4");
    return n;
}

int Read(const std::vector<std::string>& args) {
    if (args.size() < 3)
        throw Usage("read needs NAME and FILE");
    auto options = Options(args, 3);
    Root(options);
    const Device d = LoadDevice(args[1]);
    const auto& file = d.files[FileNumber(args[2]) - 1];
    if (!file)
        throw std::runtime_error("the device lacks file " + args[2]);
    std::cout.write(file->bytes().data(), static_cast<std::streamsize>(file->bytes().size()));
    // A failed flush of standard output gives exit status 1.
    return std::cout.flush() ? 0 : 1;
}

int Write(const std::vector<std::string>& args) {
    if (args.size() < 3)
        throw Usage("write needs NAME and FILE");
    auto options = Options(args, 3);
    Root(options);
    const uint32_t fileNo = FileNumber(args[2]);
    // All of standard input is read before the device is opened for update.
    const std::string input{std::istreambuf_iterator<char>(std::cin), {}};
    UpdateDevice(args[1], [&](Device& d) {
        auto& file = d.files[fileNo - 1];
        if (!file)
            throw std::runtime_error("the device lacks file " + args[2]);
        if (input.size() > file->bytes().size())
            throw std::runtime_error("more bytes than file " + args[2] + " holds");
        // The input overwrites only the file's first bytes; the rest stays as it was and the file
        // size never changes.
        file->bytes().replace(0, input.size(), input);
        return true;
    });
    return 0;
}

int PinIs(const std::vector<std::string>& args) {
    if (args.size() < 3)
        throw Usage("pin-is needs NAME and PIN");
    auto options = Options(args, 3);
    Root(options);
    // Exit status 0 means the stored PIN bytes equal the argument exactly, and 1 means they
    // differ.
    return LoadDevice(args[1]).pin.bytes() == args[2] ? 0 : 1;
}

int List(const std::vector<std::string>& args) {
    // list takes no positional argument, so its options start right after the command.
    auto options = Options(args, 1);
    Root(options);
    for (const auto& name : ListDevices()) std::printf("%s\n", name.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // argv[0] is left out, so args[0] is the command.
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.empty())
            throw Usage("no command");
        if (args[0] == "create")
            return Create(args);
        if (args[0] == "show")
            return Show(args);
        if (args[0] == "list")
            return List(args);
        if (args[0] == "read")
            return Read(args);
        if (args[0] == "write")
            return Write(args);
        if (args[0] == "pin-is")
            return PinIs(args);
        if (args[0] == "--help" || args[0] == "-h") {
            std::cout << kUsage;
            return 0;
        }
        throw Usage("unknown command " + args[0]);
    } catch (const Usage& e) {
        std::cerr << "nkicnt-device: " << e.what() << "\n" << kUsage;
        // Usage errors print the usage text after the message.
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "nkicnt-device: " << e.what() << "\n";
        return 1;
    }
}
