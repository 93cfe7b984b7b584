#pragma once
// Small text helpers with the runtime's rules (ASCII case, spaces and control characters).

#include <string>
#include <string_view>

namespace brelo {

/// Removes leading and trailing spaces and control characters (bytes up to 32).
std::string Trim(std::string_view text);
/// Text without its leading and trailing blanks, as a view: trims a secret without a copy.
std::string_view TrimmedView(std::string_view text);
std::string TrimLeft(std::string_view text);
std::string TrimRight(std::string_view text);
/// ASCII-only case mapping; other bytes are left as they are.
std::string UpperCase(std::string_view text);
std::string LowerCase(std::string_view text);
/// Compares ASCII letters without regard to case.
bool SameText(std::string_view a, std::string_view b);
bool StartsText(std::string_view prefix, std::string_view text);

/// Upper case of a UTF-8 text in every script (Cyrillic included), whatever the process's
/// locale; bytes that are not UTF-8 are kept as they are.
std::string Utf8UpperCase(std::string_view text);
/// The UTF-8 text with every letter in one case, for comparing names without regard to case.
std::string Utf8CaseFold(std::string_view text);
/// The characters of Utf8CaseFold(Text), one per element, for matching character by character
/// (a "?" mask); a byte that is not UTF-8 stands for itself outside Unicode, so it meets only
/// the same byte.
std::u32string Utf8CaseFoldChars(std::string_view text);
/// True when the UTF-8 texts are equal without regard to letter case in any script.
bool Utf8SameText(std::string_view a, std::string_view b);

/// A text from outside (a token's label, serial number, maker or model) made safe to print:
/// control characters (C0, DEL, C1), the characters that reorder or separate lines (bidi
/// controls, U+2028, U+2029) and bytes that are not well-formed UTF-8 become "\x" with two
/// hexadecimal digits or "\u" with four, and a backslash is doubled, so what is printed can neither
/// steer a terminal nor pass for other text. Well-formed UTF-8 otherwise stays as it is (Cyrillic
/// names included).
std::string EscapeControls(std::string_view text);

}  // namespace brelo
