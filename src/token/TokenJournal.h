#pragma once
// The block a token must hold, kept on the workstation while a replace that cannot keep two
// blocks on the token destroys the old one before it creates the new one (see
// docs/token-write.md). A file of the customer's own, mode 0600, in
// $XDG_STATE_HOME/brelo-keytransfer (default ~/.local/state/brelo-keytransfer), one per token,
// written and synced (file and folder) before the destroy and removed once the token has read
// back a whole block again. It holds a key block and never a PIN; both programs use the same
// folder, so the next write on that token in either of them finds it.

#include <filesystem>
#include <optional>
#include <string>

#include "core/ByteString.h"

namespace brelo {

class TTokenJournal {
public:
    /// The journal of the token with this serial number and label.
    TTokenJournal(std::string Serial, std::string Label);

    /// $XDG_STATE_HOME/brelo-keytransfer, or ~/.local/state/brelo-keytransfer; empty when
    /// neither variable names an absolute folder.
    static std::filesystem::path Folder();
    /// The file of this token's journal (empty when there is no folder).
    std::filesystem::path Path() const;

    /// Keeps Block in the journal: written to a new file, synced, renamed over the journal and
    /// the folder synced. False (errno set, nothing kept) when any step fails.
    bool Keep(const SecureBytes& Block);
    /// The kept block; nothing when there is no journal, or it is not one of ours (another
    /// token's, damaged, or not the customer's own 0600 file).
    std::optional<SecureBytes> Kept() const;
    /// Removes the journal and syncs the folder; true when none is left.
    bool Remove();

private:
    std::string FSerial;
    std::string FLabel;
};

}  // namespace brelo
