#include "transfer/CryptoManKeyCheck.h"

#include <cmath>

#include "core/CryptoErrors.h"
#include "cryptoman/CryptoMan.h"
#include "cryptoman/CustomCertificate.h"
#include "cryptoman/CustomCryptoFormat.h"
#include "openssl/DateTime.h"

namespace brelo {

void TCryptoManKeyCheck::AttachGost(bool Attach) {
    FMan.SetSecondaryCryptoFormat(Attach ? &FGost : nullptr);
}
void TCryptoManKeyCheck::BeginUse() {
    FMan.BeginUse();
}
void TCryptoManKeyCheck::EndUse() {
    FMan.EndUse();
}
void TCryptoManKeyCheck::ReleaseKeys() {
    FMan.ReleaseKeys();
}

void TCryptoManKeyCheck::SetKeyInfo(const std::string& UserName, const SecureString& Password,
                                    const std::string& KeyPath) {
    FMan.SetKeyInfo(UserName, Password, KeyPath, KeyInfoFlags::All);
}

void TCryptoManKeyCheck::CheckUserKeys() {
    FMan.CheckUserKeys();
}
void TCryptoManKeyCheck::CheckKeyPairs() {
    FMan.CheckKeyPairs();
}

// The primary format's certificate checks, each run on its own so that every finding is
// reported, not only the first; the owner is not checked (the wizard has no other name).
std::vector<TCertFinding> TCryptoManKeyCheck::CheckUserCert(int WarnDays) {
    using TKind = TCertFinding::TKind;
    TCustomCryptoFormat* format = FMan.CryptoFormat();
    if (format == nullptr)
        return {};
    TCustomCertificate& cert = *format->GetUserCert();
    std::vector<TCertFinding> found;
    if (!cert.VerifyBy(*format->GetRootCert(), false))
        found.push_back({TKind::UnknownIssuer});
    try {
        cert.CheckValidity(WarnDays, "");
    } catch (const ECheckCertEndDayWarning& e) {
        const bool today = std::floor(cert.GetNotAfter()) == std::floor(Now());
        found.push_back({today ? TKind::ExpiresToday : TKind::ExpiresSoon, e.Days});
    } catch (const ECheckCertExpireDayError& e) {
        // The end date is checked first; a period error after it is a start still to come.
        found.push_back({e.HelpContext() == 0 ? TKind::NotYetValid : TKind::Expired, e.Days});
    }
    return found;
}

}  // namespace brelo
