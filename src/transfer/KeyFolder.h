#pragma once
// The customer's key folder as page one checks it and page two reads it: the folder itself,
// the files of the login, and the key set in the order the key-writing hook takes it.

#include <string>
#include <vector>

#include "core/ByteString.h"
#include "core/Exceptions.h"

namespace brelo {

/// The page-one field a failure asks the customer to correct.
enum class TInputField { None, Login, Password, Folder };

/// A page-one failure that names the field the customer should correct.
class EPageOneInput : public Exception {
public:
    EPageOneInput(std::string Text, TInputField Field)
        : Exception(std::move(Text)), FField(Field) {}
    TInputField Field() const { return FField; }

private:
    TInputField FField;
};

/// True when Name is in Folder (letter case ignored); when it is not and RaiseIfMissing is set,
/// fails (EPageOneInput) with "Отсутствует сертификат — " + Name, or for a key file (.key,
/// .key2) "Отсутствует секретный ключ — " + Name.
bool KeyFileIn(const std::string& Folder, const std::string& Name, bool RaiseIfMissing);

/// The folder itself before its files: not given, missing, unreadable, not a folder, or without
/// any file of this login; each with its own sentence and the field to correct.
void CheckKeyFolder(const std::string& Folder, const std::string& Login);

/// The whole file Name of Folder. A file the system does not let the program read fails with a
/// sentence that says so; any other failure (missing, a folder in its place) "Не найден файл — "
/// + Name.
ByteString ReadKeySetFileIn(const std::string& Folder, const std::string& Name);

/// The key set in the order the key-writing hook takes it; the GOST pair only when proven.
std::vector<std::string> KeySetNames(const std::string& Login, bool Gost);

/// What the key set holds now, as SHA-256 digests; empty for a file that cannot be read.
std::vector<std::string> KeySetDigests(const std::string& Folder,
                                       const std::vector<std::string>& Names);

/// Key files hold private keys; their copies are wiped when the set goes.
struct TKeySet {
    ByteString Files[6];
    ~TKeySet() {
        for (auto& file : Files) WipeString(file);
    }
};

}  // namespace brelo
