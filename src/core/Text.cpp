/*
 * Text helpers in two families: byte-level ones that treat only ASCII letters and bytes up to 32
 * specially, and UTF-8 ones that decode each character, map it and encode it again. DecodeUtf8 and
 * EncodeUtf8 feed MapUtf8 and Utf8CaseFoldChars. Their case mapping goes through one C.UTF-8
 * locale, created on first use and shared by every later call. EscapeControls uses its own
 * stricter decoder, which also refuses overlong forms, surrogates and values above U+10FFFF.
 */
#include "core/Text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

namespace brelo {

namespace {
bool IsBlank(char c) {
    // The byte is compared as unsigned, so 0x80 and above (UTF-8 lead and continuation bytes) are
    // never blank, while space, tab, CR, LF and the other C0 controls are.
    return static_cast<unsigned char>(c) <= ' ';
}
char Upper(char c) {
    // Only 'a' to 'z' move by 32 to 'A' to 'Z'; every other byte, UTF-8 bytes included, comes back
    // unchanged.
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}
char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}
// One UTF-8 character; a byte that does not start a valid sequence stands for itself (length 1,
// Valid false).
std::size_t DecodeUtf8(std::string_view text, std::size_t pos, char32_t& code, bool& valid) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    // The lead byte's high bits give the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and
    // 11110xxx is 4, while a continuation byte or 0xF8 and above gives 0.
    const std::size_t length = lead < 0x80         ? 1
                               : (lead >> 5) == 6  ? 2
                               : (lead >> 4) == 14 ? 3
                               : (lead >> 3) == 30 ? 4
                                                   : 0;
    valid = length == 1;
    code = lead;
    // A sequence cut short by the end of Text counts, like a bad lead, as one byte that stands for
    // itself.
    if (length <= 1 || pos + length > text.size()) {
        return 1;
    }
    // 0x7F >> length keeps the lead's payload bits. For 'Ж' (D0 96), length 2 keeps 0xD0 & 0x1F =
    // 0x10, and the loop then makes (0x10 << 6) | 0x16 = 0x416.
    char32_t value = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        // A byte inside the sequence that is not 10xxxxxx makes only the lead byte count, so
        // decoding resumes at the very next byte.
        if ((byte(pos + i) & 0xC0) != 0x80) {
            return 1;
        }
        value = (value << 6) | (byte(pos + i) & 0x3F);
    }
    valid = true;
    code = value;
    return length;
}

// Picks one to four bytes by the value's range, puts the top bits in the lead byte and six bits in
// each continuation byte.
void EncodeUtf8(char32_t code, std::string& out) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Letter case of every script, whatever locale the process runs in (C.UTF-8 is built into
// the C library).
locale_t Utf8Locale() {
    // Created once by the static initialiser and never freed. A failed newlocale leaves the zero
    // locale_t, which ToUpper and ToLower test for.
    static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return locale;
}

template <typename Map>
std::string MapUtf8(std::string_view text, Map map) {
    std::string out;
    out.reserve(text.size());
    // Advances by the decoder's length, so an invalid byte is copied alone and the next byte is
    // decoded afresh.
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t code = 0;
        bool valid = false;
        const std::size_t length = DecodeUtf8(text, pos, code, valid);
        if (valid) {
            EncodeUtf8(map(code), out);
        } else {
            out += text[pos];
        }
        pos += length;
    }
    return out;
}

// Without the C.UTF-8 locale only ASCII letters change.
char32_t ToUpper(char32_t code) {
    // A zero locale means C.UTF-8 could not be created; the ASCII fallback then keeps every letter
    // outside ASCII as it is.
    if (Utf8Locale() == locale_t{}) {
        return code < 0x80 ? static_cast<unsigned char>(Upper(static_cast<char>(code))) : code;
    }
    return static_cast<char32_t>(::towupper_l(static_cast<wint_t>(code), Utf8Locale()));
}

char32_t ToLower(char32_t code) {
    if (Utf8Locale() == locale_t{}) {
        return code < 0x80 ? static_cast<unsigned char>(Lower(static_cast<char>(code))) : code;
    }
    return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(code), Utf8Locale()));
}

}  // namespace

std::string Utf8UpperCase(std::string_view text) {
    return MapUtf8(text, ToUpper);
}

std::string Utf8CaseFold(std::string_view text) {
    // Lower case of the upper case, so that letters with two lower forms (final sigma) meet.
    return MapUtf8(text, [](char32_t code) { return ToLower(ToUpper(code)); });
}

std::u32string Utf8CaseFoldChars(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t code = 0;
        bool valid = false;
        const std::size_t length = DecodeUtf8(text, pos, code, valid);
        // An undecodable byte becomes 0x110000 plus its value (0xFF gives 0x1100FF). This lies
        // above every Unicode code point, so it never equals a folded letter.
        out.push_back(valid ? ToLower(ToUpper(code))
                            : 0x110000 + static_cast<unsigned char>(text[pos]));
        pos += length;
    }
    return out;
}

bool Utf8SameText(std::string_view a, std::string_view b) {
    // Equal bytes short-circuit both folds and their allocations.
    return a == b || Utf8CaseFold(a) == Utf8CaseFold(b);
}

std::string TrimLeft(std::string_view text) {
    auto first = std::find_if_not(text.begin(), text.end(), IsBlank);
    return std::string(first, text.end());
}

std::string TrimRight(std::string_view text) {
    // base() of the reverse iterator points one past the last non-blank byte; for an all-blank
    // text it is begin, giving an empty result.
    auto last = std::find_if_not(text.rbegin(), text.rend(), IsBlank).base();
    return std::string(text.begin(), last);
}

std::string Trim(std::string_view text) {
    return TrimLeft(TrimRight(text));
}

std::string_view TrimmedView(std::string_view text) {
    const auto first = std::find_if_not(text.begin(), text.end(), IsBlank);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), IsBlank).base();
    // first < last fails for empty or all-blank text, and returning an empty view then avoids
    // dereferencing first, which is end().
    return first < last ? std::string_view(&*first, static_cast<std::size_t>(last - first))
                        : std::string_view();
}

std::string UpperCase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), Upper);
    return out;
}

std::string LowerCase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), Lower);
    return out;
}

bool SameText(std::string_view a, std::string_view b) {
    // The size test comes first because three-iterator std::equal reads as many bytes of B as A
    // has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return Upper(x) == Upper(y); });
}

bool StartsText(std::string_view prefix, std::string_view text) {
    return text.size() >= prefix.size() && SameText(prefix, text.substr(0, prefix.size()));
}

namespace {

// The length of the well-formed UTF-8 character at Pos (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0.
std::size_t StrictUtf8Length(std::string_view text, std::size_t pos, char32_t& code) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    std::size_t length = 0;
    char32_t lowest = 0;
    // Leads C0 and C1, which could only give overlong two-byte forms, and F5 and above are refused
    // here; lowest catches the remaining overlong forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, lowest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, lowest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, lowest = 0x10000;
    }
    if (length == 0 || pos + length > text.size()) {
        return 0;
    }
    char32_t value = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (byte(pos + i) & 0x3F);
    }
    // E0 80 80 decodes to 0 and fails lowest 0x800; ED A0 80 decodes to 0xD800, a surrogate; F4 90
    // 80 80 exceeds 0x10FFFF.
    if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    code = value;
    return length;
}

// Characters that print nothing themselves but change how the rest is shown.
bool IsHiddenControl(char32_t code) {
    return (code >= 0x80 && code <= 0x9F) || code == 0x200E || code == 0x200F ||
           (code >= 0x2028 && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

void AppendHex(std::string& out, const char* prefix, unsigned value, int digits) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out += prefix;
    // The highest nibble comes first: for value 0x1B and digits 2 the shifts are 4 then 0, giving
    // "1B".
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out += kDigits[(value >> shift) & 0xF];
    }
}

}  // namespace

std::string EscapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const auto lead = static_cast<unsigned char>(text[pos]);
        char32_t code = lead;
        // ASCII bytes skip the strict decoder, and Code keeps the byte's own value for them.
        const std::size_t length = lead < 0x80 ? 1 : StrictUtf8Length(text, pos, code);
        if (length == 0) {
            // Only the bad byte is escaped. The bytes after it are examined again from the next
            // position, so a valid character that follows is kept.
            AppendHex(out, "\\x", lead, 2);  // not UTF-8
            ++pos;
            continue;
        }
        if (code == '\\') {
            out += "\\\\";
        } else if (code < 0x20 || code == 0x7F) {
            AppendHex(out, "\\x", static_cast<unsigned>(code), 2);
        } else if (IsHiddenControl(code)) {
            AppendHex(out, "\\u", static_cast<unsigned>(code), 4);
        } else {
            // The character's original bytes are copied; StrictUtf8Length accepted them only in
            // their one well-formed encoding.
            out.append(text.substr(pos, length));
        }
        pos += length;
    }
    return out;
}

}  // namespace brelo
