#pragma once
// The customer's journal of failures: what went wrong, in a file the customer (and support on
// the phone) can find, since a program started from the desktop menu has no terminal for its
// standard error. One line per failure; never a PIN, a password or a key, only the texts the
// program shows and the detail of programming errors.

#include <string>
#include <string_view>

namespace brelo {

/// Turns the journal on for this process: Program names its folder
/// ($XDG_STATE_HOME/Program, by default ~/.local/state/Program). Off until called, so tests
/// and tools that do not call it write nothing.
void EnableErrorLog(std::string Program);

/// The journal's file ("…/errors.log"); empty while the journal is off or there is no home.
std::string ErrorLogPath();

/// Appends one line: the local time, the process, Step and Detail (line breaks and control
/// characters become blanks). When the file has grown past ErrorLogLimit, it becomes
/// "errors.log.1" (the one before is dropped) and a new file starts. True when written.
bool LogError(std::string_view Step, std::string_view Detail);

/// Size at which the journal starts afresh, in bytes.
inline constexpr long ErrorLogLimit = 256 * 1024;

}  // namespace brelo
