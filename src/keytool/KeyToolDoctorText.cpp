// The doctor's report in Russian, rendered from the same document --json prints, so that the
// two never tell different stories.

#include <sstream>

#include "core/Text.h"
#include "keytool/KeyToolDoctor.h"

namespace brelo {

namespace {

using Json = nlohmann::ordered_json;

std::string Str(const Json& Value) {
    if (Value.is_string()) {
        return Value.get<std::string>();
    }
    return Value.is_null() ? std::string() : Value.dump();
}

// A text a token or its library reported: the report holds it escaped already.
std::string Quoted(const Json& Value) {
    return "«" + Str(Value) + "»";
}

// A device line: escaped already, as the wizard shows it.
std::string QuotedLine(const Json& Value) {
    return "«" + Str(Value) + "»";
}

std::string Joined(const Json& List, const char* Separator = ", ") {
    std::string text;
    for (const Json& item : List) {
        text += (text.empty() ? "" : Separator) + Str(item);
    }
    return text;
}

std::string WayText(const std::string& Way) {
    if (Way == "variable") {
        return "папка из BRELO_TOKEN_LIBRARY_PATH";
    }
    if (Way == "search") {
        return "обычный поиск библиотек";
    }
    if (Way == "registry") {
        return "модуль, зарегистрированный в p11-kit";
    }
    return "не найдена";
}

// Why a library file was not loaded: someone other than root or the caller could change it.
std::string SkipText(const Json& Attempt) {
    const std::string skip = Str(Attempt["skipped"]);
    const std::string at = Attempt["skipped_at"].is_null() ? "" : " " + Str(Attempt["skipped_at"]);
    const std::pair<const char*, std::string> reasons[] = {
        {"relative", "путь к папке не абсолютный"},
        {"folder_writable", "в папку" + at + " могут писать группа или другие пользователи"},
        {"folder_owner", "папка" + at + " принадлежит другому пользователю (не root и не вам)"},
        {"entry_owner",
         "в общей папке запись" + at + " принадлежит другому пользователю (не root и не вам)"},
        {"file_writable", "файл могут изменить группа или другие пользователи"},
        {"file_owner", "файл принадлежит другому пользователю (не root и не вам)"},
        {"not_regular", at.empty() ? "это не обычный файл" : at.substr(1) + " — не обычный файл"},
        {"links", "слишком много символических ссылок на пути"}};
    for (const auto& [key, text] : reasons) {
        if (skip == key) {
            return "пропущено: " + text;
        }
    }
    return "пропущено: " + skip;
}

std::string AttemptText(const Json& Attempt) {
    if (!Attempt["skipped"].is_null()) {
        return SkipText(Attempt);
    }
    return Attempt["missing"].get<bool>() ? "нет файла"
                                          : "не загружается: " + Str(Attempt["error"]);
}

std::string ReasonText(const Json& Entry, const Json& Makers) {
    const std::string reason = Str(Entry["reason"]);
    const auto instead = [&] {
        const Json& other = Entry["listed_instead"];
        return QuotedLine(other["device_line"]) + " (вид " + Str(other["kind"]) + ")";
    };
    if (reason == "no_token") {
        return "в слоте нет токена";
    }
    if (reason == "token_info") {
        return "токен не ответил на C_GetTokenInfo";
    }
    if (reason == "maker") {
        return "производитель токена " + Quoted(Entry["token"]["manufacturer"]) +
               " не относится к этой библиотеке (ожидается: " + Joined(Makers) + ")";
    }
    if (reason == "not_initialized") {
        return "токен не инициализирован (мастер показывает только инициализированные токены)";
    }
    if (reason == "duplicate_name") {
        return "такое же имя у другого токена, мастер показывает его: " + instead();
    }
    if (reason == "same_device") {
        return "это же устройство мастер уже показывает через PKCS#11: " + instead();
    }
    if (reason == "uid") {
        return "не удалось прочитать UID устройства (" + Str(Entry["uid_result"]) + ")";
    }
    return "библиотека не передала этот токен в список мастера";
}

void Verdict(std::ostream& Out, const Json& Entry, const Json& Makers) {
    if (Entry["listed"].get<bool>()) {
        Out << "    Мастер показывает: " << QuotedLine(Entry["device_line"]) << '\n';
    } else {
        Out << "    Мастер не показывает: " << ReasonText(Entry, Makers) << '\n';
    }
}

// A file is there in some place tried, but the loader refused it.
bool LoadFailed(const Json& Library) {
    for (const Json& attempt : Library["attempts"]) {
        if (!attempt["missing"].get<bool>() && !attempt["error"].is_null())
            return true;
    }
    return false;
}

void Location(std::ostream& Out, const Json& Library) {
    Out << "  Файл: " << Str(Library["file_name"]) << " (в Windows "
        << Str(Library["system_file_name"]) << ")\n";
    if (Library["found"].get<bool>()) {
        Out << "  Найдена: " << Str(Library["path"]) << " — " << WayText(Str(Library["found_by"]))
            << '\n';
    } else if (LoadFailed(Library)) {
        Out << "  Найдена, но не загружается. Проверено:\n";
    } else {
        Out << "  Не найдена. Проверено:\n";
    }
    bool registryTried = false;
    for (const Json& attempt : Library["attempts"]) {
        if (attempt["error"].is_null() && !attempt["missing"].get<bool>() &&
            attempt["skipped"].is_null()) {
            continue;  // the way that loaded is shown above
        }
        registryTried = registryTried || attempt["way"] == "registry";
        Out << "    " << Str(attempt["where"]) << " (" << WayText(Str(attempt["way"])) << ") — "
            << AttemptText(attempt) << '\n';
    }
    if (!Library["found"].get<bool>() && !registryTried && Library["kind"] != 1) {
        Out << "    p11-kit: модуль с таким именем файла не зарегистрирован\n";
    }
}

std::string Flags(const Json& Flags) {
    std::string text =
        Flags["token_initialized"].get<bool>() ? "инициализирован" : "не инициализирован";
    text += Flags["user_pin_initialized"].get<bool>() ? ", PIN пользователя задан"
                                                      : ", PIN пользователя не задан";
    const std::pair<const char*, const char*> words[] = {
        {"user_pin_locked", "PIN заблокирован"},
        {"user_pin_final_try", "осталась последняя попытка ввода PIN"},
        {"user_pin_count_low", "были неверные попытки ввода PIN"},
        {"user_pin_to_be_changed", "PIN нужно сменить"}};
    for (const auto& [key, word] : words) {
        if (Flags[key].get<bool>()) {
            text += std::string(", ") + word;
        }
    }
    return text;
}

std::string Memory(const Json& Memory, const char* Total, const char* Free) {
    if (Memory[Free].is_null() && Memory[Total].is_null()) {
        return "нет данных";
    }
    const auto number = [](const Json& v) { return v.is_null() ? "нет данных" : Str(v); };
    return "свободно " + number(Memory[Free]) + " из " + number(Memory[Total]);
}

std::string Fits(const Json& Memory) {
    if (Memory["block_fits"].is_null())
        return "токен не сообщает свободную память";
    return Memory["block_fits"].get<bool>() ? "помещается в свободную закрытую память"
                                            : "не помещается в свободную закрытую память";
}

// The transfer's block: measured in the key folder, or its usual size.
std::string BlockText(const Json& Block) {
    return Block["measured"].get<bool>() ? Str(Block["bytes"]) + " байт"
                                         : "около " + Str(Block["bytes"]) + " байт";
}

void Slot(std::ostream& Out, const Json& Slot, const Json& Makers, const std::string& Block) {
    Out << "  Слот " << Str(Slot["slot"]);
    if (!Slot["description"].is_null()) {
        Out << ": " << Quoted(Slot["description"]);
    }
    Out << '\n';
    const Json& token = Slot["token"];
    if (!token.is_null()) {
        Out << "    Токен: метка " << Quoted(token["label"]) << ", серийный номер "
            << Quoted(token["serial_number"]) << ", производитель " << Quoted(token["manufacturer"])
            << ", модель " << Quoted(token["model"]) << '\n';
        Out << "    Состояние: " << Flags(token["flags"]) << '\n';
        Out << "    Память, байт: открытая — "
            << Memory(token["memory"], "total_public", "free_public") << "; закрытая — "
            << Memory(token["memory"], "total_private", "free_private") << '\n';
        Out << "    Блок ключей для переноса, " << Block << " — " << Fits(token["memory"]) << '\n';
    } else if (!Slot["token_info_result"].is_null()) {
        Out << "    C_GetTokenInfo: " << Str(Slot["token_info_result"]) << '\n';
    }
    Verdict(Out, Slot, Makers);
}

void Pkcs(std::ostream& Out, const Json& Library, const std::string& Block) {
    Out << "Вид " << Str(Library["kind"]) << ": библиотека PKCS#11 для "
        << Joined(Library["makers"]) << '\n';
    Location(Out, Library);
    if (!Library["found"].get<bool>()) {
        return;
    }
    if (!Library["get_function_list"].get<bool>()) {
        Out << "  C_GetFunctionList: нет в библиотеке — библиотека не используется\n";
        return;
    }
    Out << "  C_GetFunctionList: " << Str(Library["get_function_list_result"]) << '\n';
    if (Library["initialize_result"].is_null()) {
        Out << "  Список функций не получен — библиотека не используется\n";
        return;
    }
    Out << "  C_Initialize: " << Str(Library["initialize_result"])
        << (Library["usable"].get<bool>() ? "" : " — библиотека не используется") << '\n';
    if (!Library["usable"].get<bool>()) {
        return;
    }
    const Json& info = Library["info"];
    if (info.is_null()) {
        Out << "  C_GetInfo: " << Str(Library["info_result"]) << '\n';
    } else {
        Out << "  C_GetInfo: " << Quoted(info["description"]) << " версия "
            << Str(info["library_version"]) << ", производитель " << Quoted(info["manufacturer"])
            << ", Cryptoki " << Str(info["cryptoki_version"]) << '\n';
    }
    Out << "  Слотов: " << Library["slots"].size()
        << " (C_GetSlotList: " << Str(Library["slot_list_result"]) << ")\n";
    for (const Json& slot : Library["slots"]) {
        Slot(Out, slot, Library["makers"], Block);
    }
    for (const Json& repeated : Library["repeated_serials"]) {
        std::string slots;
        for (const Json& slot : repeated["slots"]) {
            slots += (slots.empty() ? "" : ", ") + Str(slot);
        }
        Out << "  Внимание: серийный номер " << Quoted(repeated["serial_number"])
            << " повторяется у токенов в слотах " << slots
            << ". Мастер перенесёт ключи только на токен, который отличается от остальных меткой "
               "или серийным номером; неинициализированный токен он не выбирает никогда.\n";
    }
}

void Native(std::ostream& Out, const Json& Native) {
    Out << "Вид 1: собственная библиотека AVTOR\n";
    Location(Out, Native);
    if (!Native["found"].get<bool>()) {
        return;
    }
    if (!Native["usable"].get<bool>()) {
        Out << "  Состояние: " << Str(Native["status"]) << " — библиотека не используется\n";
        return;
    }
    Out << "  Версия: " << (Native["version"].is_null() ? "не сообщает" : Str(Native["version"]))
        << '\n';
    Out << "  Устройств: " << Native["devices"].size() << '\n';
    for (const Json& device : Native["devices"]) {
        Out << "  Устройство " << Quoted(device["name"]);
        if (!device["uid"].is_null()) {
            Out << ", UID " << Str(device["uid"]);
        }
        Out << '\n';
        Verdict(Out, device, Json::array());
    }
}

void Registry(std::ostream& Out, const Json& Registry, const Json& Libraries) {
    if (!Registry["available"].get<bool>()) {
        Out << "Модули p11-kit: p11-kit недоступен (нет libp11-kit.so.0)\n";
        return;
    }
    Out << "Модули, зарегистрированные в p11-kit: " << Registry["modules"].size() << '\n';
    for (const Json& module : Registry["modules"]) {
        Out << "  " << Str(module["name"]) << ": " << Str(module["path"]) << " — ";
        if (!module["used_by_kind"].is_null()) {
            Out << "используется для вида " << Str(module["used_by_kind"]) << '\n';
            continue;
        }
        const std::string path = Str(module["path"]);
        const std::string file = path.substr(path.rfind('/') + 1);
        bool maker = false;
        for (const Json& library : Libraries) {
            maker = maker || library["file_name"] == file;
        }
        Out << (maker ? "не используется: библиотека найдена раньше другим путём или не "
                        "загружается"
                      : "не используется: имя файла не относится к производителям токенов")
            << '\n';
    }
}

// The verdict's reason in one sentence.
std::string VerdictReason(const Json& Verdict) {
    const std::string reason = Str(Verdict["reason"]);
    const std::string token = Str(Verdict["token"]).empty()
                                  ? "без метки в слоте " + Str(Verdict["slot"])
                                  : Quoted(Verdict["token"]);
    if (reason == "maker") {
        return "Токен " + token + " другого производителя (" + Quoted(Verdict["manufacturer"]) +
               "): библиотека " + Str(Verdict["library"]) + " его не принимает.";
    }
    if (reason == "not_initialized") {
        return "Токен " + token +
               " не инициализирован: мастер показывает только инициализированные токены.";
    }
    if (reason == "uid") {
        return "У устройства " + token + " не удалось прочитать UID.";
    }
    if (reason == "library_fails") {
        return "Библиотека токенов " + Str(Verdict["library"]) + " найдена, но " +
               (Verdict["stage"] == "load" ? "не загружается" : "не работает") + " (" +
               Str(Verdict["error"]) + ").";
    }
    if (reason == "no_library") {
        return "Не найдена ни одна библиотека PKCS#11 производителей токенов: установите "
               "программу производителя или укажите её папку в BRELO_TOKEN_LIBRARY_PATH.";
    }
    if (reason == "no_token") {
        return "Библиотеки токенов работают, но ни в одном слоте нет токена: вставьте USB-токен.";
    }
    return "Токен " + token + " есть, но библиотека " + Str(Verdict["library"]) +
           " не передала его в список мастера.";
}

// What the machine adds to a verdict of no token or a library that does not start: a USB
// token the user may not open, or smart-card readers without the service that serves them.
std::string MachineHint(const Json& Verdict, const Json& System) {
    const std::string reason = Str(Verdict["reason"]);
    if (reason != "no_token" && reason != "no_library" && reason != "library_fails")
        return {};
    std::string hint;
    bool reader = false;
    for (const Json& device : System["usb_devices"]) {
        reader = reader || device["smart_card_reader"].get<bool>();
        if (hint.empty() && !device["node"].is_null() &&
            !device["node"]["user_may_open"].get<bool>())
            hint = " Система видит USB-устройство " + Str(device["vendor_id"]) + ":" +
                   Str(device["product_id"]) + ", но пользователь не может его открыть (" +
                   Str(device["node"]["path"]) + ", группа " + Str(device["node"]["group"]) +
                   "): добавьте пользователя в группу устройства или установите правило udev "
                   "производителя.";
    }
    const Json& pcscd = System["pcscd"];
    if (reader && reason != "no_library" && !pcscd["running"].get<bool>() &&
        !pcscd["socket_answers"].get<bool>())
        hint +=
            " Считыватель смарт-карт подключён, но служба pcscd не работает: запустите её "
            "(systemctl start pcscd.socket).";
    return hint;
}

void Summary(std::ostream& Out, const Json& Report) {
    const Json& verdict = Report["verdict"];
    Out << "Мастер покажет устройства: " << Str(verdict["devices"]) << '\n';
    for (const Json& line : Report["wizard_devices"]) {
        Out << "  " << Str(line) << '\n';
    }
    if (!verdict["reason"].is_null()) {
        Out << "Вероятная причина: " << VerdictReason(verdict)
            << MachineHint(verdict, Report["system"]) << '\n';
    }
    const Json& versions = Report["versions"];
    Out << "Версии: brelo-keytool " << Str(versions["brelo_keytool"]) << ", ztcrypto "
        << (versions["ztcrypto"].is_null() ? "не найдена" : Str(versions["ztcrypto"])) << ", "
        << Str(versions["openssl"]) << '\n';
    Out << SystemReportText(Report["system"]) << '\n';
}

}  // namespace

std::string DoctorReportText(const Json& Report) {
    std::ostringstream out;
    const Json& search = Report["search"];
    Summary(out, Report);
    out << "Диагностика USB-токенов\n\n";
    out << "Библиотеки токенов ищутся по порядку:\n";
    out << "  1. в папках из BRELO_TOKEN_LIBRARY_PATH: "
        << (search["folders"].empty() ? "переменная не задана" : Joined(search["folders"], ":"))
        << '\n';
    out << "  2. обычным поиском библиотек (LD_LIBRARY_PATH, системные папки)\n";
    out << "  3. среди модулей PKCS#11, зарегистрированных в p11-kit, с тем же именем файла\n\n";
    Native(out, Report["native"]);
    for (const Json& library : Report["libraries"]) {
        out << '\n';
        Pkcs(out, library, BlockText(Report["transfer_block"]));
    }
    out << '\n';
    Registry(out, Report["registry"], Report["libraries"]);
    const Json& gost = Report["gost_provider"];
    out << "\nГОСТ-провайдер: " << Str(gost["file_name"]) << '\n';
    if (!gost["found"].get<bool>()) {
        out << "  Не найден\n";
        if (!gost["skipped"].is_null()) {
            out << "    " << Str(gost["skipped_at"]) << " — " << SkipText(gost) << '\n';
        }
    } else {
        out << "  Найден: " << Str(gost["path"]) << '\n';
        out << "  Версия: "
            << (gost["usable"].get<bool>() ? Str(gost["version"]) : "нет (не все функции на месте)")
            << '\n';
    }
    out << "\nOpenSSL: " << Str(Report["openssl"]["version"]) << '\n';
    return out.str();
}

}  // namespace brelo
