/*
 * Runs shell commands and builds on-disk fixtures for the OpenSSL tests. Shell reads a command's
 * standard output through popen. MustShell turns a nonzero exit into an exception. Quote
 * single-quotes each argument so paths, logins and passwords reach the script as one word.
 * TTempDir owns a unique folder made by mkdtemp and removes it when destroyed. TKeyFolder runs
 * make_key_folder.sh either into its own TTempDir or into a lasting path guarded by a lock file,
 * and SharedKeyFolder keeps one lasting folder per process.
 */
#include "OpenSSLTestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/Encoding.h"

namespace brelo::test {

std::string Shell(const std::string& command, int* status) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("cannot run: " + command);
    }
    std::string out;
    char buffer[4096];
    std::size_t n = 0;
    // fread returns 0 at end of output or on error, so output of any length is kept; standard
    // error is only captured when the command redirects it.
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, n);
    }
    const int rc = pclose(pipe);
    // A process ended by a signal has no exit code and reports -1, which MustShell treats as a
    // failure.
    if (status != nullptr) {
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    return out;
}

std::string MustShell(const std::string& command) {
    int status = 0;
    std::string out = Shell(command, &status);
    if (status != 0) {
        throw std::runtime_error("command failed (" + std::to_string(status) + "): " + command +
                                 "\n" + out);
    }
    return out;
}

std::string Quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // Each quote becomes '\'' (close the quoted run, an escaped quote, reopen), so it's turns
        // into 'it'\''s'.
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

TTempDir::TTempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the writable buffer from data()
    // is passed.
    std::string pattern = (std::filesystem::temp_directory_path() / "brelo-ossl-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    FPath = pattern;
}

TTempDir::~TTempDir() {
    // Removal errors are swallowed through the error_code overload so the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
}

namespace {
void MakeKeyFolder(const std::filesystem::path& dir, const std::string& login,
                   const std::string& password, int bits) {
    // 2>&1 folds the script's diagnostics into the output that MustShell puts in its exception
    // message.
    MustShell("DAYS=3650 BITS=" + std::to_string(bits) + " " +
              Quote(BRELO_SOURCE_DIR "/tests/support/make_key_folder.sh") + " " +
              Quote(dir.string()) + " " + Quote(login) + " " + Quote(password) + " 2>&1");
}
}  // namespace

TKeyFolder::TKeyFolder(const std::string& login, const std::string& password, int bits)
    : Login(login), Password(password), FTemp(std::make_unique<TTempDir>()), FPath(FTemp->Path()) {
    MakeKeyFolder(FPath, login, password, bits);
}

TKeyFolder::TKeyFolder(const std::filesystem::path& path, const std::string& login,
                       const std::string& password)
    : Login(login), Password(password), FPath(path) {
    std::filesystem::create_directories(path.parent_path());
    // The lock file sits beside the folder rather than inside it, because the folder itself is
    // removed and replaced.
    const std::string lock = path.string() + ".lock";
    const int fd = open(lock.c_str(), O_CREAT | O_RDWR, 0600);
    // LOCK_EX blocks until any other process holding the lock releases it, so only one process
    // builds the folder at a time.
    if (fd < 0 || flock(fd, LOCK_EX) != 0) {
        throw std::runtime_error("cannot lock " + lock);
    }
    try {
        // The login's .KEY file marks a finished folder, and it is only checked while the lock is
        // held.
        if (!std::filesystem::exists(path / (login + ".KEY"))) {
            // The script writes into a sibling .new folder that is renamed into place, so a run
            // that dies halfway leaves no .KEY under path, and the next attempt wipes the leftover
            // .new.
            const std::filesystem::path work = path.string() + ".new";
            std::filesystem::remove_all(work);
            MakeKeyFolder(work, login, password, 1024);
            std::filesystem::remove_all(path);
            std::filesystem::rename(work, path);
        }
    } catch (...) {
        // Closing the descriptor releases the flock before the error propagates, so waiting
        // processes are not stuck.
        close(fd);
        throw;
    }
    close(fd);
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteText(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

SecureString Cp1251(const std::string& utf8) {
    return SecureString(Utf8ToCp1251(utf8));
}

}  // namespace brelo::test

namespace brelo::test {
const TKeyFolder& SharedKeyFolder() {
    // A function-local static is built on the first call within a process, while the constructor's
    // lock handles other processes; this constructor always uses 1024-bit keys.
    static const TKeyFolder folder(std::filesystem::path(BRELO_TEST_CACHE_DIR) / "keyfolder",
                                   "USER01", "Пароль Ёжика 1");
    return folder;
}
}  // namespace brelo::test
