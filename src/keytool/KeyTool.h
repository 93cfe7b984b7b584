#pragma once
// brelo-keytool: the wizard's steps from the command line, for support staff and scripts.
//   devices                                          the device lines the wizard would show
//   transfer --login L --keys DIR (--device LINE | --first) [--replace] [-q]
//   show --device LINE [--login L] [-q]              what the token holds, entry by entry
//   doctor [--json]                                  why a token is or is not listed
//   help [COMMAND], COMMAND --help, --version        help and versions
// The password is read without echo from the terminal, or as one line from standard input
// when that is not a terminal. Passwords and PINs are never printed.

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "core/ByteString.h"
#include "transfer/KeyTransferPorts.h"

namespace brelo {

/// Where the tool reads and writes; the program binds it to the process's streams.
struct TKeyToolIo {
    std::ostream& Out;
    std::ostream& Err;
    /// Returns the password; Prompt is shown only when a terminal asks for it.
    std::function<SecureString(const std::string& Prompt)> ReadPassword;
    /// The doctor command (Args after "doctor"); it needs the token libraries, so the
    /// program that has them sets it.
    std::function<int(const std::vector<std::string>& Args, TKeyToolIo& Io)> Doctor = {};
    /// Err is a terminal: the steps of a command are shown there as they begin.
    bool ErrIsTerminal = false;
};

/// Runs one command (Args without the program name). Exit status: 0 success, 1 failure,
/// 2 wrong usage.
int RunKeyTool(const std::vector<std::string>& Args, TKeyCheck& Keys, TDeviceSource& Devices,
               TKeyToolIo& Io);

/// A token as --device may name it: its device line, name and serial number.
struct TDeviceName {
    std::string Line, Name, UID;
};

/// The tokens Wanted names: those whose whole device line it is, else those whose serial number
/// or name it is; without regard to letter case (folded as logins are) and to surrounding
/// spaces. More than one index means Wanted is ambiguous.
std::vector<std::size_t> MatchDevice(const std::vector<TDeviceName>& Devices,
                                     const std::string& Wanted);

/// Versions of the program and of the libraries it reports on.
struct TKeyToolVersions {
    std::string Program;
    std::string Ztcrypto;      ///< empty when libztcrypto.so.1 cannot be loaded
    std::string ZtcryptoPath;  ///< the file the loader found
    std::string OpenSSL;
};
TKeyToolVersions KeyToolVersions();
/// What --version prints: one line each.
std::string KeyToolVersionText(const TKeyToolVersions& Versions);

/// Reads the password from standard input: without echo from a terminal, otherwise one line.
SecureString ReadPasswordFromStdin(const std::string& Prompt);

/// Upper case of a UTF-8 text (Cyrillic included), as the wizard's login field shows it.
std::string UpperCaseLogin(const std::string& Login);

/// One line per token entry: number, meaning, size, and for a certificate its subject and
/// validity. Key entries show their size only.
std::vector<std::string> DescribeTokenEntry(int Index, const ByteString& Data);

}  // namespace brelo
