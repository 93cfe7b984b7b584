#include "keytool/KeyToolDoctor.h"

#include <openssl/crypto.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <sstream>

#include "core/Format.h"
#include "core/Text.h"
#include "cryptoman/KeyFiles.h"
#include "gost/ZTCiferHead.h"
#include "token/BreloUsbToken.h"
#include "token/nkiTokenAuthor.h"
#include "token/nkiTokenPKCS.h"
#include "transfer/KeyTransferController.h"

namespace brelo {

namespace {

using Json = nlohmann::ordered_json;

// ---- collecting ----

std::string RvName(CK_RV Rv) {
    if (Rv == CKR_OK) {
        return "CKR_OK";
    }
    const std::string name = TnkiToken::ReturnCodeName(Rv);
    return name == "nkiFail" ? Format("0x%X", {static_cast<std::int64_t>(Rv)}) : name;
}

// A text a token or its library reported, as every report shows it.
std::string Shown(const std::string& Text) {
    return EscapeControls(Text);
}

// A blank-padded PKCS#11 text field as text.
template <std::size_t N>
std::string Field(const unsigned char (&Bytes)[N]) {
    return Trim(TnkiPKCS::BytesToStr(Bytes, static_cast<int>(N) - 1));
}

std::string VersionText(const CK_VERSION& Version) {
    return Format("%d.%d", {Version.major, Version.minor});
}

Json Counter(CK_ULONG Value) {
    if (Value == CK_UNAVAILABLE_INFORMATION) {
        return nullptr;
    }
    return static_cast<std::uint64_t>(Value);
}

Json LocationJson(const TLibraryLocation& Location) {
    Json attempts = Json::array();
    for (const TLibraryAttempt& a : Location.Attempts) {
        attempts.push_back(
            {{"way", LibraryWayKey(a.Way)},
             {"where", a.Where},
             {"missing", a.Missing},
             {"error", a.Error.empty() ? Json(nullptr) : Json(a.Error)},
             {"skipped",
              a.Skipped == TLibrarySkip::None ? Json(nullptr) : Json(LibrarySkipKey(a.Skipped))},
             {"skipped_at", a.SkippedAt.empty() ? Json(nullptr) : Json(a.SkippedAt)}});
    }
    return {{"file_name", Location.FileName},
            {"found", Location.Found()},
            {"found_by", LibraryWayKey(Location.Way)},
            {"path", Location.Found() ? Json(Location.Path) : Json(nullptr)},
            {"attempts", attempts}};
}

// A slot of a library: its reader, its token and whether the wizard lists that token.
struct TWizardList {
    TBreloUsbTokenList List{0, 1};  // every kind, PKCS#11 tokens only when initialised

    const TnkiToken* Find(std::uint8_t Kind, const std::string& Name, const std::string& UID) {
        for (int i = 0; i < List.Count(); ++i) {
            const TnkiToken& token = List.Items(i);
            if (token.Kind() == Kind && token.Name() == Name && token.UID() == UID) {
                return &token;
            }
        }
        return nullptr;
    }
    const TnkiToken* FindName(const std::string& Name) {
        for (int i = 0; i < List.Count(); ++i) {
            if (SameText(List.Items(i).Name(), Name)) {
                return &List.Items(i);
            }
        }
        return nullptr;
    }
    const TnkiToken* FindSameDevice(const std::string& UID) {
        const auto key = [](const std::string& Text) {
            std::string bare;
            for (char c : Text) {
                if (c != '-') {
                    bare += c;
                }
            }
            return UpperCase(Trim(bare));
        };
        for (int i = 0; i < List.Count(); ++i) {
            if (List.Items(i).Kind() >= 2 && key(List.Items(i).UID()) == key(UID)) {
                return &List.Items(i);
            }
        }
        return nullptr;
    }
};

std::string LineOf(const TnkiToken& Token) {
    return TKeyTransferController::DeviceLine({Token.Name(), Token.UID()});
}

// Listed, or the first reason why not; "other" names the token that took the place.
void WizardVerdict(Json& Entry, const TnkiToken* Listed, const char* Reason,
                   const TnkiToken* Other = nullptr) {
    Entry["listed"] = Listed != nullptr;
    Entry["device_line"] = Listed ? Json(LineOf(*Listed)) : Json(nullptr);
    Entry["reason"] = Listed ? Json(nullptr) : Json(Reason);
    if (Other != nullptr) {
        Entry["listed_instead"] = {{"kind", Other->Kind()}, {"device_line", LineOf(*Other)}};
    }
}

Json FlagsJson(CK_FLAGS Flags) {
    return {{"value", static_cast<std::uint64_t>(Flags)},
            {"token_initialized", (Flags & CKF_TOKEN_INITIALIZED) != 0},
            {"user_pin_initialized", (Flags & CKF_USER_PIN_INITIALIZED) != 0},
            {"user_pin_locked", (Flags & CKF_USER_PIN_LOCKED) != 0},
            {"user_pin_final_try", (Flags & CKF_USER_PIN_FINAL_TRY) != 0},
            {"user_pin_count_low", (Flags & CKF_USER_PIN_COUNT_LOW) != 0},
            {"user_pin_to_be_changed", (Flags & CKF_USER_PIN_TO_BE_CHANGED) != 0}};
}

// Whether the transfer's block fits in the token's free private memory (the block is a
// private object); null where the library does not say.
Json BlockFits(CK_ULONG FreePrivate, std::size_t Block) {
    if (FreePrivate == CK_UNAVAILABLE_INFORMATION)
        return nullptr;
    return static_cast<std::uint64_t>(FreePrivate) >= Block;
}

Json TokenJson(const CK_TOKEN_INFO& Info, std::size_t Block) {
    return {{"label", Shown(Field(Info.label))},
            {"serial_number", Shown(Field(Info.serialNumber))},
            {"manufacturer", Shown(Field(Info.manufacturerID))},
            {"model", Shown(Field(Info.model))},
            {"flags", FlagsJson(Info.flags)},
            {"memory",
             {{"total_public", Counter(Info.ulTotalPublicMemory)},
              {"free_public", Counter(Info.ulFreePublicMemory)},
              {"total_private", Counter(Info.ulTotalPrivateMemory)},
              {"free_private", Counter(Info.ulFreePrivateMemory)},
              {"block_fits", BlockFits(Info.ulFreePrivateMemory, Block)}}}};
}

Json SlotJson(TnkiPKCS& Library, std::uint8_t Kind, CK_SLOT_ID Slot, TWizardList& Wizard,
              std::size_t Block) {
    CK_FUNCTION_LIST* f = Library.Functions();
    Json slot = {{"slot", static_cast<std::uint64_t>(Slot)}};
    CK_SLOT_INFO slotInfo{};
    const CK_RV slotRv = f->C_GetSlotInfo(Slot, &slotInfo);
    slot["slot_info_result"] = RvName(slotRv);
    slot["description"] = slotRv == CKR_OK ? Json(Shown(Field(slotInfo.slotDescription))) : nullptr;
    const bool present = slotRv == CKR_OK && (slotInfo.flags & CKF_TOKEN_PRESENT) != 0;
    slot["token_present"] = present;
    slot["token_info_result"] = nullptr;
    slot["token"] = nullptr;
    if (!present) {
        WizardVerdict(slot, nullptr, "no_token");
        return slot;
    }
    CK_TOKEN_INFO info{};
    const CK_RV rv = f->C_GetTokenInfo(Slot, &info);
    slot["token_info_result"] = RvName(rv);
    if (rv != CKR_OK) {
        WizardVerdict(slot, nullptr, "token_info");
        return slot;
    }
    slot["token"] = TokenJson(info, Block);
    const std::string name = Field(info.label);
    const std::string uid = TnkiPKCS::BytesToStr(info.serialNumber, sizeof info.serialNumber - 1);
    if (!Library.ManufacturerMatches(Field(info.manufacturerID))) {
        WizardVerdict(slot, nullptr, "maker");
    } else if ((info.flags & CKF_TOKEN_INITIALIZED) == 0) {
        WizardVerdict(slot, nullptr, "not_initialized");
    } else if (const TnkiToken* listed = Wizard.Find(Kind, name, uid)) {
        WizardVerdict(slot, listed, nullptr);
    } else if (const TnkiToken* other = Wizard.FindName(name)) {
        WizardVerdict(slot, nullptr, "duplicate_name", other);
    } else {
        WizardVerdict(slot, nullptr, "not_listed");
    }
    return slot;
}

Json SlotsJson(TnkiPKCS& Library, std::uint8_t Kind, TWizardList& Wizard, Json& Entry,
               std::size_t Block) {
    CK_FUNCTION_LIST* f = Library.Functions();
    CK_ULONG count = 0;
    CK_RV rv = f->C_GetSlotList(CK_FALSE, nullptr, &count);
    std::vector<CK_SLOT_ID> slots(count);
    if (rv == CKR_OK && count > 0) {
        rv = f->C_GetSlotList(CK_FALSE, slots.data(), &count);
        slots.resize(rv == CKR_OK ? count : 0);
    }
    Entry["slot_list_result"] = RvName(rv);
    Json list = Json::array();
    for (CK_SLOT_ID slot : slots) {
        list.push_back(SlotJson(Library, Kind, slot, Wizard, Block));
    }
    return list;
}

// Serial numbers that more than one token of the library reports, with their slots: the
// program cannot tell such tokens apart by serial number alone.
Json RepeatedSerials(const Json& Slots) {
    std::map<std::string, Json> slotsOf;
    std::vector<std::string> order;
    for (const Json& slot : Slots) {
        if (slot["token"].is_null()) {
            continue;
        }
        const std::string serial = slot["token"]["serial_number"].get<std::string>();
        if (slotsOf.emplace(serial, Json::array()).second) {
            order.push_back(serial);
        }
        slotsOf[serial].push_back(slot["slot"]);
    }
    Json repeated = Json::array();
    for (const std::string& serial : order) {
        if (slotsOf[serial].size() > 1) {
            repeated.push_back({{"serial_number", serial}, {"slots", slotsOf[serial]}});
        }
    }
    return repeated;
}

Json LibraryJson(const TPKCSMaker& Maker, TWizardList& Wizard, std::size_t Block) {
    TnkiPKCS& library = *PKCSLibraryOfKind(Maker.Kind);
    const TPKCSLoadReport& load = library.LoadReport();
    Json entry = {{"kind", Maker.Kind},
                  {"class", Maker.ClassName},
                  {"system_file_name", library.LibraryName()},
                  {"makers", library.Manufacturers()}};
    entry.update(LocationJson(load.Location));
    entry["get_function_list"] = load.HasGetFunctionList;
    entry["get_function_list_result"] =
        load.HasGetFunctionList ? Json(RvName(load.GetFunctionListResult)) : nullptr;
    entry["initialize_result"] =
        load.InitializeCalled ? Json(RvName(load.InitializeResult)) : nullptr;
    entry["usable"] = library.IsUsable();
    entry["info_result"] = nullptr;
    entry["info"] = nullptr;
    entry["slot_list_result"] = nullptr;
    entry["slots"] = Json::array();
    entry["repeated_serials"] = Json::array();
    if (!library.IsUsable()) {
        return entry;
    }
    CK_INFO info{};
    const CK_RV rv = library.Functions()->C_GetInfo(&info);
    entry["info_result"] = RvName(rv);
    if (rv == CKR_OK) {
        entry["info"] = {{"description", Shown(Field(info.libraryDescription))},
                         {"manufacturer", Shown(Field(info.manufacturerID))},
                         {"library_version", VersionText(info.libraryVersion)},
                         {"cryptoki_version", VersionText(info.cryptokiVersion)}};
    }
    entry["slots"] = SlotsJson(library, Maker.Kind, Wizard, entry, Block);
    entry["repeated_serials"] = RepeatedSerials(entry["slots"]);
    return entry;
}

Json NativeJson(TWizardList& Wizard) {
    const TNativeLibrary& library = NativeLibrary();
    Json entry = {{"kind", TnkiTokenAuthor::NativeKind},
                  {"class", "TnkiTokenAuthor"},
                  {"system_file_name", "nkicnt.dll"}};
    entry.update(LocationJson(NativeLibraryLocation()));
    std::string status;
    entry["usable"] = library.Status(status);
    entry["status"] = status.empty() ? Json(nullptr) : Json(status);
    entry["version"] = nullptr;
    entry["devices"] = Json::array();
    if (!library.Available()) {
        return entry;
    }
    std::uint32_t version = 0;
    if (library.GetVersion(version) == 0) {
        entry["version"] = Format("%X", {static_cast<std::int64_t>(version)});
    }
    for (std::uint32_t index = 1; index <= 4096; ++index) {
        std::string name;
        library.EnumDevices(index, name);
        if (name.empty()) {
            break;
        }
        Json device = {{"name", Shown(name)}, {"uid", nullptr}};
        TnkiTokenAuthor probe(name, {}, library);
        try {
            probe.ReadUID();
        } catch (const std::exception&) {
        }
        if (probe.LastError() != 0 || probe.UID().empty()) {
            device["uid_result"] = RvName(static_cast<CK_RV>(probe.LastError()));
            WizardVerdict(device, nullptr, "uid");
        } else {
            device["uid"] = Shown(probe.UID());
            device["uid_result"] = "CKR_OK";
            if (const TnkiToken* listed =
                    Wizard.Find(TnkiTokenAuthor::NativeKind, name, probe.UID())) {
                WizardVerdict(device, listed, nullptr);
            } else if (const TnkiToken* same = Wizard.FindSameDevice(probe.UID())) {
                WizardVerdict(device, nullptr, "same_device", same);
            } else if (const TnkiToken* other = Wizard.FindName(name)) {
                WizardVerdict(device, nullptr, "duplicate_name", other);
            } else {
                WizardVerdict(device, nullptr, "not_listed");
            }
        }
        entry["devices"].push_back(device);
    }
    return entry;
}

Json RegistryJson(const Json& Libraries) {
    const TModuleRegistry& registry = RegisteredModules();
    Json modules = Json::array();
    for (const TRegisteredModule& module : registry.Modules) {
        Json usedBy = nullptr;
        for (const Json& library : Libraries) {
            if (library["found_by"] == "registry" && library["path"] == module.Path) {
                usedBy = library["kind"];
            }
        }
        modules.push_back({{"name", module.Name}, {"path", module.Path}, {"used_by_kind", usedBy}});
    }
    return {{"available", registry.Available}, {"modules", modules}};
}

Json SearchJson() {
    const char* value = std::getenv(kTokenLibraryPathVariable);
    return {{"variable", kTokenLibraryPathVariable},
            {"value", value != nullptr ? Json(value) : Json(nullptr)},
            {"folders", TokenLibraryFolders()},
            {"order", {"variable", "search", "registry"}}};
}

Json GostJson() {
    const std::string path = GetGostProviderPath();
    const std::string version = GetGostProviderVersion();
    const TLibraryCheck refusal = GetGostProviderRefusal();
    return {{"file_name", GetGostProviderFileName()},
            {"found", !path.empty()},
            {"path", path.empty() ? Json(nullptr) : Json(path)},
            {"usable", !version.empty()},
            {"error", path.empty() ? Json(GetGostProviderLoadError()) : Json(nullptr)},
            {"skipped", refusal.Skip == TLibrarySkip::None ? Json(nullptr)
                                                           : Json(LibrarySkipKey(refusal.Skip))},
            {"skipped_at", refusal.Skip == TLibrarySkip::None ? Json(nullptr) : Json(refusal.At)},
            {"version", version.empty() ? Json(nullptr) : Json(version)}};
}

Json VersionsJson() {
    const TKeyToolVersions versions = KeyToolVersions();
    const auto orNull = [](const std::string& Text) { return Text.empty() ? Json() : Json(Text); };
    return {{"brelo_keytool", versions.Program},
            {"ztcrypto", orNull(versions.Ztcrypto)},
            {"ztcrypto_path", orNull(versions.ZtcryptoPath)},
            {"openssl", versions.OpenSSL}};
}

// Why a library that is there gives no tokens; empty when it works. Loads tells whether the
// file loaded at all (a file that does not load is "found" in no place).
std::string LibraryFault(const Json& Library, bool& Loads) {
    Loads = false;
    for (const Json& attempt : Library["attempts"]) {
        if (!attempt["missing"].get<bool>() && !attempt["error"].is_null() &&
            !Library["found"].get<bool>())
            return attempt["error"].get<std::string>();
    }
    Loads = true;
    if (!Library["found"].get<bool>() || Library["usable"].get<bool>())
        return {};
    if (Library.contains("status"))
        return Library["status"].is_null() ? "" : Library["status"].get<std::string>();
    if (!Library["get_function_list"].get<bool>())
        return "нет C_GetFunctionList";
    if (Library["initialize_result"].is_null())
        return "C_GetFunctionList: " + Library["get_function_list_result"].get<std::string>();
    return "C_Initialize: " + Library["initialize_result"].get<std::string>();
}

// The most likely reason for an empty device page, in the order support staff would look: a
// token that is there but not taken, a library that fails, no library, no token.
Json VerdictJson(const Json& Report) {
    const std::size_t devices = Report["wizard_devices"].size();
    Json verdict = {{"devices", devices}, {"reason", nullptr}, {"library", nullptr},
                    {"slot", nullptr},    {"token", nullptr},  {"manufacturer", nullptr},
                    {"error", nullptr},   {"stage", nullptr}};
    if (devices > 0)
        return verdict;
    for (const Json& library : Report["libraries"]) {
        for (const Json& slot : library["slots"]) {
            if (!slot["token"].is_null() && !slot["listed"].get<bool>()) {
                verdict.update({{"reason", slot["reason"]},
                                {"library", library["file_name"]},
                                {"slot", slot["slot"]},
                                {"token", slot["token"]["label"]},
                                {"manufacturer", slot["token"]["manufacturer"]}});
                return verdict;
            }
        }
    }
    for (const Json& device : Report["native"]["devices"]) {
        verdict.update({{"reason", device["reason"]},
                        {"library", Report["native"]["file_name"]},
                        {"token", device["name"]}});
        return verdict;
    }
    Json candidates = Report["libraries"];
    candidates.insert(candidates.begin(), Report["native"]);
    for (const Json& library : candidates) {
        bool loads = false;
        const std::string fault = LibraryFault(library, loads);
        if (!fault.empty()) {
            verdict.update({{"reason", "library_fails"},
                            {"library", library["file_name"]},
                            {"error", fault},
                            {"stage", loads ? "start" : "load"}});
            return verdict;
        }
    }
    bool anyFound = false;
    for (const Json& library : Report["libraries"])
        anyFound = anyFound || library["found"].get<bool>();
    verdict["reason"] = anyFound ? "no_token" : "no_library";
    return verdict;
}

}  // namespace

Json CollectDoctorReport(const TDoctorRequest& Request) {
    // The libraries load before the list is made, so the list sees them as the wizard would.
    for (const TPKCSMaker& maker : PKCSMakers()) {
        PKCSLibraryOfKind(maker.Kind);
    }
    TWizardList wizard;
    Json report = {{"report", "brelo-keytool doctor"}, {"format", 1}};
    report["versions"] = VersionsJson();
    report["verdict"] = nullptr;  // first for the reader, decided last
    report["system"] = CollectSystemReport("/", std::time(nullptr), TDoctorUser::Current());
    const std::size_t measured =
        Request.Keys.empty() ? 0 : TransferBlockSize(Request.Keys, Request.Login);
    const std::size_t block = measured != 0 ? measured : UsualTransferBlockSize;
    report["transfer_block"] = {
        {"bytes", block},
        {"measured", measured != 0},
        {"keys", Request.Keys.empty() ? Json(nullptr) : Json(Request.Keys)}};
    report["search"] = SearchJson();
    report["native"] = NativeJson(wizard);
    Json libraries = Json::array();
    for (const TPKCSMaker& maker : PKCSMakers()) {
        libraries.push_back(LibraryJson(maker, wizard, block));
    }
    report["registry"] = RegistryJson(libraries);
    report["libraries"] = libraries;
    report["gost_provider"] = GostJson();
    report["openssl"] = {{"version", OpenSSL_version(OPENSSL_VERSION)}};
    Json lines = Json::array();
    for (int i = 0; i < wizard.List.Count(); ++i) {
        lines.push_back(LineOf(wizard.List.Items(i)));
    }
    report["wizard_devices"] = lines;
    report["verdict"] = VerdictJson(report);
    return report;
}

std::size_t TransferBlockSize(const std::string& Keys, const std::string& Login) {
    namespace fs = std::filesystem;
    std::string login = Login;
    if (login.empty()) {
        // The folder's one login: the name of its only key file.
        std::error_code ec;
        int keys = 0;
        for (fs::directory_iterator it(Keys, ec), end; !ec && it != end; it.increment(ec)) {
            if (UpperCase(it->path().extension().string()) == ".KEY") {
                login = it->path().stem().string();
                ++keys;
            }
        }
        if (keys != 1)
            return 0;
    }
    std::size_t block = 32;  // sixteen two-byte lengths
    for (const std::string& name :
         {std::string("CA.CER"), std::string("TRANSPORT.CER"), login + ".CER", login + ".KEY",
          login + ".CER2", login + ".KEY2"}) {
        const std::string path = FindFileNoCase(Keys, name);
        std::error_code ec;
        const std::uintmax_t size = path.empty() ? 0 : fs::file_size(path, ec);
        if ((path.empty() || ec) && name.back() != '2')
            return 0;  // not a key folder of this login
        block += ec ? 0 : static_cast<std::size_t>(size);
    }
    return block;
}

namespace {

// Escaped as the text report shows it, where a text needs it: a text already escaped (one
// that a token gave) changes no further.
void EscapeTexts(Json& Value) {
    if (Value.is_string()) {
        const std::string& text = Value.get_ref<const std::string&>();
        const std::string escaped = EscapeControls(text);
        const auto backslashes =
            static_cast<std::size_t>(std::count(text.begin(), text.end(), '\\'));
        if (escaped.size() != text.size() + backslashes)
            Value = escaped;
    } else if (Value.is_structured()) {
        for (Json& item : Value) EscapeTexts(item);
    }
}

}  // namespace

std::string DoctorReportJson(const Json& Report) {
    Json safe = Report;
    EscapeTexts(safe);
    return safe.dump(2, ' ', false, Json::error_handler_t::strict) + "\n";
}

int RunKeyToolDoctor(const std::vector<std::string>& Args, TKeyToolIo& Io) {
    TDoctorRequest request;
    for (std::size_t i = 0; i < Args.size(); ++i) {
        if (Args[i] == "--json") {
            request.Json = true;
        } else if ((Args[i] == "--keys" || Args[i] == "--login") && i + 1 < Args.size()) {
            (Args[i] == "--keys" ? request.Keys : request.Login) = Args[i + 1];
            ++i;
        } else {
            Io.Err << "brelo-keytool: doctor принимает только --json, --keys и --login\n";
            return 2;
        }
    }
    const Json report = CollectDoctorReport(request);
    Io.Out << (request.Json ? DoctorReportJson(report) : DoctorReportText(report));
    return 0;
}

}  // namespace brelo
