// Faults a test can ask of the library through the environment, counted over calls of the
// entry points of one process: the device vanishes, or the process dies before or after a
// given call. See docs/nkicnt.md.
#pragma once

#include <cstdint>

namespace brelo::nkicnt {

/// Exit status of a process ended by NKICNT_TEST_DIE_BEFORE or NKICNT_TEST_DIE_AFTER.
inline constexpr int kInjectedDeathStatus = 70;

/// Counts a call of the entry point Name and returns its number. Ends the process when the
/// environment asks for a death before this call.
uint64_t BeginCall(const char* name);
/// True when the environment makes the device vanish at or before call Number.
bool Vanished(uint64_t number);
/// Ends the process when the environment asks for a death after call Number.
void EndCall(uint64_t number);

/// Runs Body as call Name of the entry points, or answers NKI_E_NO_DEVICE in its place once
/// the device has vanished.
template <typename F>
uint32_t Entry(const char* name, F&& body) {
    const uint64_t number = BeginCall(name);
    const uint32_t rv = Vanished(number) ? uint32_t{3} /* NKI_E_NO_DEVICE */ : body();
    EndCall(number);
    return rv;
}

}  // namespace brelo::nkicnt
