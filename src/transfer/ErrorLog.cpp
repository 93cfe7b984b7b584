#include "transfer/ErrorLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace brelo {

namespace {

std::mutex LogLock;
std::string LogProgram;  // empty: off

// $XDG_STATE_HOME when it is an absolute path (the XDG base-directory rules ignore a relative one),
// else $HOME/.local/state.
std::string StateHome() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/')
        return state;
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/')
        return {};
    return std::string(home) + "/.local/state";
}

// Each missing folder of Path made private to the user; true when Path is a folder now.
bool MakeFolders(const std::string& Path) {
    for (std::size_t slash = Path.find('/', 1);; slash = Path.find('/', slash + 1)) {
        const std::string part = Path.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            break;
    }
    struct stat st {};
    return ::stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Folder() {
    const std::string home = StateHome();
    return LogProgram.empty() || home.empty() ? std::string() : home + "/" + LogProgram;
}

std::string OneLine(std::string_view Text) {
    std::string line(Text);
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    return line;
}

std::string Now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
    return text;
}

// The journal starts afresh past its limit, keeping the file before as ".1".
void Rotate(const std::string& Path) {
    struct stat st {};
    if (::lstat(Path.c_str(), &st) == 0 && st.st_size > ErrorLogLimit)
        ::rename(Path.c_str(), (Path + ".1").c_str());
}

}  // namespace

void EnableErrorLog(std::string Program) {
    std::lock_guard<std::mutex> guard(LogLock);
    LogProgram = std::move(Program);
}

std::string ErrorLogPath() {
    std::lock_guard<std::mutex> guard(LogLock);
    const std::string folder = Folder();
    return folder.empty() ? folder : folder + "/errors.log";
}

bool LogError(std::string_view Step, std::string_view Detail) {
    std::lock_guard<std::mutex> guard(LogLock);
    const std::string folder = Folder();
    if (folder.empty() || !MakeFolders(folder))
        return false;
    const std::string path = folder + "/errors.log";
    Rotate(path);
    // Never through a link someone planted: the journal is the user's own file.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const std::string line = Now() + " " + LogProgram + "[" + std::to_string(::getpid()) + "] " +
                             OneLine(Step) + ": " + OneLine(Detail) + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    return ::close(fd) == 0 && written;
}

}  // namespace brelo
