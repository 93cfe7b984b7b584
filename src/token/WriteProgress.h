#pragma once
// How far the key-writing hook running on this thread got, as the write itself knows it, so
// that a caller whose write failed (a token pulled out) can tell the customer what the token
// holds now without guessing. The hook notes each point past which the answer changes.

namespace brelo {

enum class TKeysOnToken {
    Unknown,      ///< no write has said anything (another hook, or none ran)
    Old,          ///< nothing written yet: the token holds what it held, under the same PIN
    Writing,      ///< the block was being written: the token holds the old block or the new
                  ///< one whole (never a mix); the next transfer settles it
    NewLoginPin,  ///< the new block is written, the PIN is still the login's
    New,          ///< the new block under the PIN derived from the password
};

/// The state of this thread's write.
void NoteKeysOnToken(TKeysOnToken State);
TKeysOnToken KeysOnToken();

}  // namespace brelo
