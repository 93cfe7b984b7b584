// brelo-keytool show: what a token holds, opened with the PINs the write would try.

#include <ostream>

#include "core/Exceptions.h"
#include "core/Text.h"
#include "keytool/KeyToolCommands.h"
#include "token/BreloUsbTokenUtils.h"
#include "token/nkiToken.h"
#include "token/nkiTokenErrors.h"
#include "transfer/FailureTexts.h"

namespace brelo {

namespace {

// The token refused the PIN: told by the class the token module raises, never by the text.
bool PinRefused(const std::exception_ptr& Failure, int& TriesLeft) {
    try {
        std::rethrow_exception(Failure);
    } catch (const ExceptionNkiBadPin& bad) {
        TriesLeft = bad.TriesLeft;
        return true;
    } catch (...) {
        return false;
    }
}

std::string TriesLeftText(int TriesLeft) {
    return TriesLeft >= 0 ? " Осталось попыток ввода PIN-кода: " + std::to_string(TriesLeft) + "."
                          : "";
}

// What a refusal of every PIN tried means: no keys of this password on the token, and with a
// login also not a token prepared for it. The password itself may well be right.
std::string RefusedText(const std::string& Login, int TriesLeft) {
    if (Login.empty())
        return "На USB-токене нет ключей, записанных с этим паролем: токен не принял PIN-код, "
               "полученный из пароля. USB-токен, подготовленный банком, открывается PIN-кодом "
               "из логина: повторите команду с --login ЛОГИН." +
               TriesLeftText(TriesLeft);
    return "USB-токен не принял ни PIN-код, полученный из логина " + Login +
           ", ни PIN-код, полученный из пароля: на нём нет ключей, записанных с этим паролем, и "
           "он подготовлен не для пользователя " +
           Login + "." + TriesLeftText(TriesLeft);
}

}  // namespace

int ShowCommand(const TKeyToolOptions& Options, TKeyCheck& Keys, TDeviceSource& Source,
                TKeyToolIo& Io) {
    std::vector<TDeviceEntry> entries;
    if (!ListEntries(Keys, Source, entries, Io.Err))
        return 1;
    const int device = ChooseDevice(entries, Options.Device, Io.Err);
    if (device < 0)
        return 1;
    const SecureString password = Io.ReadPassword(PasswordPrompt);
    if (TrimmedView(std::string_view(password.data(), password.size())).empty()) {
        Io.Err << NoPasswordText << '\n';
        return 1;
    }
    if (!ReadTokenDataProc) {
        Io.Err << "Модуль USB-токенов не подключён к программе\n";
        return 1;
    }
    // The write's order: a token the bank prepared opens with the login's PIN, one that holds
    // this customer's keys with the password's. Each login is behind the token module's guard
    // that never spends the last try.
    const std::string login = Options.Login.empty() ? "" : UpperCaseLogin(Options.Login);
    std::vector<SecureString> texts;
    if (!login.empty())
        texts.emplace_back(login);
    texts.push_back(password);
    TStepLines steps(Options, Io);
    steps.Say("Чтение USB-токена…");
    TBreloUsbTokenFileDataHolder holder;
    int triesLeft = -1;
    std::size_t opened = 0;
    for (; opened < texts.size(); ++opened) {
        try {
            holder = TBreloUsbTokenFileDataHolder();
            // The hooks find the token by the line the wizard would hand them.
            ReadTokenDataProc(TKeyTransferController::DeviceLine(entries[device]), texts[opened],
                              holder);
            break;
        } catch (...) {
            if (!PinRefused(std::current_exception(), triesLeft)) {
                Io.Err << TerminalText(FailureText(std::current_exception(), "", login)) << '\n';
                return 1;
            }
        }
    }
    if (opened == texts.size()) {
        Io.Err << RefusedText(login, triesLeft) << '\n';
        return 1;
    }
    if (!login.empty() && opened == 0)
        steps.Note("USB-токен открыт PIN-кодом, полученным из логина " + login +
                   ": ключи с паролем на него ещё не перенесены.");
    for (int i = TBreloUsbTokenFileDataHolder::LowIndex;
         i <= TBreloUsbTokenFileDataHolder::HighIndex; ++i) {
        for (const std::string& line : DescribeTokenEntry(i, holder.GetData(i)))
            Io.Out << line << '\n';
    }
    return 0;
}

}  // namespace brelo
