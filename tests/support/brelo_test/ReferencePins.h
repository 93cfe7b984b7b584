// Derived user PINs of reference/pins.md, computed by an implementation of the PIN scheme made
// apart from this project: tests compare with these rather than with the code under test.
#pragma once

#include <string>
#include <string_view>

namespace brelo::test {

/// The PIN derived from Text; std::logic_error for a text the table does not hold (take one
/// of the table's texts in the test instead).
std::string ReferencePin(std::string_view Text);

}  // namespace brelo::test
