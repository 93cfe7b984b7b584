#include "keytool/KeyTool.h"

#include <ostream>

#include "core/Exceptions.h"
#include "core/Format.h"
#include "core/Text.h"
#include "keytool/KeyToolCommands.h"
#include "keytool/KeyToolOptions.h"
#include "transfer/FailureTexts.h"

namespace brelo {

const char* const PasswordPrompt = "Пароль к секретному ключу: ";
const char* const NoPasswordText = "Пароль к секретному ключу не введён";

namespace {

const char* const NoTokensText = "USB-токены не найдены";
const char* const AskDoctorText = "Почему мастер не видит USB-токен, покажет brelo-keytool doctor";
// As the token module says it when the wizard's chosen device is not in its list.
const char* const DeviceNotFoundFormat = "Устройство с заданным именем «%s» не найдено в списке.";
const char* const AmbiguousDeviceFormat =
    "Имени «%s» соответствует несколько USB-токенов; укажите строку устройства целиком:";

// What --device can name of each listed token: its line, name and serial number, as the
// listing found them (a line is never parsed back: a name may hold "[" or a serial number).
std::vector<TDeviceName> DeviceNamesOf(const std::vector<TDeviceEntry>& Entries) {
    std::vector<TDeviceName> names;
    names.reserve(Entries.size());
    for (const TDeviceEntry& entry : Entries)
        names.push_back({TKeyTransferController::DeviceLine(entry), entry.Name, entry.UID});
    return names;
}

int ListDevices(TKeyCheck& Keys, TDeviceSource& Source, TKeyToolIo& Io) {
    std::vector<TDeviceEntry> entries;
    if (!ListEntries(Keys, Source, entries, Io.Err))
        return 1;
    for (const TDeviceEntry& entry : entries)
        Io.Out << TKeyTransferController::DeviceLine(entry) << '\n';
    if (entries.empty())
        SayNoTokens(Io.Err);
    return 0;
}

int RunCommand(const TKeyToolOptions& Options, TKeyCheck& Keys, TDeviceSource& Devices,
               TKeyToolIo& Io) {
    if (Options.Command == "devices")
        return ListDevices(Keys, Devices, Io);
    if (Options.Command == "transfer")
        return TransferCommand(Options, Keys, Devices, Io);
    if (Options.Command == "show")
        return ShowCommand(Options, Keys, Devices, Io);
    if (!Io.Doctor)
        throw EAssertionFailed("brelo-keytool: doctor is not bound to the program");
    std::vector<std::string> args;
    if (Options.Json)
        args.emplace_back("--json");
    if (!Options.Keys.empty())
        args.insert(args.end(), {"--keys", Options.Keys});
    if (!Options.Login.empty())
        args.insert(args.end(), {"--login", Options.Login});
    return Io.Doctor(args, Io);
}

}  // namespace

TKeyTransferEvents TCollected::Events() {
    TKeyTransferEvents events;
    events.ShowError = [this](const std::string& t) { Error = t, Success.clear(); };
    events.ShowSuccess = [this](const std::string& t) { Success = t, Error.clear(); };
    events.HideError = [this] { Error.clear(); };
    return events;
}

void SayNoTokens(std::ostream& Err) {
    Err << NoTokensText << '\n' << AskDoctorText << '\n';
}

bool ListEntries(TKeyCheck& Keys, TDeviceSource& Source, std::vector<TDeviceEntry>& Entries,
                 std::ostream& Err) {
    TCollected shown;
    TKeyTransferController wizard(Keys, Source, shown.Events());
    try {
        wizard.FillDeviceList();
    } catch (...) {
        wizard.ShowError(FailureText(std::current_exception(), "Ошибка: ", ""));
        Err << TerminalText(shown.Error) << '\n';
        return false;
    }
    Entries = wizard.DeviceEntries();
    return true;
}

int ChooseDevice(const std::vector<TDeviceEntry>& Entries, const std::string& Wanted,
                 std::ostream& Err) {
    if (Entries.empty()) {
        SayNoTokens(Err);
        return -1;
    }
    const std::vector<TDeviceName> names = DeviceNamesOf(Entries);
    const std::vector<std::size_t> found = MatchDevice(names, Wanted);
    if (found.size() == 1)
        return static_cast<int>(found[0]);
    Err << Format(found.empty() ? DeviceNotFoundFormat : AmbiguousDeviceFormat,
                  {EscapeControls(Trim(Wanted))})
        << '\n';
    if (found.empty()) {
        for (const TDeviceName& name : names) Err << "  " << name.Line << '\n';
    } else {
        for (const std::size_t i : found) Err << "  " << names[i].Line << '\n';
    }
    return -1;
}

int RunKeyTool(const std::vector<std::string>& Args, TKeyCheck& Keys, TDeviceSource& Devices,
               TKeyToolIo& Io) {
    const TKeyToolRequest request = ParseKeyToolArgs(Args);
    switch (request.Kind) {
        case TKeyToolRequest::TKind::Help:
            Io.Out << KeyToolHelp(request.Topic);
            return 0;
        case TKeyToolRequest::TKind::Usage:
            Io.Out << KeyToolHelp("");
            return 2;
        case TKeyToolRequest::TKind::Version:
            Io.Out << KeyToolVersionText(KeyToolVersions());
            return 0;
        case TKeyToolRequest::TKind::UsageError:
            Io.Err << KeyToolUsageError(request.Problem, request.Topic);
            return 2;
        case TKeyToolRequest::TKind::Run:
            break;
    }
    return RunCommand(request.Options, Keys, Devices, Io);
}

}  // namespace brelo
