#pragma once
// The ExceptionNki family: every failing device call of the token model becomes one of them.

#include <cstdint>
#include <functional>
#include <string>

#include "core/Exceptions.h"
#include "core/Streams.h"
#include "token/BreloUsbTokenUtils.h"

namespace brelo {

/// A failing device call; Code is the PKCS#11 return value.
class ExceptionNki : public Exception {
public:
    ExceptionNki(std::int32_t ACode, std::string Message)
        : Exception(std::move(Message)), Code(ACode) {}
    std::int32_t Code;
};

/// CKR_PIN_INCORRECT (160), with the attempts the device reported left (-1 unknown).
class ExceptionNkiBadPin : public ExceptionNki {
public:
    ExceptionNkiBadPin(std::int32_t ATriesLeft, std::string Message)
        : ExceptionNki(160, std::move(Message)), TriesLeft(ATriesLeft) {}
    std::int32_t TriesLeft;
};

/// The block read back after a write is not the one written; nothing irreversible followed.
BRELO_EXCEPTION_CLASS(ExceptionNkiNotVerified, ExceptionNki);

/// The program's own verdicts in a device call's place, in the PKCS#11 vendor range (the
/// PKCS#11 layer answers with the same values); ErrorText gives each its sentence.
inline constexpr std::uint32_t kNkiReadBackDiffers = 0x8B1E0001u;
inline constexpr std::uint32_t kNkiObjectTooLarge = 0x8B1E0002u;
inline constexpr std::uint32_t kNkiTokenFull = 0x8B1E0003u;
inline constexpr std::uint32_t kNkiBlockInJournal = 0x8B1E0004u;
inline constexpr std::uint32_t kNkiJournalFailed = 0x8B1E0005u;
inline constexpr std::uint32_t kNkiOldBlockBack = 0x8B1E0007u;

/// The token chosen in a listing is not the one found now (pulled out, replaced, or no longer
/// told apart from another token): nothing was done on it. Code is CKR_TOKEN_NOT_PRESENT; the
/// message is the customer's sentence.
BRELO_EXCEPTION_CLASS(ExceptionNkiTokenChanged, ExceptionNki);
/// Raises ExceptionNkiTokenChanged: the token Identity names is no longer found.
[[noreturn]] void RaiseTokenGone(const TTokenIdentity& Identity);
/// Raises ExceptionNkiTokenChanged: several tokens now have Identity's serial number and label.
[[noreturn]] void RaiseTokensAlike(const TTokenIdentity& Identity);
/// CKR_PIN_LOCKED (164).
BRELO_EXCEPTION_CLASS(ExceptionNkiBlocked, ExceptionNki);
/// A PIN check the program did not make because the token has one try or none left: the
/// message tells the customer what to do.
BRELO_EXCEPTION_CLASS(ExceptionNkiLastTry, ExceptionNkiBlocked);
/// Code 1 (CKR_CANCEL numbering).
BRELO_EXCEPTION_CLASS(ExceptionNkiAccessDenied, ExceptionNki);
/// A look-up in a device list that found nothing, or an index outside it.
BRELO_EXCEPTION_CLASS(EListError, Exception);
/// Data that does not fit the device's memory cell.
BRELO_EXCEPTION_CLASS(EOutOfResources, Exception);
/// The run time's stream error for a malformed stored block.
BRELO_EXCEPTION_CLASS(EBlockSizeError, EStreamError);

/// Optional translation of a return-code name into a user text (unset in this program).
using TNkiErrorTranslator = std::function<void(const std::string& Name, std::string& Text)>;
extern TNkiErrorTranslator NkiErrorTranslator;
}  // namespace brelo
