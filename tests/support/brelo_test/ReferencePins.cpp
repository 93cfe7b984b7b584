#include "brelo_test/ReferencePins.h"

#include <stdexcept>

namespace brelo::test {

namespace {

struct TVector {
    std::string_view Text, Pin, Puk, NativePin, NativePuk;
};

const TVector& Vector(std::string_view Text) {
    static const TVector kVectors[] = {
        {"USER01", "4F9c2A8e", "1D6e0A2c", "52521029", "a3e20d61"},
        {"IVANOV", "5C0a4E9b", "7C2a5B6e", "53485252", "765ba27c"},
        {"ПЕТРОВ", "4B9c5F6d", "6D0f8B9c", "52575354", "cb9fd806"},
        {"secret-1", "7C2b0A4e", "7F6e9B8a", "99985599", "f9896f77"},
        {"Пароль-2", "5A6d4F9b", "0D5e4B2a", "97539754", "13245ed0"},
        {"p@ss w0rd", "8A3e0D5b", "9D5c3F1b", "97101561", "1961359d"},
        {"A", "8D2f1A4b", "1A7e0D6b", "56504952", "bd7eee1a"},
        {"Ёжик-2026", "7A9d0E2c", "4A2b3F5c", "55559757", "f32cfba4"},
        {"", "", "", "", ""},
    };
    for (const TVector& vector : kVectors) {
        if (vector.Text == Text) {
            return vector;
        }
    }
    throw std::logic_error("no reference vector for \"" + std::string(Text) + "\"");
}

}  // namespace

std::string ReferencePin(std::string_view Text) {
    return std::string(Vector(Text).Pin);
}

std::string ReferencePuk(std::string_view Text) {
    return std::string(Vector(Text).Puk);
}

std::string ReferenceNativePin(std::string_view Text) {
    return std::string(Vector(Text).NativePin);
}

std::string ReferenceNativePuk(std::string_view Text) {
    return std::string(Vector(Text).NativePuk);
}

}  // namespace brelo::test
