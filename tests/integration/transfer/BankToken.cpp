#include "BankToken.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "brelo_test/ReferencePins.h"
#include "core/Crypto.h"
#include "core/Streams.h"
#include "token/BreloUsbTokenUtils.h"
#include "token/TokenBlock.h"
#include "token/ZipCell.h"

namespace brelo::test {
namespace {

const std::string kLogin = "USER01";
const std::string kPassword = "Пароль-2";
const std::string kLabel = "Matrix key";

std::string Pin(const std::string& Text) {
    return ReferencePin(Text);
}

ByteString BlockOf(const std::vector<ByteString>& Entries) {
    TBreloUsbTokenFileDataHolder holder;
    for (std::size_t i = 0; i < Entries.size(); ++i)
        holder.SetData(static_cast<int>(i), Entries[i]);
    return TokenBlock::Serialize(holder);
}

}  // namespace

std::string TokenState::Describe() const {
    std::ostringstream out;
    out << "PIN=" << (opensWith.empty() ? "none" : opensWith) << " current=" << current
        << " pending=" << pending << " block=" << block << (journal ? " (journal)" : "");
    return out.str();
}

BankToken::BankToken()
    : inspector_(kSoftHsmModule, kLabel, Pin(kLogin), Pin(kPassword), work_.path()) {}

void BankToken::Prepare(const TokenPath& Path) {
    RequireProgram("pkcs11-tool", "opensc");
    RequireProgram("openssl", "openssl");
    const CommandResult made =
        RunCommand({"bash", BRELO_MAKE_KEY_FOLDER, keys_.path().string(), kLogin, kPassword});
    ASSERT_TRUE(made.ok()) << made.err;
    std::filesystem::remove_all(keys_ / ".fixture");
    std::vector<ByteString> files;
    for (const char* name : {"CA.CER", "TRANSPORT.CER", "USER01.CER", "USER01.KEY"})
        files.push_back(ReadFile(keys_ / name));

    store_.InitToken(kLabel, "87654321", Pin(kLogin));
    std::vector<ByteString> bank = {"", "", "",         "",        "", "", "req",      "new key",
                                    "", "", "old cert", "old key", "", "", "fourteen", "fifteen"};
    if (Path.oneBlock) {
        // As large as the new block, on a token with room for one of them.
        bank[10] = ByteString(4000, 'o');
        std::vector<ByteString> next(16);
        for (std::size_t i = 0; i < 4; ++i) next[i] = files[i];
        next[14] = bank[14];
        next[15] = bank[15];
        const std::size_t largest = std::max(BlockOf(next).size(), BlockOf(bank).size());
        env_.push_back(
            std::make_unique<ScopedEnv>("BRELO_P11_CAPACITY", std::to_string(largest + 300)));
    }
    WriteObject(Pin(kLogin), "BreloKeys", BlockOf(bank));
    inspector_.Expect(files, bank, Path.compressed);
    inspector_.JournalIn(state_.path());
    std::filesystem::copy(store_.folder() / "tokens", snapshot_.path() / "tokens",
                          std::filesystem::copy_options::recursive);
    env_.push_back(std::make_unique<ScopedEnv>(
        "BRELO_P11_MANUFACTURER", Path.compressed ? "RSA Security Inc." : "SafeNet, Inc."));
    env_.push_back(std::make_unique<ScopedEnv>("BRELO_P11_TOTAL_PRIVATE", "65536"));
    env_.push_back(std::make_unique<ScopedEnv>("BRELO_P11_FAULT_MODULE",
                                               Path.compressed ? "libpkcs11.so" : "libeToken.so"));
    env_.push_back(std::make_unique<ScopedEnv>("BRELO_TOKEN_LOCK_DIR", locks_.path().string()));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_STATE_HOME", state_.path().string()));
    if (Path.inPlace)
        env_.push_back(std::make_unique<ScopedEnv>("BRELO_P11_DATA_VALUE_WRITABLE", "1"));
}

void BankToken::WriteObject(const std::string& PinValue, const std::string& Label,
                            const ByteString& Value) {
    WriteFile(work_ / "value", Value);
    auto args = inspector_.ToolArgs(PinValue);
    args.insert(args.end(), {"--application-label", "Brelo", "--label", Label, "--private",
                             "--write-object", (work_ / "value").string()});
    const CommandResult r = RunCommand(args);
    ASSERT_TRUE(r.ok()) << r.err;
}

void BankToken::Restore() {
    std::filesystem::remove_all(state_ / "brelo-keytransfer");
    std::filesystem::remove_all(store_.folder() / "tokens");
    std::filesystem::copy(snapshot_.path() / "tokens", store_.folder() / "tokens",
                          std::filesystem::copy_options::recursive);
}

CommandResult BankToken::Transfer(
    const std::vector<std::pair<const char*, std::string>>& Faults) const {
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const auto& [name, value] : Faults)
        set.push_back(std::make_unique<ScopedEnv>(name, value));
    return RunCommand(
        {BRELO_KEYTOOL, "transfer", "--login", kLogin, "--keys", keys_.path().string(), "--first"},
        kPassword + "\n");
}

TokenState BankToken::Inspect() {
    return inspector_.Inspect();
}

void TokenInspector::Expect(std::vector<ByteString> Files, std::vector<ByteString> Bank,
                            bool Compressed) {
    files_ = std::move(Files);
    bank_ = std::move(Bank);
    compressed_ = Compressed;
}

std::vector<std::string> TokenInspector::ToolArgs(const std::string& PinValue) const {
    return {"pkcs11-tool", "--module", module_,  "--token-label", label_,
            "--login",     "--pin",    PinValue, "--type",        "data"};
}

std::string TokenInspector::Classify(const ByteString& Cell) const {
    try {
        TMemoryStream stream(Cell);
        std::unique_ptr<TMemoryStream> plain;
        if (compressed_ && Cell.substr(0, 2) == "PK")
            plain = ZipCell::Decompress(stream);
        TBreloUsbTokenFileDataHolder holder;
        TokenBlock::Parse(plain ? *plain : stream, holder);
        bool isNew = true, isOld = true;
        for (int i = 0; i < 16; ++i) {
            const ByteString& entry = holder.GetData(i);
            const auto at = static_cast<std::size_t>(i);
            isOld = isOld && entry == bank_[at];
            const ByteString expected = i < 4                   ? files_[at]
                                        : i < 14 || compressed_ ? ByteString()
                                                                : bank_[at];
            isNew = isNew && entry == expected;
        }
        return isNew ? "new" : isOld ? "old" : "mixed";
    } catch (const std::exception&) {
        return "mixed";
    }
}

TokenState TokenInspector::Inspect() const {
    TokenState state;
    CommandResult listed;
    for (const char* who : {"password", "login"}) {
        auto args = ToolArgs(who == std::string("password") ? passwordPin_ : loginPin_);
        args.push_back("--list-objects");
        listed = RunCommand(args);
        if (listed.ok()) {
            state.opensWith = who;
            break;
        }
    }
    if (state.opensWith.empty())
        return state;
    std::istringstream lines(listed.out);
    std::string pendingLabel;
    for (std::string line; std::getline(lines, line);) {
        const auto quote = line.find('\'');
        if (line.find("label:") == std::string::npos || quote == std::string::npos)
            continue;
        const std::string label = line.substr(quote + 1, line.rfind('\'') - quote - 1);
        state.current += label == "BreloKeys";
        if (label.starts_with("BreloKeys.new")) {
            ++state.pending;
            pendingLabel = label;
        }
    }
    const std::string& pin = state.opensWith == "password" ? passwordPin_ : loginPin_;
    // A pending object counts when its value matches the digest in its label.
    if (state.pending > 0) {
        const ByteString value = ReadObject(pin, pendingLabel);
        const std::string digest = HexLower(Sha256(value).substr(0, 16));
        if (pendingLabel == "BreloKeys.new:" + digest) {
            state.block = Classify(value);
            return state;
        }
    }
    if (state.current > 0) {
        state.block = Classify(ReadObject(pin, "BreloKeys"));
        return state;
    }
    // Nothing on the token: the block is the journal's, which the next write puts back.
    if (journalRoot_.empty())
        return state;
    for (const auto& entry : std::filesystem::directory_iterator(journalRoot_)) {
        for (const auto& file : std::filesystem::directory_iterator(entry.path())) {
            if (file.path().extension() == ".new")
                continue;  // not yet renamed into place: no journal
            const ByteString content = ReadFile(file.path());
            std::size_t at = 0;
            for (int line = 0; line < 3 && at != std::string::npos; ++line)
                at = content.find('\n', at) + 1;
            state.journal = true;
            state.block = Classify(content.substr(at + 32));
        }
    }
    return state;
}

bool BankToken::NoJournal() const {
    const std::filesystem::path folder = state_ / "brelo-keytransfer";
    return !std::filesystem::exists(folder) || std::filesystem::is_empty(folder);
}

ByteString TokenInspector::ReadObject(const std::string& PinValue, const std::string& Label) const {
    auto args = ToolArgs(PinValue);
    args.insert(args.end(), {"--application-label", "Brelo", "--label", Label, "--read-object",
                             "--output-file", (work_ / "read").string()});
    const CommandResult read = RunCommand(args);
    return read.ok() ? ReadFile(work_ / "read") : ByteString("unreadable");
}

}  // namespace brelo::test
