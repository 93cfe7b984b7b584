// openCryptoki's software token: a PKCS#11 implementation written apart from SoftHSM2 and from
// this project, which keeps a data object's changed value (the in-place write path). Its token
// lives in the system's one store (/var/lib/opencryptoki), so tests that use it take the ctest
// resource lock "opencryptoki" and initialise the token afresh.
#pragma once

#include <string>

namespace brelo::test {

inline constexpr const char* kOpenCryptokiModule =
    "/usr/lib/x86_64-linux-gnu/pkcs11/libopencryptoki.so";
/// The software token's slot and the SO PIN it has after installation (kept by every
/// initialisation here).
inline constexpr const char* kOpenCryptokiSlot = "3";
inline constexpr const char* kOpenCryptokiSoPin = "87654321";

/// Starts the slot daemon (pkcsslotd, as root) unless it runs; throws naming the Debian package
/// opencryptoki when it is missing, or saying why the daemon cannot be started.
void StartOpenCryptoki();

/// Initialises the software token afresh: every object gone, the label and the user PIN given.
void InitOpenCryptokiToken(const std::string& Label, const std::string& UserPin);

}  // namespace brelo::test
