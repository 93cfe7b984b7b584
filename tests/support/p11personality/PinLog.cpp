// Line format: the function's name, then its fields separated by single blanks; bytes are
// written in upper-case hexadecimal, exactly as many as the caller passed:
//   C_InitToken PIN LABEL(32 bytes)   C_InitPIN PIN   C_Login USER PIN   C_SetPIN OLD NEW
// USER is SO, USER or the number. The line is appended with one write.
#include "PinLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace brelo::p11personality {
namespace {

std::string Hex(const unsigned char* bytes, CK_ULONG length) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (CK_ULONG i = 0; bytes != nullptr && i < length; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0xF];
    }
    return text.empty() ? "-" : text;
}

void Append(const std::string& line) {
    const char* path = std::getenv("BRELO_P11_PIN_LOG");
    if (path == nullptr || *path == '\0')
        return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t written = write(fd, text.data(), text.size());
    close(fd);
}

}  // namespace

void LogInitToken(CK_UTF8CHAR_PTR pin, CK_ULONG pinLength, CK_UTF8CHAR_PTR label) {
    Append("C_InitToken " + Hex(pin, pinLength) + " " + Hex(label, label != nullptr ? 32 : 0));
}

void LogInitPin(CK_UTF8CHAR_PTR pin, CK_ULONG pinLength) {
    Append("C_InitPIN " + Hex(pin, pinLength));
}

void LogLogin(CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pinLength) {
    const std::string who = user == CKU_SO     ? "SO"
                            : user == CKU_USER ? "USER"
                                               : std::to_string(user);
    Append("C_Login " + who + " " + Hex(pin, pinLength));
}

void LogSetPin(CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength, CK_UTF8CHAR_PTR newPin,
               CK_ULONG newLength) {
    Append("C_SetPIN " + Hex(oldPin, oldLength) + " " + Hex(newPin, newLength));
}

}  // namespace brelo::p11personality
