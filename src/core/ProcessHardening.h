#pragma once
// Start-up protection of the programs that handle a customer's password and keys.

namespace brelo {

/// Makes the process undumpable: no core file can carry a password or a key, and other
/// processes of the same user cannot attach to it or read its memory. Throws when refused.
void MakeProcessUndumpable();

}  // namespace brelo
