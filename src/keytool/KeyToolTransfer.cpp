// brelo-keytool transfer: the wizard's two pages in one command.

#include <optional>
#include <ostream>

#include "core/Exceptions.h"
#include "core/Text.h"
#include "keytool/KeyToolCommands.h"

namespace brelo {

namespace {

// Page one's checks of the folder and its key files, made by the wizard's own code before
// the password is asked for: this key check stops the proof where the password would first
// be used, and says whether it got there.
class TFolderProbe : public TKeyCheck {
public:
    bool Reached = false;
    void AttachGost(bool) override {}
    void BeginUse() override {}
    void EndUse() override {}
    void ReleaseKeys() override {}
    void SetKeyInfo(const std::string&, const SecureString&, const std::string&) override {}
    void CheckUserKeys() override {
        Reached = true;
        throw Exception("the folder holds the key files");
    }
    void CheckKeyPairs() override {}
};

// Not a password: it only lets the checks of the folder run (they look at its characters).
const char* const ProbePassword = "probe";

bool FolderHoldsKeys(const TKeyToolOptions& Options, TDeviceSource& Source, std::ostream& Err) {
    TFolderProbe probe;
    TCollected shown;
    TKeyTransferController wizard(probe, Source, shown.Events());
    wizard.SetUserName(UpperCaseLogin(Options.Login));
    wizard.SetKeyPath(Options.Keys);
    wizard.SetPassword(SecureString(ProbePassword));
    wizard.Next();
    if (!probe.Reached)
        Err << TerminalText(shown.Error) << '\n';
    return probe.Reached;
}

std::string CertLine(const char* Where, const std::optional<TCertSummary>& Cert) {
    if (!Cert)
        return std::string("  ") + Where + ": сертификат не читается.";
    return std::string("  ") + Where + ": " + EscapeControls(Cert->Owner) + ", действует с " +
           Cert->ValidFrom + " по " + Cert->ValidUntil + ".";
}

// The token holds keys of another certificate: both are named, and what happens is what
// --replace says; nothing is asked.
bool TellReplace(const TReplaceQuestion& Question, const std::string& Token, bool Replace,
                 std::ostream& Err) {
    const std::string name = "«" + EscapeControls(Trim(Token)) + "»";
    Err << (Question.TokenNewer
                ? "На USB-токене " + name +
                      " записаны ключи с более новым сертификатом, чем в папке."
                : "На USB-токене " + name + " уже записаны ключи с другим сертификатом.")
        << '\n'
        << CertLine("На токене", Question.OnToken) << '\n'
        << CertLine("В папке", Question.InFolder) << '\n';
    if (!Replace) {
        Err << "Ключи на USB-токене оставлены как были. Чтобы заменить их ключами из папки, "
               "повторите команду с --replace.\n";
    } else {
        Err << "Ключи на USB-токене заменяются ключами из папки (задан --replace).\n";
        if (Question.TokenNewer)
            Err << "Более новые ключи удаляются с токена: восстановить их можно будет только с "
                   "ключевой дискеты, на которой они записаны.\n";
    }
    return Replace;
}

// The tokens listed before the password serve the wizard's device page as well: one step of
// the command, in which nothing is written. From the hand-over on (the write's own look at the
// tokens, the check that a token was pulled out), every question goes to the tokens again.
class TListedOnce : public TDeviceSource {
public:
    explicit TListedOnce(TDeviceSource& Source) : FSource(Source) {}
    std::vector<TDeviceEntry> Enumerate() override {
        if (!FHeld)
            return FSource.Enumerate();
        if (!FListed)
            FListed = FSource.Enumerate();
        return *FListed;
    }
    void RefreshWriteTokens() override {
        FHeld = false;
        FSource.RefreshWriteTokens();
    }
    ByteString UserCertOnToken(const TTokenIdentity& Token, const std::string& Login,
                               const SecureString& Password) override {
        return FSource.UserCertOnToken(Token, Login, Password);
    }
    void ReleaseToken() override { FSource.ReleaseToken(); }
    bool CanWriteKeys() const override { return FSource.CanWriteKeys(); }
    void WriteKeys(const TTokenIdentity& Token, const SecureString& Password,
                   const std::string& Login, const ByteString (&Files)[6]) override {
        FHeld = false;
        FSource.WriteKeys(Token, Password, Login, Files);
    }

private:
    TDeviceSource& FSource;
    std::optional<std::vector<TDeviceEntry>> FListed;
    bool FHeld = true;
};

// The token named by --device, or for --first that there is one; before the password.
bool TokenThere(const TKeyToolOptions& Options, TKeyCheck& Keys, TDeviceSource& Source,
                std::ostream& Err) {
    std::vector<TDeviceEntry> entries;
    if (!ListEntries(Keys, Source, entries, Err))
        return false;
    if (Options.First) {
        if (entries.empty())
            SayNoTokens(Err);
        return !entries.empty();
    }
    return ChooseDevice(entries, Options.Device, Err) >= 0;
}

}  // namespace

int TransferCommand(const TKeyToolOptions& Options, TKeyCheck& Keys, TDeviceSource& Devices,
                    TKeyToolIo& Io) {
    TListedOnce source(Devices);
    // What can be told without the password is told before it is asked for; the wizard's
    // own steps after the key proof decide again.
    if (!FolderHoldsKeys(Options, source, Io.Err) || !TokenThere(Options, Keys, source, Io.Err))
        return 1;
    TStepLines steps(Options, Io);
    TCollected shown;
    TKeyTransferEvents events = shown.Events();
    events.StepChanged = [&steps](TWizardStep Step) { steps.Step(Step); };
    std::string chosen;
    bool declined = false;
    events.AskReplace = [&](const TReplaceQuestion& Question) {
        declined = !TellReplace(Question, chosen, Options.Replace, Io.Err);
        return !declined;
    };
    TKeyTransferController wizard(Keys, source, events);
    wizard.SetUserName(UpperCaseLogin(Options.Login));
    wizard.SetKeyPath(Options.Keys);
    wizard.SetPassword(Io.ReadPassword(PasswordPrompt));
    if (!wizard.NextEnabled()) {
        Io.Err << NoPasswordText << '\n';
        return 1;
    }
    wizard.Next();
    if (wizard.Page() != TWizardPage::UsbToken || !shown.Error.empty()) {
        Io.Err << TerminalText(shown.Error) << '\n';
        return 1;
    }
    if (!wizard.CertWarning().empty())
        Io.Err << wizard.CertWarning() << '\n';
    if (Options.First && wizard.DeviceLines().empty()) {
        SayNoTokens(Io.Err);
        return 1;
    }
    const int device =
        Options.First ? 0 : ChooseDevice(wizard.DeviceEntries(), Options.Device, Io.Err);
    if (device < 0)
        return 1;
    wizard.SetSelectedDevice(device);
    chosen = wizard.DeviceEntries()[device].Name;
    steps.Note("USB-токен: " + wizard.DeviceLines()[device]);
    wizard.Next();
    if (!wizard.Done()) {
        if (!declined)
            Io.Err << TerminalText(shown.Error) << '\n';
        return 1;
    }
    Io.Out << shown.Success << '\n';
    return 0;
}

}  // namespace brelo
