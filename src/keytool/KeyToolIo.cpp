#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <iostream>

#include "core/Text.h"
#include "keytool/KeyTool.h"

namespace brelo {

namespace {

termios SavedTerminal{};
volatile std::sig_atomic_t EchoOff = 0;

// Ctrl+C while the password is typed must not leave the terminal without echo.
extern "C" void RestoreEchoAndDie(int Signal) {
    if (EchoOff)
        ::tcsetattr(STDIN_FILENO, TCSANOW, &SavedTerminal);
    std::signal(Signal, SIG_DFL);
    std::raise(Signal);
}

class TNoEcho {
public:
    TNoEcho() {
        if (::tcgetattr(STDIN_FILENO, &SavedTerminal) != 0)
            return;
        termios quiet = SavedTerminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        std::signal(SIGINT, RestoreEchoAndDie);
        std::signal(SIGTERM, RestoreEchoAndDie);
        EchoOff = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    ~TNoEcho() {
        if (EchoOff)
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &SavedTerminal);
        EchoOff = 0;
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
    }
};

// One line of standard input, read byte by byte so that no copy outlives it unwiped.
SecureString ReadLine() {
    SecureString line;
    char c = 0;
    while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') line.push_back(c);
    c = 0;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

}  // namespace

SecureString ReadPasswordFromStdin(const std::string& Prompt) {
    if (!::isatty(STDIN_FILENO))
        return ReadLine();
    std::cerr << Prompt << std::flush;
    TNoEcho quiet;
    return ReadLine();
}

std::string UpperCaseLogin(const std::string& Login) {
    return Utf8UpperCase(Login);
}

}  // namespace brelo
