// A SoftHSM2 token behind the PKCS#11 test module, holding the bank's key block under the login's
// PIN, and a key folder to move onto it with brelo-keytool. The fault matrix and the round-trip
// counts share it; pkcs11-tool, an independent client, tells what the token holds afterwards
// (TokenInspector, which the openCryptoki tests use on their token too).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "brelo_test/Command.h"
#include "brelo_test/ScopedEnv.h"
#include "brelo_test/SoftHsmStore.h"
#include "brelo_test/TempDir.h"
#include "core/ByteString.h"

namespace brelo::test {

/// How the token takes a new block.
struct TokenPath {
    bool inPlace = false;     // the library changes a data object's value in place
    bool compressed = false;  // the maker packs the block (a zip cell)
    bool oneBlock = false;    // room for one block: the replace destroys first
};

/// What pkcs11-tool finds on the token.
struct TokenState {
    std::string opensWith;  // "password", "login" or "" (neither derived PIN)
    int current = 0;        // objects labelled BreloKeys
    int pending = 0;        // objects labelled BreloKeys.new (with their digest)
    std::string block;      // "new", "old" or "mixed": the block that counts
    bool journal = false;   // the block that counts is the workstation's journal
    std::string Describe() const;
    /// The transfer is done: the password's PIN opens one "BreloKeys" with the new block.
    bool Finished() const {
        return opensWith == "password" && current == 1 && pending == 0 && block == "new";
    }
};

/// Reads a token with pkcs11-tool under the PINs derived from the login and the password, and
/// tells which block counts: "new" when entries 0 to 3 are the key files, 4 to 13 empty and 14,
/// 15 the bank's (empty on a compressed kind, whose writes empty them); "old" when the block is
/// the bank's; "mixed" otherwise.
class TokenInspector {
public:
    TokenInspector(std::string Module, std::string Label, std::string LoginPin,
                   std::string PasswordPin, std::filesystem::path Work)
        : module_(std::move(Module)),
          label_(std::move(Label)),
          loginPin_(std::move(LoginPin)),
          passwordPin_(std::move(PasswordPin)),
          work_(std::move(Work)) {}

    /// The key files (entries 0 to 3) and the bank's block the token began with.
    void Expect(std::vector<ByteString> Files, std::vector<ByteString> Bank, bool Compressed);
    /// With no block on the token, the block in the journal under JournalRoot counts.
    void JournalIn(std::filesystem::path JournalRoot) { journalRoot_ = std::move(JournalRoot); }

    TokenState Inspect() const;
    std::string Classify(const ByteString& Cell) const;
    std::vector<std::string> ToolArgs(const std::string& PinValue) const;
    ByteString ReadObject(const std::string& PinValue, const std::string& Label) const;

private:
    std::string module_, label_, loginPin_, passwordPin_;
    std::filesystem::path work_, journalRoot_;
    std::vector<ByteString> files_, bank_;
    bool compressed_ = false;
};

class BankToken {
public:
    BankToken();
    /// Sets up the store, the key folder and the test module's settings; ASSERT-style failures
    /// are reported to the running test.
    void Prepare(const TokenPath& Path);

    /// brelo-keytool transfer --first with the password, the test module's faults set meanwhile.
    CommandResult Transfer(const std::vector<std::pair<const char*, std::string>>& Faults) const;
    /// The token as prepared, and no journal.
    void Restore();
    TokenState Inspect();
    bool NoJournal() const;
    const TempDir& Work() const { return work_; }

private:
    void WriteObject(const std::string& PinValue, const std::string& Label,
                     const ByteString& Value);

    SoftHsmStore store_;
    TempDir keys_{"brelo-matrix-keys"}, snapshot_{"brelo-matrix-snapshot"},
        work_{"brelo-matrix-work"}, locks_{"brelo-matrix-locks"}, state_{"brelo-matrix-state"};
    TokenInspector inspector_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace brelo::test
