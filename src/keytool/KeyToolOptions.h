#pragma once
// brelo-keytool's command line: the commands, their options and their help, from one table.

#include <string>
#include <vector>

namespace brelo {

struct TKeyToolOptions {
    std::string Command, Login, Keys, Device;
    bool First = false;
    bool Replace = false;
    bool Json = false;
    /// No step lines on a terminal.
    bool Quiet = false;
};

/// What the command line asks for.
struct TKeyToolRequest {
    /// Usage: no command at all; the general help answers it, with the status of wrong usage.
    enum class TKind { Run, Help, Version, UsageError, Usage } Kind = TKind::Run;
    TKeyToolOptions Options;
    /// Help: the command whose help is wanted, empty for the general help. UsageError: the
    /// command the problem belongs to, empty when there is none.
    std::string Topic;
    /// UsageError: one line that names the problem.
    std::string Problem;
};

/// Reads Args (without the program name). "--name value" and "--name=value" are the same;
/// a value of the first form may not begin with "--", so a forgotten value is not taken
/// from the next option.
TKeyToolRequest ParseKeyToolArgs(const std::vector<std::string>& Args);

/// The general help (empty Command) or a command's help; empty when Command is unknown.
std::string KeyToolHelp(const std::string& Command);

/// The two lines of a usage error: the problem, then where to read more.
std::string KeyToolUsageError(const std::string& Problem, const std::string& Command);

}  // namespace brelo
