#include "token/nkiTokenCodes.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "core/Crypto.h"
#include "core/Encoding.h"
#include "core/Exceptions.h"
#include "token/nkiTokenErrors.h"

namespace brelo {

namespace {

// The core converters return plain strings; these hold secrets until wiped here.
struct WipedString {
    std::string s;
    explicit WipedString(std::string value) : s(std::move(value)) {}
    WipedString(const WipedString&) = delete;
    WipedString& operator=(const WipedString&) = delete;
    ~WipedString() { WipeString(s); }
};

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
bool IsLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
char Lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}
char Upper(char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// Distinct characters of one class from S, never its last character; letters are distinct
// without regard to case.
SecureString Collect(std::string_view s, int count, bool (*inClass)(char)) {
    SecureString list;
    for (std::size_t i = 0; i + 1 < s.size() && static_cast<int>(list.size()) < count; ++i) {
        const char c = s[i];
        const bool seen = std::any_of(list.begin(), list.end(),
                                      [&](char taken) { return Lower(taken) == Lower(c); });
        if (inClass(c) && !seen) {
            list += c;
        }
    }
    return list;
}

}  // namespace

std::string TnkiTokenCodes::ReturnCodeName(unsigned long Code) {
    const TTokenErrorRow* row = FindTokenError(Code);
    return row != nullptr && row->Named ? std::string(row->Name) : "nkiFail";
}

SecureString TnkiTokenCodes::Md5Hex(std::string_view Text) {
    WipedString ansi{Utf8ToCp1251(Text)};  // refuses what Windows-1251 cannot hold
    WipedString wide{Utf8ToUtf16LE(Text)};
    WipedString digest{Md5(wide.s)};
    WipedString hex{HexLower(digest.s)};
    return SecureString(hex.s.data(), hex.s.size());
}

SecureString TnkiTokenCodes::PolicyCode(std::string_view Code, int NeededLength, bool AddAlphabet) {
    Assert(NeededLength >= 4, "neededLength is too short");
    Assert(static_cast<std::size_t>(NeededLength) <= Code.size(), "Given code is too short");
    SecureString s(Code.data(), Code.size());
    if (AddAlphabet) {
        s.append(CodeAlphabet.data(), CodeAlphabet.size());
    }
    const int half = NeededLength / 2;
    int digits = half;
    int letters = AddAlphabet ? std::min(half, 6) : half;
    while (letters + digits < NeededLength) {
        (AddAlphabet ? digits : letters) += 1;
    }
    const SecureString digitList = Collect(s, digits, IsDigit);
    SecureString letterList = Collect(s, letters, IsLetter);
    Assert(static_cast<int>(digitList.size()) == digits &&
               static_cast<int>(letterList.size()) == letters,
           "Given code does not meet the password policy");
    for (std::size_t i = 0; i < letterList.size(); ++i) {
        letterList[i] = i % 2 == 0 ? Upper(letterList[i]) : Lower(letterList[i]);
    }
    const bool lettersFirst = letterList.size() < digitList.size();
    const SecureString& first = lettersFirst ? letterList : digitList;
    const SecureString& second = lettersFirst ? digitList : letterList;
    SecureString result;
    for (std::size_t i = 0; i < first.size(); ++i) {
        result += first[i];
        result += second[i];
    }
    result.append(second, first.size());
    return result;
}

SecureString TnkiTokenCodes::DerivePinCode(std::string_view Text) {
    if (Text.empty()) {
        return {};
    }
    return PolicyCode(Md5Hex(Text), 8, true);
}

SecureString TnkiTokenCodes::DerivePukCode(std::string_view Text) {
    if (Text.empty()) {
        return {};
    }
    SecureString hex = Md5Hex(Text);
    std::reverse(hex.begin(), hex.end());
    return PolicyCode(hex, 8, true);
}

SecureString TnkiTokenCodes::DeriveCode(std::string_view Text, bool UserPin) {
    return UserPin ? DerivePinCode(Text) : DerivePukCode(Text);
}

}  // namespace brelo
