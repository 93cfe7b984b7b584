#include "transfer/KeyFolder.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>

#include <cerrno>
#include <filesystem>

#include "core/Crypto.h"
#include "core/Format.h"
#include "core/Streams.h"
#include "core/Text.h"
#include "cryptoman/KeyFiles.h"

namespace brelo {

namespace {

namespace fs = std::filesystem;

const char* const MissingCertText = "Отсутствует сертификат — ";
const char* const MissingKeyText = "Отсутствует секретный ключ — ";
const char* const NoFolderText = "Укажите папку с ключами";
const char* const FolderMissingText =
    "Папка с ключами не найдена: %s. Проверьте путь к ключам или выберите папку кнопкой «…»";
const char* const FolderUnreadableText =
    "Папка с ключами недоступна для чтения: %s. Выберите другую папку или попросите "
    "администратора компьютера открыть к ней доступ";
const char* const NotAFolderText =
    "%s — это файл, а не папка. Укажите папку, в которой лежат файлы ключей";
const char* const NoLoginFilesText =
    "В папке %s нет ключей пользователя %s. Проверьте логин и путь к ключам";
const char* const UnreadableKeyFileText = "Не найден файл — ";
const char* const NoReadAccessText =
    "Нет доступа к файлу %s: программе не разрешено его читать. Попросите администратора "
    "компьютера открыть к нему доступ или скопируйте ключи в другую папку";

// False when the file is there but the system refuses to open it for reading.
bool MayRead(const std::string& Path) {
    const int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    return errno != EACCES && errno != EPERM;
}

// A key file is named a key, a certificate a certificate.
std::string MissingFileText(const std::string& Name) {
    const std::string ext = UpperCase(Name.substr(std::min(Name.rfind('.'), Name.size())));
    return (ext == ".KEY" || ext == ".KEY2" ? MissingKeyText : MissingCertText) + Name;
}

// Any key file of any login: a folder that holds some is likely the right one for a wrong login.
bool HoldsKeyFiles(const fs::path& Folder) {
    std::error_code ec;
    for (fs::directory_iterator it(Folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string ext = UpperCase(it->path().extension().string());
        if (ext == ".KEY" || ext == ".KEY2")
            return true;
    }
    return false;
}

}  // namespace

bool KeyFileIn(const std::string& Folder, const std::string& Name, bool RaiseIfMissing) {
    // Key disks were made on a file system that ignores letter case.
    if (!FindFileNoCase(Folder, Name).empty())
        return true;
    if (RaiseIfMissing)
        throw EPageOneInput(MissingFileText(Name), TInputField::Folder);
    return false;
}

void CheckKeyFolder(const std::string& Folder, const std::string& Login) {
    if (TrimmedView(Folder).empty())
        throw EPageOneInput(NoFolderText, TInputField::Folder);
    const fs::path path(Folder);
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        throw EPageOneInput(Format(FolderUnreadableText, {Folder}), TInputField::Folder);
    if (!fs::exists(status))
        throw EPageOneInput(Format(FolderMissingText, {Folder}), TInputField::Folder);
    if (!fs::is_directory(status))
        throw EPageOneInput(Format(NotAFolderText, {Folder}), TInputField::Folder);
    fs::directory_iterator probe(path, ec);
    if (ec)
        throw EPageOneInput(Format(FolderUnreadableText, {Folder}), TInputField::Folder);
    for (const char* ext : {".cer", ".key", ".cer2", ".key2"})
        if (KeyFileIn(Folder, Login + ext, false))
            return;
    throw EPageOneInput(Format(NoLoginFilesText, {Folder, Login}),
                        HoldsKeyFiles(path) ? TInputField::Login : TInputField::Folder);
}

ByteString ReadKeySetFileIn(const std::string& Folder, const std::string& Name) {
    const std::string path = FindFileNoCase(Folder, Name);
    if (path.empty())
        throw Exception(UnreadableKeyFileText + Name);
    try {
        return ReadFileBytes(path);
    } catch (const EStreamError&) {
        if (!MayRead(path))
            throw Exception(Format(NoReadAccessText, {Name}));
        throw Exception(UnreadableKeyFileText + Name);
    }
}

std::vector<std::string> KeySetNames(const std::string& Login, bool Gost) {
    std::vector<std::string> names = {"CA.CER", "TRANSPORT.CER", Login + ".CER", Login + ".KEY"};
    if (Gost) {
        names.push_back(Login + ".CER2");
        names.push_back(Login + ".KEY2");
    }
    return names;
}

// The write compares them so that the files written are the files proven, without keeping
// key files in memory between the pages.
std::vector<std::string> KeySetDigests(const std::string& Folder,
                                       const std::vector<std::string>& Names) {
    std::vector<std::string> digests;
    for (const std::string& name : Names) {
        try {
            ByteString bytes = ReadKeySetFileIn(Folder, name);
            digests.push_back(Sha256(bytes));
            WipeString(bytes);
        } catch (const Exception&) {
            digests.emplace_back();
        }
    }
    return digests;
}

}  // namespace brelo
