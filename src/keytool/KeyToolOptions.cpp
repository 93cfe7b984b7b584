#include "keytool/KeyToolOptions.h"

#include <algorithm>
#include <string_view>

#include "core/Text.h"

namespace brelo {

namespace {

using TText = std::string TKeyToolOptions::*;
using TFlag = bool TKeyToolOptions::*;

struct TOptionSpec {
    const char* Name;
    const char* ValueName;  // null for an option without a value
    TText Text;
    TFlag Flag;
    const char* Help;
    const char* Short = nullptr;  // "-q" beside "--quiet"
};

struct TCommandSpec {
    const char* Name;
    const char* Synopsis;
    const char* Summary;
    const char* Description;
    std::vector<TOptionSpec> Options;
    /// What the options lack or have too much of together; empty when they fit.
    std::string (*Check)(const TKeyToolOptions&);
};

const char* const DeviceHelp =
    "строка устройства, как её печатает devices, имя токена или его\n"
    "                        серийный номер; регистр букв не важен";

std::string NoCheck(const TKeyToolOptions&) {
    return {};
}

std::string CheckTransfer(const TKeyToolOptions& Options) {
    if (Options.Login.empty())
        return "не задан --login";
    if (Options.Keys.empty())
        return "не задан --keys";
    if (Options.Device.empty() && !Options.First)
        return "не задан ни --device, ни --first";
    if (!Options.Device.empty() && Options.First)
        return "--device и --first вместе не задаются";
    return {};
}

const TOptionSpec QuietOption = {
    "--quiet", nullptr, nullptr, &TKeyToolOptions::Quiet, "не печатать шаги работы на терминал",
    "-q"};

std::string CheckDoctor(const TKeyToolOptions& Options) {
    return !Options.Login.empty() && Options.Keys.empty() ? "--login задаётся только с --keys" : "";
}

std::string CheckShow(const TKeyToolOptions& Options) {
    return Options.Device.empty() ? "не задан --device" : "";
}

const std::vector<TCommandSpec>& Commands() {
    static const std::vector<TCommandSpec> commands = {
        {"devices",
         "devices",
         "строки устройств, которые покажет мастер",
         "Печатает строки устройств второй страницы мастера, по одной на токен: имя токена,\n"
         "дополненное до 32 символов, и серийный номер в скобках. Без токенов пишет\n"
         "«USB-токены не найдены» в стандартный поток ошибок и завершается успешно.\n",
         {},
         NoCheck},
        {"transfer",
         "transfer --login ЛОГИН --keys ПАПКА (--device УСТРОЙСТВО | --first) [--replace]",
         "перенести ключи пользователя на USB-токен",
         "Проверяет, как первая страница мастера, что пароль открывает каждый секретный ключ\n"
         "пользователя в папке, затем записывает файлы ключей на выбранный USB-токен и меняет\n"
         "его PIN-код на полученный из пароля. Пароль читается с терминала без отображения\n"
         "или строкой со стандартного ввода. Ключи другого сертификата, уже записанные на\n"
         "токен, заменяются только с --replace; без него команда называет оба сертификата и\n"
         "оставляет токен как был. Папка и USB-токен проверяются до того, как спрашивается\n"
         "пароль. На терминале в стандартный поток ошибок печатается каждый шаг работы.\n",
         {{"--login", "ЛОГИН", &TKeyToolOptions::Login, nullptr,
           "логин пользователя: имя файлов ключей"},
          {"--keys", "ПАПКА", &TKeyToolOptions::Keys, nullptr,
           "папка с ключами (ключевая дискета или её копия)"},
          {"--device", "УСТРОЙСТВО", &TKeyToolOptions::Device, nullptr, DeviceHelp},
          {"--first", nullptr, nullptr, &TKeyToolOptions::First, "первый токен из списка"},
          {"--replace", nullptr, nullptr, &TKeyToolOptions::Replace,
           "заменить ключи другого сертификата, уже записанные на токен"},
          QuietOption},
         CheckTransfer},
        {"show",
         "show --device УСТРОЙСТВО [--login ЛОГИН]",
         "что записано на USB-токене, по записям",
         "Читает шестнадцать записей токена и печатает номер, назначение и размер каждой,\n"
         "а для сертификатов субъект и срок действия. Секретные ключи описываются только\n"
         "размером.\n"
         "\n"
         "PIN-коды пробуются в том же порядке, что и при переносе ключей:\n"
         "  с --login — сначала PIN-код, полученный из логина (им открывается токен,\n"
         "  подготовленный банком, пока ключи на него не перенесены), затем PIN-код,\n"
         "  полученный из пароля;\n"
         "  без --login — только PIN-код, полученный из пароля (им открывается токен,\n"
         "  на который ключи перенесены с этим паролем).\n"
         "Если на токене осталась последняя попытка ввода PIN-кода, PIN-код не пробуется.\n",
         {{"--device", "УСТРОЙСТВО", &TKeyToolOptions::Device, nullptr, DeviceHelp},
          {"--login", "ЛОГИН", &TKeyToolOptions::Login, nullptr,
           "логин пользователя: сначала пробовать PIN-код из логина"},
          QuietOption},
         CheckShow},
        {"doctor",
         "doctor [--json] [--keys ПАПКА [--login ЛОГИН]]",
         "почему USB-токен виден или не виден мастеру",
         "Начинает с итога: сколько устройств покажет мастер, а если ни одного — самую\n"
         "вероятную причину. Затем подробности: где искалась и где найдена каждая библиотека\n"
         "токенов (папки из BRELO_TOKEN_LIBRARY_PATH, обычный поиск, модули p11-kit),\n"
         "запустилась ли она, все слоты и токены и почему мастер не показывает токен; версии\n"
         "программы, ztcrypto и OpenSSL; дату, дистрибутив, работает ли служба смарт-карт\n"
         "pcscd, какие USB-считыватели смарт-карт и токены видит система и может ли\n"
         "пользователь их открыть; свободную память каждого токена рядом с размером блока\n"
         "ключей, который запишет перенос (около 5 КБ; с --keys — размер по папке).\n"
         "doctor не входит в токен и не спрашивает пароль.\n",
         {{"--json", nullptr, nullptr, &TKeyToolOptions::Json,
           "то же одним документом JSON с постоянными ключами"},
          {"--keys", "ПАПКА", &TKeyToolOptions::Keys, nullptr,
           "папка с ключами: блок для переноса измеряется по ней"},
          {"--login", "ЛОГИН", &TKeyToolOptions::Login, nullptr,
           "логин, если в папке ключи нескольких пользователей"}},
         CheckDoctor},
    };
    return commands;
}

const TCommandSpec* FindCommand(std::string_view Name) {
    for (const TCommandSpec& command : Commands()) {
        if (Name == command.Name)
            return &command;
    }
    return nullptr;
}

const TOptionSpec* FindOption(const TCommandSpec& Command, std::string_view Name) {
    for (const TOptionSpec& option : Command.Options) {
        if (Name == option.Name || (option.Short != nullptr && Name == option.Short))
            return &option;
    }
    return nullptr;
}

bool IsHelp(std::string_view Arg) {
    return Arg == "--help" || Arg == "-h";
}

TKeyToolRequest UsageError(std::string Problem, std::string Topic) {
    TKeyToolRequest request;
    request.Kind = TKeyToolRequest::TKind::UsageError;
    request.Problem = std::move(Problem);
    request.Topic = std::move(Topic);
    return request;
}

TKeyToolRequest Help(std::string Topic) {
    TKeyToolRequest request;
    request.Kind = TKeyToolRequest::TKind::Help;
    request.Topic = std::move(Topic);
    return request;
}

// Everything after the command name; Problem is set on the first thing that does not fit.
std::string ParseCommandOptions(const TCommandSpec& Command, const std::vector<std::string>& Args,
                                TKeyToolOptions& Options) {
    std::vector<std::string_view> seen;
    for (std::size_t i = 1; i < Args.size(); ++i) {
        const std::string& arg = Args[i];
        const std::size_t equals = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
        const std::string_view name = std::string_view(arg).substr(0, equals);
        const TOptionSpec* option = FindOption(Command, name);
        if (option == nullptr) {
            return arg.rfind('-', 0) == 0 ? "неизвестный параметр " + std::string(name)
                                          : "лишний аргумент " + arg;
        }
        if (std::find(seen.begin(), seen.end(), option->Name) != seen.end())
            return std::string(option->Name) + " задан дважды";
        seen.emplace_back(option->Name);
        if (option->ValueName == nullptr) {
            if (equals != std::string::npos)
                return "у " + std::string(name) + " не бывает значения";
            Options.*(option->Flag) = true;
            continue;
        }
        std::string value;
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < Args.size() && Args[i + 1].rfind("--", 0) != 0) {
            value = Args[++i];
        } else {
            return "нет значения у " + std::string(name);
        }
        if (Trim(value).empty())
            return "пустое значение у " + std::string(name);
        Options.*(option->Text) = std::move(value);
    }
    return Command.Check(Options);
}

void AppendOptionHelp(std::string& Text, const TOptionSpec& Option) {
    std::string head =
        std::string("  ") + (Option.Short ? std::string(Option.Short) + ", " : "") + Option.Name;
    if (Option.ValueName != nullptr)
        head += std::string(" ") + Option.ValueName;
    // Cyrillic value names take two bytes a letter; the column counts characters.
    const auto width = static_cast<std::size_t>(std::count_if(head.begin(), head.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
    Text += head + std::string(width < 24 ? 24 - width : 1, ' ') + Option.Help + '\n';
}

std::string GeneralHelp() {
    std::string text =
        "Использование: brelo-keytool КОМАНДА [ПАРАМЕТРЫ]\n"
        "\n"
        "Шаги мастера переноса ключей BreloKeyTransfer из командной строки, для службы\n"
        "поддержки и сценариев.\n"
        "\n"
        "Команды:\n";
    for (const TCommandSpec& command : Commands()) {
        const std::string name = command.Name;
        text += "  " + name + std::string(12 - name.size(), ' ') + command.Summary + '\n';
    }
    text +=
        "\n"
        "  brelo-keytool help КОМАНДА или brelo-keytool КОМАНДА --help — справка о команде\n"
        "  brelo-keytool --version, -V — версии программы, ztcrypto и OpenSSL\n"
        "\n"
        "Значение параметра задаётся как --имя значение или --имя=значение.\n"
        "Пароль читается с терминала без отображения или строкой со стандартного ввода.\n"
        "Код выхода: 0 — успех, 1 — ошибка, 2 — неверный вызов.\n";
    return text;
}

}  // namespace

TKeyToolRequest ParseKeyToolArgs(const std::vector<std::string>& Args) {
    if (Args.empty()) {
        TKeyToolRequest request;
        request.Kind = TKeyToolRequest::TKind::Usage;
        return request;
    }
    const std::string& first = Args[0];
    if (IsHelp(first) || first == "--version" || first == "-V") {
        if (Args.size() > 1)
            return UsageError("лишний аргумент " + Args[1], "");
        TKeyToolRequest request = IsHelp(first) ? Help("") : TKeyToolRequest{};
        if (!IsHelp(first))
            request.Kind = TKeyToolRequest::TKind::Version;
        return request;
    }
    if (first == "help") {
        if (Args.size() == 2 && IsHelp(Args[1]))
            return Help("");
        if (Args.size() > 2)
            return UsageError("лишний аргумент " + Args[2], "");
        if (Args.size() == 2 && FindCommand(Args[1]) == nullptr)
            return UsageError("неизвестная команда " + Args[1], "");
        return Help(Args.size() == 2 ? Args[1] : "");
    }
    const TCommandSpec* command = FindCommand(first);
    if (command == nullptr) {
        return UsageError(
            (first.rfind('-', 0) == 0 ? "неизвестный параметр " : "неизвестная команда ") + first,
            "");
    }
    // Help is what was asked for, whatever else the line holds.
    if (std::any_of(Args.begin() + 1, Args.end(), [](const std::string& a) { return IsHelp(a); }))
        return Help(first);
    TKeyToolRequest request;
    request.Options.Command = first;
    const std::string problem = ParseCommandOptions(*command, Args, request.Options);
    return problem.empty() ? request : UsageError(problem, first);
}

std::string KeyToolHelp(const std::string& Command) {
    if (Command.empty())
        return GeneralHelp();
    const TCommandSpec* command = FindCommand(Command);
    if (command == nullptr)
        return {};
    std::string text = std::string("Использование: brelo-keytool ") + command->Synopsis + "\n\n" +
                       command->Description + "\nПараметры:\n";
    for (const TOptionSpec& option : command->Options) AppendOptionHelp(text, option);
    AppendOptionHelp(text, {"-h, --help", nullptr, nullptr, nullptr, "эта справка"});
    return text;
}

std::string KeyToolUsageError(const std::string& Problem, const std::string& Command) {
    return "brelo-keytool: " + Problem + "\nПодробнее: brelo-keytool " +
           (Command.empty() ? "" : Command + " ") + "--help\n";
}

}  // namespace brelo
