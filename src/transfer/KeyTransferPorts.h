#pragma once
// What the wizard needs from the layers below it, kept to the calls it makes, so that the
// controller can be driven by small fakes in tests and by the real crypto manager and token
// list in the programs.

#include <string>
#include <vector>

#include "core/ByteString.h"
#include "core/Exceptions.h"
#include "token/BreloUsbTokenUtils.h"

namespace brelo {

/// One thing found wrong with the customer's certificate after the keys are proven. None of
/// them stops the transfer: the bank may want the keys moved anyway.
struct TCertFinding {
    enum class TKind {
        Expired,        ///< Days: whole days since the end date (0 on the day itself)
        NotYetValid,    ///< the period has not started (the check has no day count)
        ExpiresSoon,    ///< Days: days left within the warning period
        ExpiresToday,   ///< the period ends before midnight
        UnknownIssuer,  ///< not issued (or not signed) by the folder's CA.CER
    };
    TKind Kind;
    int Days = 0;
};

/// The crypto manager as the wizard uses it: the OpenSSL format as primary, the GOST format
/// attached as secondary only when the key folder holds a GOST pair.
class TKeyCheck {
public:
    virtual ~TKeyCheck() = default;
    /// Attaches (true) or detaches (false) the GOST format as the secondary format.
    virtual void AttachGost(bool Attach) = 0;
    virtual void BeginUse() = 0;
    virtual void EndUse() = 0;
    virtual void ReleaseKeys() = 0;
    /// Stores all three values for the current usage bracket.
    virtual void SetKeyInfo(const std::string& UserName, const SecureString& Password,
                            const std::string& KeyPath) = 0;
    /// Every attached format opens the customer's private key with the password.
    virtual void CheckUserKeys() = 0;
    /// Every attached format checks that certificate and private key belong together.
    virtual void CheckKeyPairs() = 0;
    /// After the proof: the customer's certificate against CA.CER and the calendar, warning
    /// WarnDays ahead of its end. Fails only when a certificate cannot be read.
    virtual std::vector<TCertFinding> CheckUserCert(int WarnDays) {
        (void)WarnDays;
        return {};
    }
};

/// One usable token as the device page shows it, and which token that is: the key hand-over
/// goes to Token, never to whatever the shown line would name.
struct TDeviceEntry {
    std::string Name;
    std::string UID;
    TTokenIdentity Token{};
    bool operator==(const TDeviceEntry&) const = default;
};

/// The customer certificate on a token or in the key folder, as the question before a
/// replacement names it.
struct TCertSummary {
    std::string Owner;        ///< the subject's common name, else the whole subject
    std::string ValidFrom;    ///< "ДД.ММ.ГГГГ"
    std::string ValidUntil;   ///< "ДД.ММ.ГГГГ"
    long long NotBefore = 0;  ///< seconds since 1970, for telling which is newer
    bool operator==(const TCertSummary&) const = default;
};

/// The token took neither PIN the transfer derives (the login's, then the password's): it
/// holds keys of another password or was prepared for another login. TriesLeft is what the
/// token says is left of its PIN counter; -1 where it does not tell a number (a PKCS#11 token
/// tells only its last try).
class EPinsRefused : public Exception {
public:
    EPinsRefused(std::string Text, int ATriesLeft)
        : Exception(std::move(Text)), TriesLeft(ATriesLeft) {}
    int TriesLeft;
};

/// The wizard's own token list (not the one the hooks use).
class TDeviceSource {
public:
    virtual ~TDeviceSource() = default;
    /// Re-enumerates every kind of token, PKCS#11 tokens only when initialised.
    virtual std::vector<TDeviceEntry> Enumerate() = 0;
    /// Lets the key-writing hook find tokens plugged in since it last looked; called right
    /// before each hand-over.
    virtual void RefreshWriteTokens() {}
    /// The customer certificate the listed Token holds (entry 2), read under the PIN the
    /// write would use; empty when the token holds none. Fails as the write would (token gone,
    /// token busy); EPinsRefused when neither PIN opens it. The token may stay open and locked
    /// for the write that follows, until ReleaseToken.
    virtual ByteString UserCertOnToken(const TTokenIdentity& Token, const std::string& Login,
                                       const SecureString& Password) {
        (void)Token, (void)Login, (void)Password;
        return {};
    }
    /// No write follows the read of UserCertOnToken: the token it kept open is let go.
    virtual void ReleaseToken() {}
    /// Whether keys can be handed over at all: the token module registered its key-writing
    /// hook.
    virtual bool CanWriteKeys() const { return static_cast<bool>(WriteKeysProc); }
    /// Hands the key set to the listed Token through the key-writing hook: CA.CER,
    /// TRANSPORT.CER, the certificate and the key, then the GOST pair (empty without one).
    /// Fails as the hook does.
    virtual void WriteKeys(const TTokenIdentity& Token, const SecureString& Password,
                           const std::string& Login, const ByteString (&Files)[6]) {
        WriteKeysProc(Token, Password, Login, Files[0], Files[1], Files[2], Files[3], Files[4],
                      Files[5]);
    }
};

}  // namespace brelo
