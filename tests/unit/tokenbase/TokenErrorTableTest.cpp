// The one table of token failures: each code's sentence exactly as the customer reads it, and
// no code name ever in its place.
#include "token/nkiTokenErrors.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

using namespace brelo;

namespace {

// Name TAB sentence, one entry a line; sentences keep trailing spaces.
std::vector<std::pair<std::string, std::string>> ReadSentences() {
    std::vector<std::pair<std::string, std::string>> table;
    std::ifstream in(TOKENBASE_DATA_DIR "/token_errors.tsv", std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        table.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    return table;
}

const TTokenErrorRow* RowNamed(const std::string& Name) {
    for (const TTokenErrorRow& row : TokenErrorRows()) {
        if (row.Name == Name) {
            return &row;
        }
    }
    return nullptr;
}

TEST(TokenErrorSentence, EveryNamedCodeGivesItsSentenceExactly) {
    const auto table = ReadSentences();
    ASSERT_EQ(table.size(), 90u) << "data file missing or damaged";
    for (const auto& [name, sentence] : table) {
        SCOPED_TRACE(name);
        const TTokenErrorRow* row = RowNamed(name);
        ASSERT_NE(row, nullptr);
        const std::string expected = name == "CKR_PIN_INCORRECT" ? sentence + "USER01" : sentence;
        EXPECT_EQ(TokenErrorSentence(row->Code, "USER01"), expected);
    }
}

TEST(TokenErrorSentence, PinRefusalNamesTheLoginAfterASpace) {
    EXPECT_EQ(TokenErrorSentence(kCodePinIncorrect, "USER01"),
              "Ошибка аутентификации пользователя. Возможно, данный токен не был привязан к "
              "пользователю USER01");
    EXPECT_EQ(TokenErrorSentence(0x1), TokenErrorSentence(0x50));  // CANCEL, FUNCTION_CANCELED
    EXPECT_EQ(TokenErrorSentence(0x0), "Успешно");
    EXPECT_EQ(TokenErrorSentence(0x1c3),
              "Введён слишком лёгкий PIN-код. Необходим более сложный "
              "PIN-код для обеспечения безопасности");
}

// A code without a sentence is told by its value, never by a name.
TEST(TokenErrorSentence, CodesWithoutASentenceGiveTheValue) {
    const std::pair<TTokenCode, const char*> cases[] = {
        {0x80000000UL, "0x80000000"},
        {0x80000001UL, "0x80000001"},
        {0x1FFUL, "0x1FF"},
        {0x1000000A0UL, "0x1000000A0"},
    };
    for (const auto& [code, hex] : cases) {
        SCOPED_TRACE(hex);
        EXPECT_EQ(TokenErrorSentence(code, "USER01"),
                  std::string("USB-токен сообщил об ошибке с кодом ") + hex +
                      ". Повторите попытку; если ошибка повторится, обратитесь в банк");
    }
}

TEST(TokenErrorSentence, NoSentenceIsACodeName) {
    for (const TTokenErrorRow& row : TokenErrorRows()) {
        SCOPED_TRACE(std::string(row.Name));
        EXPECT_EQ(TokenErrorSentence(row.Code).find("CKR_"), std::string::npos);
        EXPECT_EQ(TokenErrorSentence(row.Code).find("nkiFail"), std::string::npos);
    }
}

// The exceptions carry the code at full width and the sentence as their message.
TEST(ExceptionNki, CarriesTheCodeAndItsSentence) {
    const ExceptionNki wide(0x1000000A0UL);
    EXPECT_EQ(wide.Code, 0x1000000A0UL);
    EXPECT_EQ(wide.Message(), TokenErrorSentence(0x1000000A0UL));
    const ExceptionNkiBadPin pin(3);
    EXPECT_EQ(pin.Code, kCodePinIncorrect);
    EXPECT_EQ(pin.TriesLeft, 3);
    EXPECT_EQ(pin.Message(), TokenErrorSentence(kCodePinIncorrect));
    EXPECT_EQ(ExceptionNki(kNkiReadBackDiffers).Message(),
              "При проверке записанного блока ключей на USB-токене оказались другие данные. "
              "PIN-код токена не изменён. Повторите перенос ключей; если ошибка повторится, "
              "возьмите другой USB-токен.");
}

}  // namespace
