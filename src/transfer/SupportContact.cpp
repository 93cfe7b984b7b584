#include "transfer/SupportContact.h"

#include <cstdlib>
#include <fstream>

#include "core/Text.h"

namespace brelo {

namespace {

// A value is shown to the customer as it stands: control characters would break the line.
std::string Printable(std::string Value) {
    std::erase_if(Value, [](unsigned char c) { return c < 0x20 || c == 0x7F; });
    return Trim(Value);
}

}  // namespace

TSupportContact ReadSupportContact(const std::string& Path) {
    TSupportContact contact;
    std::ifstream in(Path);
    std::string line;
    // A few short lines are all the file holds; a huge file is not read to its end.
    for (int count = 0; count < 200 && std::getline(in, line); ++count) {
        const std::string text = Trim(line);
        const std::size_t equals = text.find('=');
        if (text.empty() || text[0] == '#' || equals == std::string::npos)
            continue;
        const std::string key = LowerCase(Trim(text.substr(0, equals)));
        const std::string value = Printable(text.substr(equals + 1).substr(0, 200));
        if (key == "phone")
            contact.Phone = value;
        else if (key == "email")
            contact.Email = value;
    }
    return contact;
}

TSupportContact SupportContact() {
    const char* path = std::getenv("BRELO_SUPPORT_FILE");
    return ReadSupportContact(path != nullptr && *path != '\0' ? path : SupportContactFile);
}

std::string CallSupportText(const TSupportContact& Contact) {
    std::string text = "позвоните в службу поддержки банка";
    if (!Contact.Phone.empty())
        text += " по телефону " + Contact.Phone;
    if (!Contact.Email.empty())
        text += " или напишите на " + Contact.Email;
    return text;
}

}  // namespace brelo
