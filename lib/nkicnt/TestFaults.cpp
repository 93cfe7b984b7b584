/*
 * Reads the fault-injection settings from the environment on every counted call and keeps one call
 * counter per process, with all access held under a single mutex. BeginCall rebuilds the settings
 * and restarts the count at zero whenever the raw environment values change. It then numbers the
 * call, logs it, and may end the process. Vanished and EndCall use the settings saved by the
 * latest BeginCall, so each call must go through BeginCall, Vanished and EndCall in that order.
 */
#include "TestFaults.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

namespace brelo::nkicnt {
namespace {

struct Settings {
    std::optional<uint64_t> vanishAt, dieBefore, dieAfter;
    std::string key;  // the raw values: the count restarts when they change
    const char* log = nullptr;
};

// Unset, empty, non-numeric, overflowing and trailing-text values all give no number, and so does
// 0, which means a value of 0 turns that fault off.
std::optional<uint64_t> Number(const char* text) {
    if (text == nullptr || *text == '\0')
        return std::nullopt;
    uint64_t value = 0;
    const char* end = text + std::strlen(text);
    const auto [next, ec] = std::from_chars(text, end, value);
    if (ec != std::errc() || next != end || value == 0)
        return std::nullopt;
    return value;
}

Settings Read() {
    Settings s;
    const char* names[] = {"NKICNT_TEST_VANISH_AT", "NKICNT_TEST_DIE_BEFORE",
                           "NKICNT_TEST_DIE_AFTER"};
    std::optional<uint64_t>* targets[] = {&s.vanishAt, &s.dieBefore, &s.dieAfter};
    for (int i = 0; i < 3; ++i) {
        const char* value = std::getenv(names[i]);
        *targets[i] = Number(value);
        // The key holds each raw value, or "-" when it is unset. For example, with only
        // VANISH_AT=5 and no log path the key is "5;-;-;-", and changing any value restarts the
        // count.
        s.key += value == nullptr ? "-" : value;
        s.key += ';';
    }
    s.log = std::getenv("NKICNT_TEST_CALL_LOG");
    s.key += s.log == nullptr ? "-" : s.log;
    return s;
}

std::mutex& Lock() {
    static std::mutex lock;
    return lock;
}

struct Counter {
    std::string key;
    uint64_t calls = 0;
    Settings settings;
};

Counter& State() {
    static Counter counter;
    return counter;
}

// One line "NUMBER NAME" per call, appended with one write so that it survives a death.
void Log(const char* path, uint64_t number, const char* name) {
    if (path == nullptr || *path == '\0')
        return;
    // The file is opened again for each call, and O_APPEND places every line at the current end
    // even when several processes share the log.
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const std::string line = std::to_string(number) + " " + name + "\n";
    [[maybe_unused]] const ssize_t written = write(fd, line.data(), line.size());
    close(fd);
}

}  // namespace

uint64_t BeginCall(const char* name) {
    std::lock_guard<std::mutex> guard(Lock());
    Counter& c = State();
    Settings now = Read();
    if (now.key != c.key) {
        c.key = now.key;
        c.calls = 0;
    }
    c.settings = now;
    // Numbering starts at 1 after a reset, so DIE_BEFORE=1 ends the process before the first
    // call's body runs.
    const uint64_t number = ++c.calls;
    Log(now.log, number, name);
    // An empty optional never equals a number, so an unset variable never triggers a death.
    if (now.dieBefore == number)
        _exit(kInjectedDeathStatus);
    return number;
}

bool Vanished(uint64_t number) {
    std::lock_guard<std::mutex> guard(Lock());
    const auto& at = State().settings.vanishAt;
    // Vanishing lasts once it starts: with VANISH_AT=3, calls 3, 4 and every later call see the
    // device as vanished.
    return at && number >= *at;
}

void EndCall(uint64_t number) {
    std::lock_guard<std::mutex> guard(Lock());
    if (State().settings.dieAfter == number)
        _exit(kInjectedDeathStatus);
}

}  // namespace brelo::nkicnt
