#pragma once
// The bank's support desk as the bank configures it for the machine: a small text file under
// /etc that the bank installs with its own phone number and e-mail address. Every sentence
// that sends the customer to support names them; without the file it names the desk alone.

#include <string>

namespace brelo {

/// Where the bank installs the file; the variable BRELO_SUPPORT_FILE names another one.
inline constexpr const char* SupportContactFile = "/etc/brelo-keytransfer/support.conf";

/// What the file says; a value it does not give is empty.
struct TSupportContact {
    std::string Phone;
    std::string Email;
    bool operator==(const TSupportContact&) const = default;
};

/// Reads Path: lines "phone = …" and "email = …" (blanks around the value are dropped; "#"
/// starts a comment line; other keys are ignored). A file that is missing or unreadable gives
/// an empty contact.
TSupportContact ReadSupportContact(const std::string& Path);

/// The machine's contact: the file BRELO_SUPPORT_FILE names, else SupportContactFile. Read
/// at each call: the bank may install the file while the program runs.
TSupportContact SupportContact();

/// "позвоните в службу поддержки банка" followed by what Contact gives: " по телефону …",
/// " или напишите на …".
std::string CallSupportText(const TSupportContact& Contact);

}  // namespace brelo
