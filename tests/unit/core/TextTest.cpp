// Names compared without regard to letter case: key folders and key disks are matched this
// way, with logins in any script and file names that need not be UTF-8.
#include <gtest/gtest.h>

#include "core/Text.h"

namespace brelo {
namespace {

struct SameNameCase {
    const char* A;
    const char* B;
    bool Same;
};

TEST(Utf8Text, NamesMeetWithoutRegardToCaseInEveryScript) {
    const SameNameCase cases[] = {
        {"ivanov.key", "IVANOV.KEY", true},
        {"иванов.key", "ИВАНОВ.KEY", true},
        {"ёлкин.cer", "ЁЛКИН.CER", true},
        {"σοφία", "ΣΟΦΊΑ", true},
        {"иванов", "иваноv", false},
        // A stray byte is itself: it never meets the character of the same number (Ã).
        {"a\xC3", "a\xC3\x83", false},
        {"a\xC3", "A\xC3", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf8SameText(c.A, c.B), c.Same) << c.A << " / " << c.B;
        EXPECT_EQ(Utf8CaseFoldChars(c.A) == Utf8CaseFoldChars(c.B), c.Same) << c.A << " / " << c.B;
    }
}

TEST(Utf8Text, FoldedCharactersAreOnePerLetter) {
    // A "?" of a mask stands for one letter, however many bytes it takes.
    EXPECT_EQ(Utf8CaseFoldChars("Ёж").size(), 2u);
    EXPECT_EQ(Utf8CaseFoldChars("Ёж"), Utf8CaseFoldChars("ёЖ"));
    EXPECT_EQ(Utf8CaseFoldChars("\xFF").size(), 1u);
}

TEST(EscapeControls, OnlyWhatCanSteerATerminalOrIsNotUtf8IsEscaped) {
    const struct {
        std::string In, Out;
    } cases[] = {
        {"BRELO-01 [0A]", "BRELO-01 [0A]"},
        {"Токен Иванова №1", "Токен Иванова №1"},
        {"<h1>OK!</h1>", "<h1>OK!</h1>"},
        {"a\x1b]0;title\x07"
         "b",
         "a\\x1B]0;title\\x07b"},
        {"line\nnext\r\t", "line\\x0Anext\\x0D\\x09"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"del\x7f", "del\\x7F"},
        {"back\\slash", "back\\\\slash"},
        // C1 controls (CSI), bidi overrides and line separators are well-formed UTF-8.
        {"\xC2\x9B"
         "2J",
         "\\u009B2J"},
        {"abc\xE2\x80\xAE"
         "cba",
         "abc\\u202Ecba"},
        {"a\xE2\x80\xA8"
         "b",
         "a\\u2028b"},
        // Not UTF-8: a stray byte, a cut sequence, an overlong form, a surrogate, beyond U+10FFFF.
        {"\xFF", "\\xFF"},
        {"\xD0", "\\xD0"},
        {"\xC0\xAF", "\\xC0\\xAF"},
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"\xF0\x9F\x94\x91", "\xF0\x9F\x94\x91"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EscapeControls(c.In), c.Out) << c.In;
    }
}

}  // namespace
}  // namespace brelo

// Derived PINs are trimmed through a view, so no plain copy of them is made on the way.
TEST(TextTrim, TrimmedViewLiesInsideTheTextItWasGiven) {
    const struct {
        std::string text, trimmed;
    } cases[] = {
        {"  1234ABCD \t", "1234ABCD"}, {"1234", "1234"}, {" a b ", "a b"}, {"   ", ""}, {"", ""},
    };
    for (const auto& c : cases) {
        const std::string_view view = brelo::TrimmedView(c.text);
        EXPECT_EQ(view, c.trimmed) << '"' << c.text << '"';
        EXPECT_EQ(brelo::Trim(c.text), c.trimmed);
        if (!view.empty()) {
            EXPECT_GE(view.data(), c.text.data());
            EXPECT_LE(view.data() + view.size(), c.text.data() + c.text.size());
        }
    }
}
