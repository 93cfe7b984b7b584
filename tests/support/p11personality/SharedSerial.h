// A library that gives every slot the same serial number, an empty uninitialised slot
// included (SoftHSM2 always offers one): BRELO_P11_SHARED_SERIAL.
#pragma once

#include <p11-kit/pkcs11.h>

namespace brelo::p11personality {

/// With BRELO_P11_SHARED_SERIAL set, every token, initialised or not, reports that serial
/// number (blank-padded to 16), whatever BRELO_P11_SERIAL says.
void ApplySharedSerial(CK_TOKEN_INFO* info);

}  // namespace brelo::p11personality
