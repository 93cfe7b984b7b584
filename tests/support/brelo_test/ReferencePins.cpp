#include "brelo_test/ReferencePins.h"

#include <stdexcept>
#include <utility>

namespace brelo::test {

std::string ReferencePin(std::string_view Text) {
    static const std::pair<std::string_view, std::string_view> kPins[] = {
        {"USER01", "4F9c2A8e"},   {"IVANOV", "5C0a4E9b"},   {"ПЕТРОВ", "4B9c5F6d"},
        {"secret-1", "7C2b0A4e"}, {"Пароль-2", "5A6d4F9b"}, {"p@ss w0rd", "8A3e0D5b"},
        {"A", "8D2f1A4b"},        {"Ёжик-2026", "7A9d0E2c"}, {"", ""}};
    for (const auto& [text, pin] : kPins) {
        if (text == Text) {
            return std::string(pin);
        }
    }
    throw std::logic_error("no reference PIN for \"" + std::string(Text) + "\"");
}

}  // namespace brelo::test
