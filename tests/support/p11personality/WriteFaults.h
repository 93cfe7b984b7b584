// What tokens do to the key-storage object that SoftHSM2 does not: a value change answered
// CKR_OK and not kept, a pending object cut short when the token is pulled out, a value kept
// longer than given, no PIN-try flags at all, an object size that lies, and a find order of
// the test's choosing.
#pragma once

#include <p11-kit/pkcs11.h>

#include <optional>

namespace brelo::p11personality {

/// BRELO_P11_VALUE_NOT_KEPT: C_SetAttributeValue with CKA_VALUE on a CKO_DATA object answers
/// CKR_OK and changes nothing. Nothing when unset or another call.
std::optional<CK_RV> ValueNotKept(CK_FUNCTION_LIST* target, CK_SESSION_HANDLE session,
                                  CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count);

/// BRELO_P11_CUT_PENDING=N: C_CreateObject of a data object labelled "BreloKeys.new" (and
/// whatever follows) makes it
/// with the first N bytes of its value only, and the token is pulled out: that call and every
/// later one of this copy answer CKR_DEVICE_REMOVED. Nothing when unset or another object.
std::optional<CK_RV> CutPending(CK_FUNCTION_LIST* target, CK_SESSION_HANDLE session,
                                CK_ATTRIBUTE_PTR tmpl, CK_ULONG count);
/// BRELO_P11_VALUE_GROWS=N: C_CreateObject of a data object keeps its value with N zero bytes
/// appended. Nothing when unset or another object.
std::optional<CK_RV> GrowValue(CK_FUNCTION_LIST* target, CK_SESSION_HANDLE session,
                               CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_OBJECT_HANDLE_PTR object);

/// BRELO_P11_TEAR_PENDING=N: the same, but the object is made at its full size with the first
/// N bytes of its value and zero bytes after them (a card that fills an object after making it).
/// True once CutPending pulled the token out, until both settings are unset.
bool PulledOut();

/// BRELO_P11_NO_PIN_FLAGS: C_GetTokenInfo reports none of the user PIN flags.
void DropPinFlags(CK_TOKEN_INFO* info);

/// BRELO_P11_VALUE_SIZE=N: a C_GetAttributeValue that asks the size of CKA_VALUE (no buffer)
/// is told N, whatever the object holds; one that gives a buffer shorter than N is answered
/// CKR_BUFFER_TOO_SMALL with the value unavailable, as a library answers for a value of N bytes.
/// Applied to the answer of the target; the code to answer.
CK_RV LieAboutSize(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count);

/// BRELO_P11_FIND_ORDER=ascending|descending: C_FindObjects hands out each batch of handles
/// in that order of the handle numbers.
void OrderFound(CK_OBJECT_HANDLE_PTR objects, CK_ULONG count);

}  // namespace brelo::p11personality
