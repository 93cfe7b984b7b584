// Derived PINs and PUKs of reference/pins.md, computed by an implementation of the PIN scheme made
// apart from this project: tests compare with these rather than with the code under test.
#pragma once

#include <string>
#include <string_view>

namespace brelo::test {

/// The PIN derived from Text; std::logic_error for a text the table does not hold (take one
/// of the table's texts in the test instead).
std::string ReferencePin(std::string_view Text);
/// The PUK derived from Text.
std::string ReferencePuk(std::string_view Text);
/// The native kind's PIN (decimal) and PUK (tail) derived from Text.
std::string ReferenceNativePin(std::string_view Text);
std::string ReferenceNativePuk(std::string_view Text);

}  // namespace brelo::test
