// A SoftHSM2 token behind the PKCS#11 test module, holding the bank's key block under the login's
// PIN, and a key folder to move onto it with brelo-keytool. The fault matrix and the round-trip
// counts share it; pkcs11-tool, an independent client, tells what the token holds afterwards.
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
};

class BankToken {
public:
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
    std::vector<std::string> ToolArgs(const std::string& PinValue) const;
    void WriteObject(const std::string& PinValue, const std::string& Label,
                     const ByteString& Value);
    ByteString ReadObject(const std::string& PinValue, const std::string& Label);
    std::string Classify(const ByteString& Cell) const;

    TokenPath path_;
    SoftHsmStore store_;
    TempDir keys_{"brelo-matrix-keys"}, snapshot_{"brelo-matrix-snapshot"},
        work_{"brelo-matrix-work"}, locks_{"brelo-matrix-locks"}, state_{"brelo-matrix-state"};
    std::vector<ByteString> files_, bank_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace brelo::test
