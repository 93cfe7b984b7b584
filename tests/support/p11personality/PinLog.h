// The credentials the caller hands over, written down for tests that check what reached the
// library (an administrator PIN padded or not, a label as laid out): with BRELO_P11_PIN_LOG
// set to a file, C_InitToken, C_InitPIN, C_Login and C_SetPIN each append one line.
#pragma once

#include <p11-kit/pkcs11.h>

namespace brelo::p11personality {

void LogInitToken(CK_UTF8CHAR_PTR pin, CK_ULONG pinLength, CK_UTF8CHAR_PTR label);
void LogInitPin(CK_UTF8CHAR_PTR pin, CK_ULONG pinLength);
void LogLogin(CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pinLength);
void LogSetPin(CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength, CK_UTF8CHAR_PTR newPin,
               CK_ULONG newLength);

}  // namespace brelo::p11personality
