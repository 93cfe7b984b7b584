// What tokens do that SoftHSM2 does not, round two: a library that keeps a change in its own
// memory and never in the token's store, a destroy carried out and answered as an error, a
// find that hands out the same handle again and again, and a token with room for so many
// bytes of data-object values.
#pragma once

#include <p11-kit/pkcs11.h>

#include <optional>

namespace brelo::p11personality {

/// BRELO_P11_CHANGES_IN_MEMORY: C_SetAttributeValue of CKA_VALUE or CKA_LABEL on a data object
/// answers CKR_OK and keeps the change in this copy's memory only: every session of this
/// instance reads it back, the store (a new instance, another process) keeps the old one.
std::optional<CK_RV> KeepInMemory(CK_FUNCTION_LIST* target, CK_SESSION_HANDLE session,
                                  CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count);
/// C_GetAttributeValue with what KeepInMemory kept answered from memory.
CK_RV GetWithMemory(CK_FUNCTION_LIST* target, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    CK_ATTRIBUTE_PTR tmpl, CK_ULONG count);
/// C_Finalize of this copy: what it kept in memory is gone.
void ForgetMemory();

/// BRELO_P11_DESTROY_ANSWERS_ERROR="N[,M...]": the Nth C_DestroyObject of this copy (counted
/// from the setting's last change) is carried out and answered CKR_DEVICE_ERROR.
bool DestroyAnsweredError();

/// BRELO_P11_FIND_REPEATS: C_FindObjects fills every batch up with the last handle it gave, so
/// a caller that waits for a short or empty answer never gets one.
void RepeatFound(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
                 CK_ULONG_PTR count);

/// BRELO_P11_FLIP_VALUE_READ=N: the Nth C_GetAttributeValue of this copy that hands out a
/// CKA_VALUE into a buffer gets its last byte flipped (a reader that corrupts one byte).
void FlipValueRead(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count);

/// BRELO_P11_CAPACITY (per label as BRELO_P11_SERIAL): bytes of data-object values the token
/// holds. C_CreateObject and C_SetAttributeValue(CKA_VALUE) beyond it answer CKR_DEVICE_MEMORY
/// and change nothing.
std::optional<CK_RV> BeyondCapacity(CK_FUNCTION_LIST* target, CK_SESSION_HANDLE session,
                                    CK_OBJECT_HANDLE replaced, CK_ATTRIBUTE_PTR tmpl,
                                    CK_ULONG count);
/// With a capacity set and BRELO_P11_FREE_PRIVATE unset, ulFreePrivateMemory and
/// ulFreePublicMemory report the capacity less the values the token holds.
void ApplyCapacity(CK_FUNCTION_LIST* target, CK_SLOT_ID slot, CK_TOKEN_INFO* info);

}  // namespace brelo::p11personality
