#pragma once
// Token failures, one type end to end: every failing token call becomes an ExceptionNki that
// carries the PKCS#11 return value at its full width, and one table gives each value its name
// and the sentence the customer reads. Layers above decide by the code or the exception's
// class, never by its text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/Exceptions.h"
#include "core/Streams.h"
#include "token/BreloUsbTokenUtils.h"

namespace brelo {

/// A PKCS#11 return value (CK_RV), at its full width.
using TTokenCode = unsigned long;

/// The codes the program decides by, and its own verdicts in a device call's place (in the
/// PKCS#11 vendor range, as the PKCS#11 layer answers with the same values).
enum : TTokenCode {
    kCodeCancel = 0x1,
    kCodeGeneralError = 0x5,
    kCodeDeviceRemoved = 0x32,
    kCodePinIncorrect = 0xA0,
    kCodePinInvalid = 0xA1,
    kCodePinLocked = 0xA4,
    kCodeSessionHandleInvalid = 0xB3,
    kCodeTokenNotPresent = 0xE0,
    kNkiReadBackDiffers = 0x8B1E0001u,
    kNkiObjectTooLarge = 0x8B1E0002u,
    kNkiTokenFull = 0x8B1E0003u,
    kNkiBlockInJournal = 0x8B1E0004u,
    kNkiJournalFailed = 0x8B1E0005u,
    kNkiOldBlockBack = 0x8B1E0007u,
};

/// One row of the table: a code, its PKCS#11 name and the customer's sentence (null: none).
/// Named: ReturnCodeName gives the name (the values PKCS#11 v2.20 names and the bare vendor
/// bit); other rows are named only for a developer.
struct TTokenErrorRow {
    TTokenCode Code;
    std::string_view Name;
    const char* Sentence;
    bool Named;
};

/// Every row, in the order of the codes.
std::span<const TTokenErrorRow> TokenErrorRows();
/// The row of Code; null when the table has none.
const TTokenErrorRow* FindTokenError(TTokenCode Code);
/// What the customer reads for Code: its sentence (the PIN refusal's followed by Login), or
/// for a code without one a sentence that gives the code in hexadecimal. Never a code's name.
std::string TokenErrorSentence(TTokenCode Code, std::string_view Login = {});
/// The codes that say the token went away during the call.
bool IsTokenRemovedCode(TTokenCode Code);

/// A failing token call. Code is its return value; the message is the customer's sentence:
/// the table's for Code, or one that says more about this failure.
class ExceptionNki : public Exception {
public:
    explicit ExceptionNki(TTokenCode ACode) : Exception(TokenErrorSentence(ACode)), Code(ACode) {}
    ExceptionNki(TTokenCode ACode, std::string Sentence)
        : Exception(std::move(Sentence)), Code(ACode) {}
    TTokenCode Code;
};

/// CKR_PIN_INCORRECT, with the attempts the device reported left (-1 unknown). Its message is
/// the table's sentence, without the login the controller adds.
class ExceptionNkiBadPin : public ExceptionNki {
public:
    explicit ExceptionNkiBadPin(std::int32_t ATriesLeft)
        : ExceptionNki(kCodePinIncorrect), TriesLeft(ATriesLeft) {}
    std::int32_t TriesLeft;
};

/// The block read back after a write is not the one written; nothing irreversible followed.
BRELO_EXCEPTION_CLASS(ExceptionNkiNotVerified, ExceptionNki);
/// The token chosen in a listing is not the one found now (pulled out, replaced, or no longer
/// told apart from another token): nothing was done on it. Code is CKR_TOKEN_NOT_PRESENT.
BRELO_EXCEPTION_CLASS(ExceptionNkiTokenChanged, ExceptionNki);
/// Raises ExceptionNkiTokenChanged: the token Identity names is no longer found.
[[noreturn]] void RaiseTokenGone(const TTokenIdentity& Identity);
/// Raises ExceptionNkiTokenChanged: several tokens now have Identity's serial number and label.
[[noreturn]] void RaiseTokensAlike(const TTokenIdentity& Identity);
/// CKR_PIN_LOCKED.
BRELO_EXCEPTION_CLASS(ExceptionNkiBlocked, ExceptionNki);
/// A PIN check the program did not make because the token has one try or none left: the
/// message tells the customer what to do.
BRELO_EXCEPTION_CLASS(ExceptionNkiLastTry, ExceptionNkiBlocked);
/// Code 1 (CKR_CANCEL numbering).
BRELO_EXCEPTION_CLASS(ExceptionNkiAccessDenied, ExceptionNki);
/// Raised by WriteKeysProc when the keys went onto the token but its PIN could not be
/// changed and the previous contents could not be put back: the token now holds the keys
/// under the PIN derived from the login. Code is the failing call's return code; the message
/// embeds its sentence.
BRELO_EXCEPTION_CLASS(ExceptionNkiPinNotChanged, ExceptionNki);
/// A look-up in a device list that found nothing, or an index outside it.
BRELO_EXCEPTION_CLASS(EListError, Exception);
/// Data that does not fit the device's memory cell.
BRELO_EXCEPTION_CLASS(EOutOfResources, Exception);
/// The run time's stream error for a malformed stored block.
BRELO_EXCEPTION_CLASS(EBlockSizeError, EStreamError);

}  // namespace brelo
