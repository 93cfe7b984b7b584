#include "transfer/TokenListDevices.h"

#include "token/BreloUsbToken.h"
#include "token/nkiTokenErrors.h"

namespace brelo {

// The list is made by the first listing: made here as well, it would list the tokens twice.
TTokenListDevices::TTokenListDevices() = default;

TTokenListDevices::~TTokenListDevices() = default;

std::vector<TDeviceEntry> TTokenListDevices::Enumerate() {
    // Every kind; tokens reached through PKCS#11 only when initialised.
    if (!FTokenList)
        FTokenList = std::make_unique<TBreloUsbTokenList>(0, 1);
    else
        FTokenList->Refresh(0, 1);
    std::vector<TDeviceEntry> entries;
    for (int i = 0; i < FTokenList->Count(); ++i) {
        const TnkiToken& token = FTokenList->Items(i);
        entries.push_back({token.Name(), token.UID(), token.Identity()});
    }
    return entries;
}

void TTokenListDevices::RefreshWriteTokens() {
    RefreshBreloUsbTokens();
}

ByteString TTokenListDevices::UserCertOnToken(const TTokenIdentity& Token, const std::string& Login,
                                              const SecureString& Password) {
    try {
        return brelo::UserCertOnToken(Token, Login, Password);
    } catch (const ExceptionNkiBadPin& e) {
        // A PKCS#11 token's "2" means "not the last one": only the native kind counts.
        const bool counted = Token.Kind == 1 || e.TriesLeft <= 1;
        throw EPinsRefused(e.Message(), counted ? e.TriesLeft : -1);
    }
}

void TTokenListDevices::ReleaseToken() {
    ReleaseHeldToken();
}

}  // namespace brelo
