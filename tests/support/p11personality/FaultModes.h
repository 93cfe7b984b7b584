// What real tokens and real processes do that SoftHSM2 does not: a process that dies at a
// given call, a token that is pulled out at a given call, a data object whose value may be
// changed in place, and a user PIN that locks after a number of wrong tries.
#pragma once

#include <p11-kit/pkcs11.h>

#include <optional>
#include <string>

namespace brelo::p11personality {

/// The file name of this loaded copy of the module (libeToken.so, ...), also when the program
/// loaded it through a descriptor.
std::string CopyFileName();

/// This copy is the one BRELO_P11_FAULT_MODULE names, or none is named.
bool ThisCopyCounts();

/// Counts the call (every entry of the function list, per loaded copy), traces it, and dies
/// before it or answers CKR_DEVICE_REMOVED when the environment asks for that at this call.
std::optional<CK_RV> FaultBefore(const char* function);
/// Dies after the call when the environment asks for that.
void FaultAfter(const char* function);

/// Wraps an entry point with FaultBefore and FaultAfter.
template <auto Fn, const char* Name>
struct Counted;

template <typename... Args, CK_RV (*Fn)(Args...), const char* Name>
struct Counted<Fn, Name> {
    static CK_RV Call(Args... args) {
        if (auto rv = FaultBefore(Name))
            return *rv;
        const CK_RV rv = Fn(args...);
        FaultAfter(Name);
        return rv;
    }
};

/// C_SetAttributeValue as a token that lets a data object's value change: with
/// BRELO_P11_DATA_VALUE_WRITABLE set, a template with CKA_VALUE on a CKO_DATA object is carried
/// out on the target by a new object with the same attributes, the old one destroyed, and the
/// old handle kept as a name for the new one. Everything else is forwarded.
/// The handles this copy handed out for changed values end with its instance: a new one may
/// hand out the same numbers for other objects.
void ForgetAliases();

CK_RV SetAttributeValueOn(CK_FUNCTION_LIST* target, CK_SESSION_HANDLE session,
                          CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count);
/// The handle the target knows for a handle this copy has handed out.
CK_OBJECT_HANDLE TargetObject(CK_OBJECT_HANDLE object);

/// BRELO_P11_PIN_TRIES: wrong user PINs the token takes in a row before it locks; nothing
/// when unset. Tries are kept per slot in this copy, restored by a right PIN.
std::optional<unsigned long> PinTries();
/// Before a user PIN check on Slot: CKR_PIN_LOCKED when no try is left.
std::optional<CK_RV> PinCheckRefused(CK_SLOT_ID slot);
/// After a user PIN check on Slot answered Rv.
void PinCheckDone(CK_SLOT_ID slot, CK_RV rv);
/// Replaces the PIN flags of Info by those of the emulated counter.
void ApplyPinFlags(CK_SLOT_ID slot, CK_TOKEN_INFO* info);

}  // namespace brelo::p11personality
