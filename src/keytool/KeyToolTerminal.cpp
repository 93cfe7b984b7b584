#include <ostream>
#include <string>
#include <utility>

#include "keytool/KeyToolCommands.h"

namespace brelo {

namespace {

// The wizard's words for its window, and the command line's for the same advice. A wizard
// sentence that changes shows in the tests of these sentences.
const std::pair<const char*, const char*> WindowWords[] = {
    {"Проверьте путь к ключам или выберите папку кнопкой «…»", "Проверьте путь к ключам в --keys"},
    {"Вставьте USB-токен снова и нажмите «Далее >» ещё раз.",
     "Вставьте USB-токен снова и повторите команду."},
    {"Нажмите «< Назад», проверьте ключи ещё раз и повторите перенос ключей на USB-токен",
     "Проверьте ключи и повторите команду."},
    {"Выберите USB-токен в списке ещё раз.",
     "Проверьте USB-токены командой brelo-keytool devices и повторите команду."},
};

}  // namespace

std::string TerminalText(const std::string& WizardText) {
    std::string text = WizardText;
    for (const auto& [window, terminal] : WindowWords) {
        const std::size_t at = text.find(window);
        if (at != std::string::npos)
            text.replace(at, std::char_traits<char>::length(window), terminal);
    }
    return text;
}

void TStepLines::Step(TWizardStep Step) {
    // A step without a text (the replace question) is no line of its own.
    const std::string text = TKeyTransferController::StepText(Step);
    if (!text.empty())
        Say(text);
}

void TStepLines::Say(const std::string& Line) {
    if (FOn)
        FIo.Err << Line << std::endl;
}

void TStepLines::Note(const std::string& Line) {
    if (!FQuiet)
        FIo.Err << Line << std::endl;
}

}  // namespace brelo
