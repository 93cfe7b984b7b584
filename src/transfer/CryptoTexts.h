#pragma once
// The Russian texts of the crypto layer's message keys, as the customer reads them: each says
// what is wrong and what to do. BreloKeyTransfer and brelo-keytool register them at start-up.

#include <string>

namespace brelo {

/// Makes these texts the crypto layer's translation (MessageTextProc).
void RegisterCryptoTexts();
/// The text of Key; Key itself when it has none.
std::string CryptoText(const std::string& Key);

}  // namespace brelo
