#pragma once
// What the commands of brelo-keytool share: the wizard's listing, the choice of one token by
// --device, and the sentences said the terminal's way.

#include <iosfwd>
#include <string>
#include <vector>

#include "keytool/KeyTool.h"
#include "keytool/KeyToolOptions.h"
#include "transfer/KeyTransferController.h"

namespace brelo {

extern const char* const PasswordPrompt;
/// The one sentence for a blank password, in every command that reads one.
extern const char* const NoPasswordText;

/// What the wizard would show, collected for printing.
struct TCollected {
    std::string Error, Success;
    TKeyTransferEvents Events();
};

/// "USB-токены не найдены" and where to look for the reason, on Err.
void SayNoTokens(std::ostream& Err);

/// The tokens the wizard lists, or its sentence for a failed listing on Err.
bool ListEntries(TKeyCheck& Keys, TDeviceSource& Source, std::vector<TDeviceEntry>& Entries,
                 std::ostream& Err);

/// The index of the one token Wanted names; otherwise says why not, with the lines, and -1.
int ChooseDevice(const std::vector<TDeviceEntry>& Entries, const std::string& Wanted,
                 std::ostream& Err);

/// A sentence of the wizard as the command line says it: where the wizard points at its
/// window (a button, the list), the terminal's way instead. Other texts pass unchanged.
std::string TerminalText(const std::string& WizardText);

/// Tells each step as it begins, on a terminal only and not with -q.
class TStepLines {
public:
    TStepLines(const TKeyToolOptions& Options, TKeyToolIo& Io)
        : FIo(Io), FOn(Io.ErrIsTerminal && !Options.Quiet), FQuiet(Options.Quiet) {}
    /// A step of the wizard; None says nothing.
    void Step(TWizardStep Step);
    /// A line of the command's own, shown on a terminal only.
    void Say(const std::string& Line);
    /// A line kept in logs too: shown unless -q.
    void Note(const std::string& Line);

private:
    TKeyToolIo& FIo;
    bool FOn, FQuiet;
};

int TransferCommand(const TKeyToolOptions& Options, TKeyCheck& Keys, TDeviceSource& Source,
                    TKeyToolIo& Io);
int ShowCommand(const TKeyToolOptions& Options, TKeyCheck& Keys, TDeviceSource& Source,
                TKeyToolIo& Io);

}  // namespace brelo
