/*
 * Gives each key-transfer test a real token and key folder, then reads back what the transfer
 * left. The constructor starts the transfer subsystem on a private SoftHSM2 store. PrepareToken
 * initialises a token and writes a zeroed keys object under a PIN derived from a login.
 * MakeKeyFolder builds the key files with a shell script and openssl. TokenEntries and
 * TokenOpensWith then inspect the token through separate pkcs11-tool runs. Services are made only
 * on first use, so they see tokens prepared before then, and the destructor drops them before
 * shutting the subsystem down.
 */
#include "KeyTransferOnToken.h"

#include <filesystem>
#include <stdexcept>

#include "brelo_test/Command.h"
#include "brelo_test/Pkcs11Tool.h"
#include "brelo_test/ReferencePins.h"
#include "core/Streams.h"
#include "demo/GostKeyPair.h"

namespace brelo::test {

namespace {

const std::string SoPin = "87654321";

std::string Pin(const std::string& Text) {
    return ReferencePin(Text);
}

// The stored block: sixteen entries, each a 2-byte little-endian length and its bytes.
std::vector<ByteString> ParseBlock(const ByteString& Block) {
    std::vector<ByteString> entries;
    std::size_t pos = 0;
    for (int i = 0; i < 16; ++i) {
        if (pos + 2 > Block.size())
            throw std::runtime_error("key block ends early");
        // The two length bytes are little-endian, so 0x05 0x01 gives 5 | 1 << 8 = 261.
        const std::size_t length = static_cast<unsigned char>(Block[pos]) |
                                   static_cast<unsigned char>(Block[pos + 1]) << 8;
        // Checked before substr, so a length running past the end throws instead of returning a
        // short entry.
        if (pos + 2 + length > Block.size())
            throw std::runtime_error("key block entry too long");
        entries.push_back(Block.substr(pos + 2, length));
        pos += 2 + length;
    }
    // Bytes after the sixteenth entry are ignored.
    return entries;
}

}  // namespace

KeyTransferOnToken::KeyTransferOnToken() : FStore(std::make_unique<SoftHsmStore>()) {
    StartUpKeyTransfer();
}

KeyTransferOnToken::~KeyTransferOnToken() {
    // Reset first so the services are gone before the subsystem they were made on stops.
    FServices.reset();
    ShutDownKeyTransfer();  // the next test's store is read afresh
}

void KeyTransferOnToken::PrepareToken(const std::string& Label, const std::string& PinLogin) {
    FStore->InitToken(Label, SoPin, Pin(PinLogin));
    // Thirty-two zero bytes are sixteen zero lengths, which ParseBlock reads as sixteen empty
    // entries.
    WriteKeysObject(kSoftHsmModule, Label, Pin(PinLogin), ByteString(32, '\0'));
}

void KeyTransferOnToken::MakeKeyFolder(bool Gost) {
    RequireProgram("openssl", "openssl");
    const CommandResult made =
        RunCommand({"bash", BRELO_MAKE_KEY_FOLDER, KeyFolder(), Login, Password});
    if (!made.ok())
        throw std::runtime_error("make_key_folder.sh failed: " + made.err);
    std::filesystem::remove_all(FKeys / ".fixture");
    if (Gost)
        MakeGostKeyPair(KeyFolder(), Login, Password);
}

ByteString KeyTransferOnToken::KeyFile(const std::string& Name) const {
    return ReadFileBytes((FKeys / Name).string());
}

TKeyTransferServices& KeyTransferOnToken::Services() {
    if (!FServices)
        FServices = std::make_unique<TKeyTransferServices>();
    return *FServices;
}

std::vector<ByteString> KeyTransferOnToken::TokenEntries(const std::string& Label,
                                                         const std::string& PinText) {
    return ParseBlock(ReadKeysObject(kSoftHsmModule, Label, Pin(PinText)));
}

bool KeyTransferOnToken::TokenOpensWith(const std::string& Label, const std::string& PinText) {
    return RunCommand({"pkcs11-tool", "--module", kSoftHsmModule, "--token-label", Label, "--login",
                       "--pin", Pin(PinText), "--list-objects", "--type", "data"})
        .ok();
}

}  // namespace brelo::test
