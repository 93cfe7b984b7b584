#include "keytool/KeyTool.h"

#include <algorithm>
#include <ostream>

#include "core/Exceptions.h"
#include "core/Format.h"
#include "core/Text.h"
#include "keytool/KeyToolOptions.h"
#include "token/BreloUsbTokenUtils.h"
#include "token/nkiTokenErrors.h"
#include "transfer/FailureTexts.h"
#include "transfer/KeyTransferController.h"

namespace brelo {

namespace {

const char* const PasswordPrompt = "Пароль к секретному ключу: ";
// The one sentence for a blank password, in every command that reads one.
const char* const NoPasswordText = "Пароль к секретному ключу не введён";
const char* const NoTokensText = "USB-токены не найдены";
// As the token module says it when the wizard's chosen device is not in its list.
const char* const DeviceNotFoundFormat = "Устройство с заданным именем \"%s\" не найдено в списке.";
const char* const AmbiguousDeviceFormat =
    "Имени \"%s\" соответствует несколько USB-токенов; укажите строку устройства целиком:";

// Blank counts as empty, as on the wizard's first page.
bool PasswordGiven(const SecureString& Password) {
    return !TrimmedView(std::string_view(Password.data(), Password.size())).empty();
}

// A token that refuses the PIN at this point refuses the password it was derived from.
std::string ShowReadError(const std::exception_ptr& Failure) {
    try {
        std::rethrow_exception(Failure);
    } catch (const ExceptionNkiBadPin&) {
        return "USB-токен не принял PIN-код, полученный из этого пароля";
    } catch (...) {
        return FailureText(Failure, "", "");
    }
}

// What the wizard would show, collected for printing.
struct TCollected {
    std::string Error, Success;
    TKeyTransferEvents Events() {
        TKeyTransferEvents events;
        events.ShowError = [this](const std::string& t) { Error = t, Success.clear(); };
        events.ShowSuccess = [this](const std::string& t) { Success = t, Error.clear(); };
        events.HideError = [this] { Error.clear(); };
        return events;
    }
};

// What --device can name of each listed token: its line, name and serial number, as the
// listing found them (a line is never parsed back: a name may hold "[" or a serial number).
std::vector<TDeviceName> DeviceNamesOf(const std::vector<TDeviceEntry>& Entries) {
    std::vector<TDeviceName> names;
    names.reserve(Entries.size());
    for (const TDeviceEntry& entry : Entries)
        names.push_back({TKeyTransferController::DeviceLine(entry), entry.Name, entry.UID});
    return names;
}

// The index of the one token Wanted names; otherwise says why not, with the lines, and -1.
int ChooseDevice(const std::vector<TDeviceEntry>& Entries, const std::string& Wanted,
                 std::ostream& Err) {
    if (Entries.empty()) {
        Err << NoTokensText << '\n';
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

// The tokens the wizard lists, or its sentence for a failed listing on Err.
bool ListEntries(TKeyCheck& Keys, TDeviceSource& Source, std::vector<TDeviceEntry>& Entries,
                 std::ostream& Err) {
    TCollected shown;
    TKeyTransferController wizard(Keys, Source, shown.Events());
    try {
        wizard.FillDeviceList();
    } catch (...) {
        wizard.ShowError(FailureText(std::current_exception(), "Ошибка: ", ""));
        Err << shown.Error << '\n';
        return false;
    }
    Entries = wizard.DeviceEntries();
    return true;
}

int ListDevices(TKeyCheck& Keys, TDeviceSource& Source, TKeyToolIo& Io) {
    std::vector<TDeviceEntry> entries;
    if (!ListEntries(Keys, Source, entries, Io.Err))
        return 1;
    for (const TDeviceEntry& entry : entries)
        Io.Out << TKeyTransferController::DeviceLine(entry) << '\n';
    if (entries.empty())
        Io.Err << NoTokensText << '\n';
    return 0;
}

int Transfer(const TKeyToolOptions& Options, TKeyCheck& Keys, TDeviceSource& Source,
             TKeyToolIo& Io) {
    if (!Options.Device.empty()) {
        // A token that is not there is told before the password is asked for; the wizard's
        // own listing after the key proof decides again.
        std::vector<TDeviceEntry> entries;
        if (!ListEntries(Keys, Source, entries, Io.Err) ||
            ChooseDevice(entries, Options.Device, Io.Err) < 0)
            return 1;
    }
    TCollected shown;
    TKeyTransferEvents events = shown.Events();
    // Keys of another certificate on the token are replaced only when asked for.
    events.AskReplace = [&](const TReplaceQuestion& Question) {
        if (!Options.Replace)
            Io.Err << Question.Text << "\nБез --replace ключи не заменяются.\n";
        return Options.Replace;
    };
    TKeyTransferController wizard(Keys, Source, events);
    wizard.SetUserName(UpperCaseLogin(Options.Login));
    wizard.SetKeyPath(Options.Keys);
    wizard.SetPassword(Io.ReadPassword(PasswordPrompt));
    if (!wizard.NextEnabled()) {
        Io.Err << NoPasswordText << '\n';
        return 1;
    }
    wizard.Next();
    if (wizard.Page() != TWizardPage::UsbToken || !shown.Error.empty()) {
        Io.Err << shown.Error << '\n';
        return 1;
    }
    if (!wizard.CertWarning().empty())
        Io.Err << wizard.CertWarning() << '\n';
    const int device = Options.First ? (wizard.DeviceLines().empty() ? -1 : 0)
                                     : ChooseDevice(wizard.DeviceEntries(), Options.Device, Io.Err);
    if (device < 0) {
        if (Options.First)
            Io.Err << NoTokensText << '\n';
        return 1;
    }
    wizard.SetSelectedDevice(device);
    Io.Err << "USB-токен: " << wizard.DeviceLines()[device] << '\n';
    wizard.Next();
    if (!wizard.Done()) {
        Io.Err << shown.Error << '\n';
        return 1;
    }
    Io.Out << shown.Success << '\n';
    return 0;
}

int Show(const TKeyToolOptions& Options, TKeyCheck& Keys, TDeviceSource& Source, TKeyToolIo& Io) {
    // The hooks find the token by the line the wizard would hand them.
    std::vector<TDeviceEntry> entries;
    if (!ListEntries(Keys, Source, entries, Io.Err))
        return 1;
    const int device = ChooseDevice(entries, Options.Device, Io.Err);
    if (device < 0)
        return 1;
    const SecureString password = Io.ReadPassword(PasswordPrompt);
    if (!PasswordGiven(password)) {
        Io.Err << NoPasswordText << '\n';
        return 1;
    }
    TBreloUsbTokenFileDataHolder holder;
    try {
        if (!ReadTokenDataProc)
            throw Exception("Модуль USB-токенов не подключен к программе");
        ReadTokenDataProc(TKeyTransferController::DeviceLine(entries[device]), password, holder);
    } catch (...) {
        Io.Err << ShowReadError(std::current_exception()) << '\n';
        return 1;
    }
    for (int i = TBreloUsbTokenFileDataHolder::LowIndex;
         i <= TBreloUsbTokenFileDataHolder::HighIndex; ++i) {
        for (const std::string& line : DescribeTokenEntry(i, holder.GetData(i)))
            Io.Out << line << '\n';
    }
    return 0;
}

int RunCommand(const TKeyToolOptions& Options, TKeyCheck& Keys, TDeviceSource& Devices,
               TKeyToolIo& Io) {
    if (Options.Command == "devices")
        return ListDevices(Keys, Devices, Io);
    if (Options.Command == "transfer")
        return Transfer(Options, Keys, Devices, Io);
    if (Options.Command == "show")
        return Show(Options, Keys, Devices, Io);
    if (!Io.Doctor)
        throw EAssertionFailed("brelo-keytool: doctor is not bound to the program");
    return Io.Doctor(Options.Json ? std::vector<std::string>{"--json"} : std::vector<std::string>{},
                     Io);
}

}  // namespace

int RunKeyTool(const std::vector<std::string>& Args, TKeyCheck& Keys, TDeviceSource& Devices,
               TKeyToolIo& Io) {
    const TKeyToolRequest request = ParseKeyToolArgs(Args);
    switch (request.Kind) {
        case TKeyToolRequest::TKind::Help:
            Io.Out << KeyToolHelp(request.Topic);
            return 0;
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
