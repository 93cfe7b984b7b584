// WriteKeysProc and the read hooks on real SoftHSM2 tokens, one per vendor kind, checked by
// an independent client (pkcs11-tool) that logs in with the password-derived PIN.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>
#include <typeinfo>
#include <vector>

#include "brelo_test/Command.h"
#include "brelo_test/Pkcs11Tool.h"
#include "brelo_test/ReferencePins.h"
#include "brelo_test/ScopedEnv.h"
#include "brelo_test/SoftHsmStore.h"
#include "brelo_test/TempDir.h"
#include "brelo_test/VendorModule.h"
#include "core/Text.h"
#include "token/BreloUsbToken.h"
#include "token/TokenBlock.h"
#include "token/TokenJournal.h"
#include "token/TokenLock.h"
#include "token/ZipCell.h"
#include "token/nkiTokenPKCS.h"

namespace brelo {
namespace {

using test::ScopedEnv;

// The PINs are the fixed vectors of reference/pins.md, made apart from this project.
const std::string kLogin = "USER01";
const SecureString kPassword("Пароль-2");
const std::string kLoginPin = "4F9c2A8e";
const std::string kPasswordPin = "5A6d4F9b";
const std::string kSoPin = "87654321";

struct VendorCase {
    std::uint8_t kind;
    const char* label;
    const char* manufacturer;
    const char* library;
    bool compressed;
    std::int32_t cellSize;  // with the counters the fixture makes the module report
};

// The memory counters every token reports in these tests.
constexpr const char* kTotalPrivate = "32768";
constexpr const char* kFreePrivate = "30000";

const VendorCase kVendors[] = {
    {2, "AVTOR key", "avtor", "libAv337CryptokiD.so", false, 15360},
    {3, "SafeNet key", "SafeNet, Inc.", "libeToken.so", false, 32768},
    {4, "SafeSIGN key", "A.E.T. Europe B.V.", "libaetpkss1.so", false, 32768},
    {5, "JaCarta key", "JaCarta", "libjcPKCS11ua.so", false, 30000},
    {6, "RSA key", "RSA Security Inc.", "libpkcs11.so", true, 32768},
    {7, "Vasco key", "Oberthur Technologies", "libVdsPKCS1132.so", false, 32768},
    {8, "Avest key", "AvestUA", "libavcryptokinxt.so", false, 15360},
    {9, "Gemalto key", "Gemalto", "libgtop11dotnet.so", false, 12160},
};

const VendorCase& Vendor(std::uint8_t kind) {
    for (const VendorCase& v : kVendors) {
        if (v.kind == kind) {
            return v;
        }
    }
    throw std::logic_error("no vendor kind " + std::to_string(kind));
}

// The maker after kind in the makers' table, the first after the last.
std::uint8_t NextMaker(std::uint8_t kind) {
    const auto makers = PKCSMakers();
    for (std::size_t i = 0; i < makers.size(); ++i) {
        if (makers[i].Kind == kind) {
            return makers[(i + 1) % makers.size()].Kind;
        }
    }
    throw std::logic_error("no maker of kind " + std::to_string(kind));
}

ByteString BlockOf(const std::vector<ByteString>& entries) {
    TBreloUsbTokenFileDataHolder holder;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        holder.SetData(static_cast<int>(i), entries[i]);
    }
    return TokenBlock::Serialize(holder);
}

std::vector<ByteString> EntriesOf(const ByteString& cell, bool compressed) {
    TMemoryStream stream(cell);
    std::unique_ptr<TMemoryStream> plain = compressed ? ZipCell::Decompress(stream) : nullptr;
    TBreloUsbTokenFileDataHolder holder;
    TokenBlock::Parse(plain ? *plain : stream, holder);
    std::vector<ByteString> entries;
    for (int i = 0; i < 16; ++i) {
        entries.push_back(holder.GetData(i));
    }
    return entries;
}

/// The block a bank hands out: entries 6 to 15 hold leftovers, 0 to 5 are empty.
const std::vector<ByteString> kBankEntries = {
    "",          "",         "",         "",
    "",          "",         "req",      "new key",
    "req2",      "new key2", "old cert", "old key",
    "old cert2", "old key2", "fourteen", ByteString("fif\0teen", 8)};

/// The six key files of the customer; bytes 0 and line breaks pass unchanged.
const std::vector<ByteString> kFiles = {"-----BEGIN CERTIFICATE-----\r\nCA\r\n",
                                        "transport\0cert",
                                        ByteString(3000, 'u'),
                                        "-----BEGIN RSA PRIVATE KEY-----\n\x01\x00\xff",
                                        "",
                                        ""};

std::string LoginPin() {
    return kLoginPin;
}
std::string PasswordPin() {
    return kPasswordPin;
}

class TokenOnSoftHsm : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(test::VendorLibraryPathProblem(), "");
        store_ = std::make_unique<test::SoftHsmStore>();
        state_ = std::make_unique<ScopedEnv>("XDG_STATE_HOME", stateDir_.path().string());
        RegisterBreloUsbTokenHooks();
    }
    void TearDown() override {
        ReleaseBreloUsbTokens();
        env_.clear();
        store_.reset();
    }

    void Env(const std::string& name, const std::optional<std::string>& value) {
        env_.push_back(std::make_unique<ScopedEnv>(name, value));
    }
    void Inject(const std::string& function, const std::string& rv,
                const std::string& times = "1") {
        Env("BRELO_P11_FAIL_FUNCTION", function);
        Env("BRELO_P11_FAIL_RV", rv);
        Env("BRELO_P11_FAIL_TIMES", times);
    }
    void StopInjecting() { Env("BRELO_P11_FAIL_FUNCTION", std::nullopt); }
    /// A fresh run on an empty store: tokens, settings and the store of the last case go.
    void RestartStore() {
        ReleaseBreloUsbTokens();
        env_.clear();
        store_.reset();  // its SOFTHSM2_CONF goes before the next store sets its own
        store_ = std::make_unique<test::SoftHsmStore>();
    }

    /// The labels of the data objects pkcs11-tool finds on the token, logged in with Pin; a
    /// pending label is shown without the digest it carries.
    std::vector<std::string> DataLabels(std::uint8_t kind, const std::string& pin) {
        const test::CommandResult r = test::RunCommand(
            {"pkcs11-tool", "--module", test::kSoftHsmModule, "--token-label", Vendor(kind).label,
             "--login", "--pin", pin, "--list-objects", "--type", "data"});
        EXPECT_TRUE(r.ok()) << r.err;
        std::vector<std::string> labels;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            const auto quote = line.find('\'');
            if (line.find("label:") != std::string::npos && quote != std::string::npos) {
                const std::string label = line.substr(quote + 1, line.rfind('\'') - quote - 1);
                labels.push_back(label.starts_with("BreloKeys.new:") ? "BreloKeys.new" : label);
            }
        }
        return labels;
    }

    /// The user PIN flags the token reports through the vendor library.
    CK_FLAGS PinFlags(std::uint8_t kind) {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(PKCSLibraryOfKind(kind)->GetTokenInfoBySerial(serials_[kind], info), CKR_OK);
        return info.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
    }

    /// The entries as the RSA kind or another kind stores kFiles over kBankEntries.
    static std::vector<ByteString> Transferred(bool compressed) {
        std::vector<ByteString> entries(16);
        for (int i = 0; i < 16; ++i) {
            const bool kept = i >= 14 && !compressed;
            entries[i] = i < 6 ? kFiles[i] : kept ? kBankEntries[i] : ByteString();
        }
        return entries;
    }

    /// Tokens of these kinds, each with its maker's manufacturer ID and the bank's block under
    /// a user PIN derived from the login; the uninitialised slot reports Blank's maker.
    void PrepareTokens(std::initializer_list<std::uint8_t> kinds, std::uint8_t blank,
                       bool withObject = true) {
        std::string makers;
        for (std::uint8_t kind : kinds) {
            const VendorCase& v = Vendor(kind);
            serials_[kind] = store_->InitToken(v.label, kSoPin, LoginPin());
            if (withObject) {
                test::WriteKeysObject(test::kSoftHsmModule, v.label, LoginPin(),
                                      BlockOf(kBankEntries));
            }
            makers += std::string(v.label) + "=" + v.manufacturer + ";";
        }
        Env("BRELO_P11_MANUFACTURER", makers + Vendor(blank).manufacturer);
        Env("BRELO_P11_TOTAL_PRIVATE", kTotalPrivate);
        Env("BRELO_P11_FREE_PRIVATE", kFreePrivate);
    }

    std::string Line(std::uint8_t kind) {
        return TBreloUsbTokenInt::PadTokenName(Vendor(kind).label) + "[" + serials_[kind] + "]";
    }

    /// The token of this kind as the wizard's device list names it.
    TTokenIdentity Listed(std::uint8_t kind) {
        const TBreloUsbTokenList list(kind, 1);
        for (int i = 0; i < list.Count(); ++i) {
            if (list.Items(i).Name() == Vendor(kind).label) {
                return list.Items(i).Identity();
            }
        }
        ADD_FAILURE() << "no token of kind " << int(kind) << " is listed";
        return {};
    }

    void WriteKeys(std::uint8_t kind, const std::string& login = kLogin,
                   const std::vector<ByteString>& f = kFiles) {
        WriteKeysProc(Listed(kind), kPassword, login, f[0], f[1], f[2], f[3], f[4], f[5]);
    }

    /// The stored cell as pkcs11-tool reads it, logged in with Pin.
    ByteString Stored(std::uint8_t kind, const std::string& pin) {
        return test::ReadKeysObject(test::kSoftHsmModule, Vendor(kind).label, pin);
    }

    /// No session of this process stays open or logged in on the token.
    void ExpectNoSessionLeft(std::uint8_t kind) {
        TnkiPKCS* library = PKCSLibraryOfKind(kind);
        ASSERT_TRUE(library->IsUsable());
        CK_TOKEN_INFO info{};
        ASSERT_EQ(library->GetTokenInfoBySerial(serials_[kind], info), CKR_OK);
        if (info.ulSessionCount != CK_UNAVAILABLE_INFORMATION) {
            EXPECT_EQ(info.ulSessionCount, 0u) << Vendor(kind).label;
        }
        TPkcsSession session;
        CK_SLOT_ID slot = 0;
        ASSERT_EQ(library->OpenSessionBySerial(session, slot, serials_[kind]), CKR_OK);
        CK_SESSION_INFO state{};
        ASSERT_EQ(library->Functions()->C_GetSessionInfo(session.Handle(), &state), CKR_OK);
        EXPECT_EQ(state.state, static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION))
            << "a logged-in session was left open";
    }

    /// The files in the journal folder (none once every write has finished).
    std::vector<std::string> JournalFiles() const {
        std::vector<std::string> names;
        const std::filesystem::path folder = TTokenJournal::Folder();
        if (std::filesystem::exists(folder)) {
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                names.push_back(entry.path().filename().string());
            }
        }
        return names;
    }

    std::unique_ptr<test::SoftHsmStore> store_;
    test::TempDir stateDir_{"brelo-state"};
    std::unique_ptr<ScopedEnv> state_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    std::map<std::uint8_t, std::string> serials_;
};

// ---- one table over the eight vendor kinds ----

class EachVendor : public TokenOnSoftHsm, public ::testing::WithParamInterface<VendorCase> {};

TEST_P(EachVendor, ListsItsTokenAndTakesTheKeys) {
    const VendorCase& v = GetParam();
    // A decoy of another maker must not be listed by this kind.
    const std::uint8_t decoy = NextMaker(v.kind);
    PrepareTokens({v.kind, decoy}, v.kind);

    TBreloUsbTokenList initialised(v.kind, 1);
    ASSERT_EQ(initialised.Count(), 1);
    EXPECT_EQ(initialised.Items(0).Name(), v.label);
    EXPECT_EQ(initialised.Items(0).UID(), serials_[v.kind]);
    EXPECT_EQ(initialised.Items(0).UID().size(), 16u);
    EXPECT_EQ(initialised.Items(0).Kind(), v.kind);
    TBreloUsbTokenList blank(v.kind, 2);
    ASSERT_EQ(blank.Count(), 1);  // SoftHSM2's free slot
    EXPECT_NE(blank.Items(0).Name(), v.label);
    EXPECT_EQ(TBreloUsbTokenList(v.kind, 0).Count(), 2);

    WriteKeys(v.kind);

    const ByteString cell = Stored(v.kind, PasswordPin());
    EXPECT_EQ(cell.substr(0, 2) == "PK", v.compressed);
    const std::vector<ByteString> stored = EntriesOf(cell, v.compressed);
    for (int i = 0; i < 16; ++i) {
        // The RSA kind empties 10 to 15 on every write; the others keep 14 and 15.
        const bool kept = i >= 14 && !v.compressed;
        const ByteString expected = i < 6 ? kFiles[i] : kept ? kBankEntries[i] : ByteString();
        EXPECT_EQ(stored[i], expected) << v.label << " entry " << i;
    }
    // The login-derived PIN no longer opens it.
    try {
        Stored(v.kind, LoginPin());
        FAIL() << "the login's PIN still opens the token";
    } catch (const std::runtime_error& e) {
        // Refused at the login, not for want of the object.
        EXPECT_NE(std::string(e.what()).find("C_Login failed: rv = CKR_PIN_INCORRECT"),
                  std::string::npos)
            << e.what();
    }

    // The read hooks, as the crypto formats use them, with the password.
    const std::string keyPath = "USBToken:" + std::string(v.label) + "\\";
    for (int i = 0; i < 6; ++i) {
        TMemoryStream data;
        EXPECT_EQ(TBreloUsbTokenInt::ReadTokenFile(keyPath, i, kPassword, data), true);
        EXPECT_EQ(data.Bytes(), kFiles[i]) << v.label << " entry " << i;
    }
    TBreloUsbTokenFileDataHolder holder;
    TBreloUsbTokenInt::ReadTokenData(keyPath, kPassword, holder);
    EXPECT_EQ(holder.GetData(14), v.compressed ? "" : "fourteen");
    TUsbTokenInfo info;
    TBreloUsbTokenInt::GetTokenInfo(keyPath, info);
    EXPECT_EQ(info.SerialNumber, serials_[v.kind]);
    EXPECT_EQ(info.TokenType, v.kind);
    ExpectNoSessionLeft(v.kind);
}

INSTANTIATE_TEST_SUITE_P(Token, EachVendor, ::testing::ValuesIn(kVendors),
                         [](const ::testing::TestParamInfo<VendorCase>& param) {
                             std::string name = param.param.label;
                             return name.substr(0, name.find(' '));
                         });

// A maker added to the makers' table is listed and written here too.
TEST(EachVendorRows, EveryMakerHasOne) {
    for (const TPKCSMaker& maker : PKCSMakers()) {
        EXPECT_TRUE(std::any_of(std::begin(kVendors), std::end(kVendors), [&](const VendorCase& v) {
            return v.kind == maker.Kind;
        })) << maker.ClassName;
    }
}

// ---- the hooks nothing in the wizard calls, on one kind ----

TEST_F(TokenOnSoftHsm, InstallCertsChangePinAndUnblockPin) {
    const std::string puk = "A";
    serials_[3] = store_->InitToken("SafeNet key", "1A7e0D6b", LoginPin());
    test::WriteKeysObject(test::kSoftHsmModule, "SafeNet key", LoginPin(),
                          BlockOf({"ca", "tr", "cert", "key", "gcert", "gkey", "req", "new key",
                                   "req2", "new key2"}));
    Env("BRELO_P11_MANUFACTURER", "SafeNet, Inc.");

    InstallCertsProc("SafeNet key", kPassword, kLogin, "installed cert", "installed gost cert");
    const std::vector<ByteString> installed = EntriesOf(Stored(3, PasswordPin()), false);
    const std::vector<ByteString> expected = {"ca",
                                              "tr",
                                              "installed cert",
                                              "new key",
                                              "installed gost cert",
                                              "new key2",
                                              "",
                                              "",
                                              "",
                                              "",
                                              "cert",
                                              "key",
                                              "gcert",
                                              "gkey",
                                              "",
                                              ""};
    EXPECT_EQ(installed, expected);

    ChangePinProc("SafeNet key", SecureString("secret-1"), kPassword);
    EXPECT_EQ(EntriesOf(Stored(3, "7C2b0A4e"), false), expected);

    UnblockPinProc("SafeNet key", SecureString("p@ss w0rd"), SecureString(puk));
    EXPECT_EQ(EntriesOf(Stored(3, "8A3e0D5b"), false), expected);
    ExpectNoSessionLeft(3);
}

// ---- failures ----

TEST_F(TokenOnSoftHsm, WrongPinIsBadPinWithTriesLeft) {
    PrepareTokens({3}, 3);
    try {
        WriteKeys(3, "USER02");
        FAIL() << "opened with a wrong PIN";
    } catch (const ExceptionNkiBadPin& e) {
        EXPECT_EQ(e.Code, CKR_PIN_INCORRECT);
        EXPECT_EQ(e.TriesLeft, 2);  // SoftHSM2 shows no final try
    }
    EXPECT_EQ(EntriesOf(Stored(3, LoginPin()), false), kBankEntries);
    ExpectNoSessionLeft(3);
}

TEST_F(TokenOnSoftHsm, DestroyingAnOpenTokenLeavesNoSession) {
    PrepareTokens({3}, 3);
    std::unique_ptr<TnkiToken> token = PKCSTokenClass(3).Create(Vendor(3).label, {}, serials_[3]);
    token->Open(SecureString(LoginPin()), true);
    ASSERT_TRUE(token->IsOpen());
    token.reset();
    ExpectNoSessionLeft(3);
}

// A token with a PIN and no block reads as an empty one; the transfer creates the block.
TEST_F(TokenOnSoftHsm, TokenWithoutABlockGetsOneFromTheTransfer) {
    PrepareTokens({3}, 3, false);
    TBreloUsbTokenFileDataHolder holder;
    ASSERT_TRUE(ReadTokenDataProc(Line(3), SecureString(kLogin), holder));
    EXPECT_EQ(holder.GetData(0), "");
    WriteKeys(3);
    std::vector<ByteString> expected = Transferred(false);
    expected[14] = expected[15] = "";
    EXPECT_EQ(EntriesOf(Stored(3, PasswordPin()), false), expected);
    EXPECT_EQ(DataLabels(3, PasswordPin()), std::vector<std::string>{"BreloKeys"});
    ExpectNoSessionLeft(3);
}

// A value of no bytes is a damaged block, and the sentence says so.
TEST_F(TokenOnSoftHsm, EmptyValueIsADamagedBlock) {
    PrepareTokens({3}, 3, false);
    test::WriteKeysObject(test::kSoftHsmModule, "SafeNet key", LoginPin(), "");
    TBreloUsbTokenFileDataHolder holder;
    try {
        ReadTokenDataProc(Line(3), SecureString(kLogin), holder);
        FAIL() << "read";
    } catch (const EBlockSizeError& e) {
        EXPECT_EQ(e.Message(),
                  "Блок ключей на USB-токене повреждён: в нём нет ни одной записи. "
                  "Обратитесь в банк.");
    }
}

TEST_F(TokenOnSoftHsm, OversizedInputIsRefusedBeforeWriting) {
    PrepareTokens({2}, 2);  // AVTOR: a cell of 15,360 bytes
    std::vector<ByteString> files = kFiles;
    files[2] = ByteString(16000, 'c');
    EXPECT_THROW(WriteKeys(2, kLogin, files), EOutOfResources);
    files[2] = ByteString(65536, 'c');
    EXPECT_THROW(WriteKeys(2, kLogin, files), EBlockSizeError);
    EXPECT_EQ(EntriesOf(Stored(2, LoginPin()), false), kBankEntries);
    ExpectNoSessionLeft(2);
}

TEST_F(TokenOnSoftHsm, CorruptStoredBlocksGiveTheBlockSizeError) {
    const ByteString corrupt[] = {BlockOf({"a", "b"}).substr(0, 20),
                                  ByteString("\x00\x00\x00\x00\xF4\x01zz", 8)};
    for (const ByteString& cell : corrupt) {
        PrepareTokens({3}, 3, false);
        test::WriteKeysObject(test::kSoftHsmModule, "SafeNet key", LoginPin(), cell);
        EXPECT_THROW(WriteKeys(3), EBlockSizeError);
        EXPECT_EQ(Stored(3, LoginPin()), cell);
        ExpectNoSessionLeft(3);
        RestartStore();
    }
}

TEST_F(TokenOnSoftHsm, RsaCellsStartingWithZeroBytesAreReadUnpackedAndBombsRefused) {
    PrepareTokens({6}, 6, false);
    const ByteString plain = BlockOf({"", "transport", "", "user key"});
    test::WriteKeysObject(test::kSoftHsmModule, "RSA key", LoginPin(), plain);
    TBreloUsbTokenFileDataHolder holder;
    ASSERT_TRUE(ReadTokenDataProc(Line(6), SecureString(kLogin), holder));
    EXPECT_EQ(holder.GetData(3), "user key");

    TMemoryStream huge(ByteString(ZipCell::MaxExpanded + 16, '\0').replace(0, 2, "\x01\x00"));
    const ByteString bomb = ZipCell::Compress(huge)->Bytes();
    ReleaseBreloUsbTokens();
    env_.clear();
    store_.reset();  // its SOFTHSM2_CONF goes before the next store sets its own
    store_ = std::make_unique<test::SoftHsmStore>();
    PrepareTokens({6}, 6, false);
    test::WriteKeysObject(test::kSoftHsmModule, "RSA key", LoginPin(), bomb);
    EXPECT_THROW(ReadTokenDataProc(Line(6), SecureString(kLogin), holder), ZipCell::EZipCellError);
    ExpectNoSessionLeft(6);
}

// ---- one write, one outcome; success is success; no PIN try spent by the program ----

TEST_F(TokenOnSoftHsm, RefusedPinChangeIsFinalOnTheRsaKind) {
    PrepareTokens({6}, 6);
    Env("BRELO_P11_PIN_TRIES", "10");
    Inject("C_SetPIN", "CKR_PIN_INCORRECT");
    EXPECT_THROW(WriteKeys(6), ExceptionNkiBadPin);
    StopInjecting();
    EXPECT_EQ(PinFlags(6) & (CKF_USER_PIN_LOCKED | CKF_USER_PIN_FINAL_TRY), 0u);
    const std::vector<ByteString> stored = EntriesOf(Stored(6, LoginPin()), true);
    EXPECT_EQ(stored[3], "");  // the bank's block is back
    EXPECT_EQ(stored[7], "new key");
    ExpectNoSessionLeft(6);
}

// ---- a fault during the write: its code and class, and the bank's block alone remains ----

struct WriteFault {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;  // the fault module's settings
    CK_RV code;
    const std::type_info* raised;  // the exact class
};

void PrintTo(const WriteFault& fault, std::ostream* os) {
    *os << fault.name;
}

class FaultLeavesTheBlock : public TokenOnSoftHsm,
                            public ::testing::WithParamInterface<WriteFault> {};

TEST_P(FaultLeavesTheBlock, RaisesItsCodeAndLeavesOneBlock) {
    PrepareTokens({3}, 3);
    for (const auto& [name, value] : GetParam().env) {
        Env(name, value);
    }
    try {
        WriteKeys(3);
        FAIL() << "written";
    } catch (const ExceptionNki& e) {
        EXPECT_EQ(e.Code, GetParam().code);
        EXPECT_EQ(typeid(e), *GetParam().raised) << typeid(e).name();
    }
    StopInjecting();
    Env("BRELO_P11_VALUE_GROWS", std::nullopt);
    EXPECT_EQ(DataLabels(3, LoginPin()), std::vector<std::string>{"BreloKeys"});
    EXPECT_EQ(EntriesOf(Stored(3, LoginPin()), false), kBankEntries);
    ExpectNoSessionLeft(3);
}

INSTANTIATE_TEST_SUITE_P(
    Token, FaultLeavesTheBlock,
    ::testing::Values(
        WriteFault{"DeviceRemovedOnTheValueChange",
                   {{"BRELO_P11_FAIL_FUNCTION", "C_SetAttributeValue"},
                    {"BRELO_P11_FAIL_RV", "CKR_DEVICE_REMOVED"}},
                   CKR_DEVICE_REMOVED,
                   &typeid(ExceptionNki)},
        // The PIN change fails after the write: the bank's block is put back.
        WriteFault{
            "PinChangeFails",
            {{"BRELO_P11_FAIL_FUNCTION", "C_SetPIN"}, {"BRELO_P11_FAIL_RV", "CKR_DEVICE_ERROR"}},
            CKR_DEVICE_ERROR,
            &typeid(ExceptionNki)},
        // The old block's destruction is refused: the rollback works.
        WriteFault{"FirstDestroyRefused",
                   {{"BRELO_P11_FAIL_FUNCTION", "C_DestroyObject"},
                    {"BRELO_P11_FAIL_RV", "CKR_DEVICE_ERROR"},
                    {"BRELO_P11_FAIL_TIMES", "1"}},
                   CKR_DEVICE_ERROR,
                   &typeid(ExceptionNki)},
        // The new block read back one byte longer than written is not the block written.
        WriteFault{"LongerReadBack",
                   {{"BRELO_P11_VALUE_GROWS", "1"}},
                   kNkiReadBackDiffers,
                   &typeid(ExceptionNkiNotVerified)}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(TokenOnSoftHsm, ReplaceCutShortLeavesTwoBlocksThatOnlyTheNextWriteSettles) {
    PrepareTokens({3}, 3);
    Inject("C_DestroyObject", "CKR_DEVICE_REMOVED", "0");
    try {
        WriteKeys(3);
        FAIL() << "written";
    } catch (const ExceptionNki& e) {
        EXPECT_EQ(typeid(e), typeid(ExceptionNki)) << typeid(e).name();
        EXPECT_EQ(e.Code, 0x32);  // CKR_DEVICE_REMOVED
    }
    StopInjecting();
    const std::vector<std::string> both = {"BreloKeys", "BreloKeys.new"};
    std::vector<std::string> cut = DataLabels(3, LoginPin());
    std::sort(cut.begin(), cut.end());
    EXPECT_EQ(cut, both);

    // The new block was read back whole before the old one was to go: it is the one that
    // counts, and reading it changes nothing on the token.
    TBreloUsbTokenFileDataHolder holder;
    ASSERT_TRUE(ReadTokenDataProc(Line(3), SecureString(kLogin), holder));
    EXPECT_EQ(holder.GetData(3), kFiles[3]);
    std::vector<std::string> afterRead = DataLabels(3, LoginPin());
    std::sort(afterRead.begin(), afterRead.end());
    EXPECT_EQ(afterRead, both);

    WriteKeys(3);  // the retry
    EXPECT_EQ(EntriesOf(Stored(3, PasswordPin()), false), Transferred(false));
    EXPECT_EQ(DataLabels(3, PasswordPin()), std::vector<std::string>{"BreloKeys"});
}

// A library that answers CKR_OK to a value change and keeps the old value: the read-back in a
// second session notices before the PIN moves, the block goes the replace way, and the
// library is not asked to change a value in place again in this run.
TEST_F(TokenOnSoftHsm, ValueChangeAnsweredButNotKeptTakesTheReplacePath) {
    test::TempDir dir("brelo-trace");
    PrepareTokens({3}, 3);
    Env("BRELO_P11_DATA_VALUE_WRITABLE", "1");
    Env("BRELO_P11_VALUE_NOT_KEPT", "1");
    WriteKeys(3);
    EXPECT_EQ(EntriesOf(Stored(3, PasswordPin()), false), Transferred(false));
    EXPECT_EQ(DataLabels(3, PasswordPin()), std::vector<std::string>{"BreloKeys"});
    EXPECT_FALSE(PKCSLibraryOfKind(3)->InPlaceWrites());

    Env("BRELO_P11_TRACE", (dir / "trace").string());
    WriteKeys(3);  // again: the password's PIN opens it, the block is written once more
    std::istringstream trace(test::ReadFile(dir / "trace"));
    int changes = 0, creates = 0;
    for (std::string line; std::getline(trace, line);) {
        changes += line.ends_with(" C_SetAttributeValue");
        creates += line.ends_with(" C_CreateObject");
    }
    EXPECT_EQ(changes, 1);  // the relabel alone
    EXPECT_EQ(creates, 1);
    EXPECT_EQ(EntriesOf(Stored(3, PasswordPin()), false), Transferred(false));
}

// A card pulled out while the pending object was made can leave part of it: the good block
// stays the one that counts, reading never changes the token, and the next transfer removes
// the cut object and writes.
TEST_F(TokenOnSoftHsm, PendingObjectCutShortNeverReplacesTheGoodBlock) {
    for (const std::uint8_t kind : {3, 6}) {
        SCOPED_TRACE(Vendor(kind).label);
        PrepareTokens({kind}, kind);
        Env("BRELO_P11_CUT_PENDING", "40");
        try {
            WriteKeys(kind);
            FAIL() << "written";
        } catch (const ExceptionNki& e) {
            EXPECT_EQ(typeid(e), typeid(ExceptionNki)) << typeid(e).name();
            EXPECT_EQ(e.Code, CKR_DEVICE_REMOVED);
        }
        Env("BRELO_P11_CUT_PENDING", std::nullopt);  // plugged in again
        std::vector<std::string> labels = DataLabels(kind, LoginPin());
        std::sort(labels.begin(), labels.end());
        ASSERT_EQ(labels, (std::vector<std::string>{"BreloKeys", "BreloKeys.new"}));

        TBreloUsbTokenFileDataHolder holder;
        ASSERT_TRUE(ReadTokenDataProc(Line(kind), SecureString(kLogin), holder));
        EXPECT_EQ(holder.GetData(7), "new key");  // the bank's block
        std::vector<std::string> afterRead = DataLabels(kind, LoginPin());
        std::sort(afterRead.begin(), afterRead.end());
        EXPECT_EQ(afterRead, labels);

        WriteKeys(kind);
        EXPECT_EQ(EntriesOf(Stored(kind, PasswordPin()), kind == 6), Transferred(kind == 6));
        EXPECT_EQ(DataLabels(kind, PasswordPin()), std::vector<std::string>{"BreloKeys"});
        RestartStore();
    }
}

// A token that claims an object one byte longer than its kind's largest block (its fixed cell,
// the archive of the largest block on the compressed kind, else the largest block), or of 2^31
// or 2^40 bytes: refused with a sentence before any buffer is made, and nothing changes.
TEST_F(TokenOnSoftHsm, ObjectSizeBeyondAnyBlockIsRefusedBeforeAllocating) {
    const std::pair<std::uint8_t, std::size_t> bounds[] = {{2, 15360},
                                                           {3, TokenBlock::MaxBlockSize},
                                                           {6, TokenBlock::MaxBlockSize + 4096},
                                                           {8, 15360},
                                                           {9, 12160}};
    for (const auto& [kind, bound] : bounds) {
        PrepareTokens({kind}, kind);
        for (const std::string& size :
             {std::to_string(bound + 1), std::string("2147483648"), std::string("1099511627776")}) {
            SCOPED_TRACE(std::string(Vendor(kind).label) + ", " + size);
            Env("BRELO_P11_VALUE_SIZE", size);
            for (const bool transfer : {false, true}) {
                try {
                    TBreloUsbTokenFileDataHolder holder;
                    if (transfer) {
                        WriteKeys(kind);
                    } else {
                        ReadTokenDataProc(Line(kind), SecureString(kLogin), holder);
                    }
                    ADD_FAILURE() << "read";
                } catch (const ExceptionNki& e) {
                    EXPECT_EQ(static_cast<std::uint32_t>(e.Code), kNkiObjectTooLarge);
                    EXPECT_EQ(e.Message(),
                              "USB-токен сообщает, что блок ключей на нём больше допустимого. "
                              "Программа не стала его читать и ничего не изменила на токене. "
                              "Обратитесь в банк.");
                }
            }
        }
        Env("BRELO_P11_VALUE_SIZE", std::nullopt);
        EXPECT_EQ(EntriesOf(Stored(kind, LoginPin()), Vendor(kind).compressed), kBankEntries);
        ReleaseBreloUsbTokens();
        env_.clear();
        store_.reset();  // its SOFTHSM2_CONF goes before the next store sets its own
        store_ = std::make_unique<test::SoftHsmStore>();
    }
}

// The new block read back longer than written (one byte: it fits the buffer; two: the library
// answers CKR_BUFFER_TOO_SMALL), or with its last byte changed, is not the block written: the
// old block stays, alone, under the login's PIN.
TEST_F(TokenOnSoftHsm, ReadBackThatDiffersAnywhereIsADifferenceAndTheOldBlockStays) {
    const struct {
        const char* name;
        const char* variable;
        const char* value;
        bool inPlace;
    } cases[] = {
        {"one byte longer", "BRELO_P11_VALUE_GROWS", "1", false},
        {"two bytes longer", "BRELO_P11_VALUE_GROWS", "2", false},
        // The block's own read is the first value read, the read-back the second.
        {"last byte changed, replace", "BRELO_P11_FLIP_VALUE_READ", "2", false},
        {"last byte changed, in place", "BRELO_P11_FLIP_VALUE_READ", "2", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrepareTokens({3}, 3);
        if (c.inPlace) {
            Env("BRELO_P11_DATA_VALUE_WRITABLE", "1");
        }
        Env(c.variable, c.value);
        try {
            WriteKeys(3);
            ADD_FAILURE() << "written";
        } catch (const ExceptionNkiNotVerified& e) {
            EXPECT_EQ(static_cast<std::uint32_t>(e.Code), kNkiReadBackDiffers);
        }
        Env(c.variable, std::nullopt);
        EXPECT_EQ(DataLabels(3, LoginPin()), std::vector<std::string>{"BreloKeys"});
        if (!c.inPlace) {  // in place the token kept what it was given; the PIN did not move
            EXPECT_EQ(EntriesOf(Stored(3, LoginPin()), false), kBankEntries);
        }
        ReleaseBreloUsbTokens();
        env_.clear();
        store_.reset();  // its SOFTHSM2_CONF goes before the next store sets its own
        store_ = std::make_unique<test::SoftHsmStore>();
    }
}

// Of two "BreloKeys" objects left by earlier versions the one the library finds last counts.
// The find order is the library's; the test module fixes it here.
TEST_F(TokenOnSoftHsm, OfTwoCurrentBlocksTheOneFoundLastCounts) {
    PrepareTokens({3}, 3, false);
    const auto block = [](const ByteString& Mark) {
        std::vector<ByteString> entries(16);
        entries[0] = entries[14] = Mark;
        return BlockOf(entries);
    };
    test::WriteKeysObject(test::kSoftHsmModule, "SafeNet key", LoginPin(), block("first"));
    test::WriteKeysObject(test::kSoftHsmModule, "SafeNet key", LoginPin(), block("second"));
    // Which value has the higher handle, as this process's SoftHSM2 numbers them: one
    // numbering for every copy of the test module while SoftHSM2 stays initialised, so the
    // module lives on while the hook reads.
    std::map<CK_OBJECT_HANDLE, ByteString> values;
    test::P11Module module(test::PersonalityPath());
    {
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        ASSERT_EQ(module->C_OpenSession(module.SlotOf("SafeNet key"), CKF_SERIAL_SESSION, nullptr,
                                        nullptr, &session),
                  CKR_OK);
        ASSERT_EQ(
            module->C_Login(session, CKU_USER,
                            reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kLoginPin.data())),
                            kLoginPin.size()),
            CKR_OK);
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_ATTRIBUTE find[] = {{CKA_CLASS, &dataClass, sizeof dataClass}};
        ASSERT_EQ(module->C_FindObjectsInit(session, find, 1), CKR_OK);
        CK_OBJECT_HANDLE found[4] = {};
        CK_ULONG count = 0;
        ASSERT_EQ(module->C_FindObjects(session, found, 4, &count), CKR_OK);
        module->C_FindObjectsFinal(session);
        ASSERT_EQ(count, 2u);
        for (CK_ULONG i = 0; i < count; ++i) {
            std::string value(4096, '\0');
            CK_ATTRIBUTE attr{CKA_VALUE, value.data(), value.size()};
            ASSERT_EQ(module->C_GetAttributeValue(session, found[i], &attr, 1), CKR_OK);
            value.resize(attr.ulValueLen);
            values[found[i]] = EntriesOf(value, false)[0];
        }
        module->C_CloseSession(session);
    }
    const ByteString lowest = values.begin()->second, highest = values.rbegin()->second;

    for (const auto& [order, counts] : {std::pair{"ascending", highest}, {"descending", lowest}}) {
        Env("BRELO_P11_FIND_ORDER", order);
        TBreloUsbTokenFileDataHolder holder;
        ASSERT_TRUE(ReadTokenDataProc(Line(3), SecureString(kLogin), holder));
        EXPECT_EQ(holder.GetData(0), counts) << order;
    }
    // A transfer settles the token on the block its read returned (the one found last) before
    // it writes: when the write then fails, that block is left, alone.
    Inject("C_CreateObject", "CKR_DEVICE_ERROR", "0");
    try {
        WriteKeys(3);
        FAIL() << "written";
    } catch (const ExceptionNki& e) {
        EXPECT_EQ(typeid(e), typeid(ExceptionNki)) << typeid(e).name();
        EXPECT_EQ(e.Code, 0x30);  // CKR_DEVICE_ERROR
    }
    StopInjecting();
    EXPECT_EQ(DataLabels(3, LoginPin()), std::vector<std::string>{"BreloKeys"});
    EXPECT_EQ(EntriesOf(Stored(3, LoginPin()), false)[14], lowest);
}

// The compressed kind's cell holds the packed block: a block larger than the cell whose archive
// fits is written.
TEST_F(TokenOnSoftHsm, CompressedKindMeasuresThePackedBlockAgainstItsCell) {
    PrepareTokens({6}, 6);
    Env("BRELO_P11_TOTAL_PRIVATE", "2000");
    const ByteString plain = BlockOf(Transferred(true));
    ASSERT_GT(plain.size(), 2000u);
    WriteKeys(6);
    const ByteString cell = Stored(6, PasswordPin());
    EXPECT_LE(cell.size(), 2000u);
    EXPECT_EQ(EntriesOf(cell, true), Transferred(true));
}

// Certificates installed on the RSA kind: entries 10 to 15 are emptied like on every write
// of that kind, the new certificates in 2 and 4, the keys of 7 and 9 in 3 and 5.
TEST_F(TokenOnSoftHsm, InstallCertsOnTheRsaKindEmptiesTenToFifteen) {
    PrepareTokens({6}, 6, false);
    TMemoryStream plain(BlockOf({"ca", "tr", "cert", "key", "gcert", "gkey", "req", "new key",
                                 "req2", "new key2", "a", "b", "c", "d", "e", "f"}));
    test::WriteKeysObject(test::kSoftHsmModule, "RSA key", LoginPin(),
                          ZipCell::Compress(plain)->Bytes());
    InstallCertsProc("RSA key", kPassword, kLogin, "installed cert", "installed gost cert");
    const std::vector<ByteString> expected = {"ca",
                                              "tr",
                                              "installed cert",
                                              "new key",
                                              "installed gost cert",
                                              "new key2",
                                              "",
                                              "",
                                              "",
                                              "",
                                              "",
                                              "",
                                              "",
                                              "",
                                              "",
                                              ""};
    EXPECT_EQ(EntriesOf(Stored(6, PasswordPin()), true), expected);
}

// A token that shows no PIN-try flags at all: a foreign token costs the login's and the
// password's PIN and no check more.
TEST_F(TokenOnSoftHsm, TokenWithoutPinFlagsMeetsTwoChecksAtMost) {
    PrepareTokens({3}, 3);
    test::TempDir dir("brelo-pinlog");
    Env("BRELO_P11_NO_PIN_FLAGS", "1");
    Env("BRELO_P11_PIN_TRIES", "5");
    Env("BRELO_P11_PIN_LOG", (dir / "log").string());
    try {
        WriteKeys(3, "IVANOV");
        FAIL() << "written";
    } catch (const ExceptionNkiBadPin& e) {
        EXPECT_EQ(e.TriesLeft, 2);
    }
    std::istringstream log(test::ReadFile(dir / "log"));
    int checks = 0;
    for (std::string line; std::getline(log, line);) {
        checks += line.starts_with("C_Login USER") || line.starts_with("C_SetPIN");
    }
    EXPECT_EQ(checks, 2);
    EXPECT_EQ(PinFlags(3), 0u);
    EXPECT_EQ(EntriesOf(Stored(3, LoginPin()), false), kBankEntries);
}

// A pending block counts when its value matches the digest its label carries; one with the
// bare pending label (an earlier version's) beside a current block does not.
TEST_F(TokenOnSoftHsm, PendingBlockLeftByAnEarlierWriteCountsOnlyWithItsDigest) {
    std::vector<ByteString> newer = kBankEntries;
    newer[14] = "pending fourteen";
    const ByteString value = BlockOf(newer);
    const SecureBytes bytes(value.begin(), value.end());
    const struct {
        const char* name;
        std::string label;
        ByteString fourteen;
    } cases[] = {
        {"digest", TnkiPKCS::PendingLabel(bytes), "pending fourteen"},
        {"bare", "BreloKeys.new", "fourteen"},
        {"another block's digest", TnkiPKCS::PendingLabel(SecureBytes(3, 'x')), "fourteen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrepareTokens({3}, 3);
        test::WriteKeysObject(test::kSoftHsmModule, Vendor(3).label, LoginPin(), value, c.label);
        TBreloUsbTokenFileDataHolder holder;
        ASSERT_TRUE(ReadTokenDataProc(Line(3), SecureString(kLogin), holder));
        EXPECT_EQ(holder.GetData(14), c.fourteen);

        WriteKeys(3);
        std::vector<ByteString> expected = Transferred(false);
        expected[14] = c.fourteen;
        EXPECT_EQ(EntriesOf(Stored(3, PasswordPin()), false), expected);
        EXPECT_EQ(DataLabels(3, PasswordPin()), std::vector<std::string>{"BreloKeys"});
        ReleaseBreloUsbTokens();
        env_.clear();
        store_.reset();  // its SOFTHSM2_CONF goes before the next store sets its own
        store_ = std::make_unique<test::SoftHsmStore>();
    }
}

TEST_F(TokenOnSoftHsm, FailingCloseAfterAVerifiedTransferIsSuccess) {
    PrepareTokens({3}, 3);
    Inject("C_CloseSession", "CKR_DEVICE_ERROR", "0");
    EXPECT_NO_THROW(WriteKeys(3));
    StopInjecting();
    EXPECT_EQ(EntriesOf(Stored(3, PasswordPin()), false), Transferred(false));
}

TEST_F(TokenOnSoftHsm, TokenAnEarlierTransferMovedToThePasswordTakesTheKeysAgain) {
    for (const bool compressed : {false, true}) {
        const std::uint8_t kind = compressed ? 6 : 3;
        serials_[kind] = store_->InitToken(Vendor(kind).label, kSoPin, PasswordPin());
        test::WriteKeysObject(test::kSoftHsmModule, Vendor(kind).label, PasswordPin(),
                              BlockOf(kBankEntries));
    }
    Env("BRELO_P11_MANUFACTURER", "SafeNet key=SafeNet, Inc.;RSA key=RSA Security Inc.;x");
    Env("BRELO_P11_PIN_TRIES", "3");
    for (const std::uint8_t kind : {3, 6}) {
        EXPECT_NO_THROW(WriteKeys(kind)) << Vendor(kind).label;
        EXPECT_EQ(EntriesOf(Stored(kind, PasswordPin()), kind == 6), Transferred(kind == 6));
        EXPECT_EQ(PinFlags(kind), 0u);  // the refused login-derived PIN's try is restored
        ExpectNoSessionLeft(kind);
    }
}

TEST_F(TokenOnSoftHsm, NoCheckOfTheProgramsOwnSpendsTheLastTry) {
    PrepareTokens({3}, 3);
    struct {
        const char* tries;
        const char* login;
    } cases[] = {
        {"1", "USER02"},  // the final try before anything: no check at all
        {"2", "USER02"},  // the login's PIN refused, one try left: no second check
    };
    for (const auto& c : cases) {
        Env("BRELO_P11_PIN_TRIES", c.tries);
        try {
            WriteKeys(3, c.login);
            FAIL() << "written";
        } catch (const ExceptionNkiLastTry& e) {
            EXPECT_EQ(e.Code, kCodePinLocked);
            EXPECT_EQ(e.Message(),
                      "На USB-токене осталась последняя попытка ввода PIN-кода. Чтобы токен не "
                      "заблокировался, программа не стала проверять PIN-код. Обратитесь в банк.");
        }
        EXPECT_EQ(PinFlags(3), static_cast<CK_FLAGS>(CKF_USER_PIN_FINAL_TRY)) << c.tries;
    }
    Env("BRELO_P11_PIN_TRIES", "0");  // locked already
    try {
        WriteKeys(3);
        FAIL() << "written";
    } catch (const ExceptionNkiLastTry& e) {
        EXPECT_EQ(e.Code, kCodePinLocked);
        EXPECT_EQ(e.Message(),
                  "PIN-код USB-токена заблокирован: превышено допустимое количество попыток. "
                  "Обратитесь в банк.");
    }
    EXPECT_EQ(EntriesOf(Stored(3, LoginPin()), false), kBankEntries);
}

TEST_F(TokenOnSoftHsm, InPlaceWriteChangesTheOneObject) {
    test::TempDir dir("brelo-trace");
    for (const std::uint8_t kind : {3, 6}) {
        PrepareTokens({kind}, kind);
        Env("BRELO_P11_DATA_VALUE_WRITABLE", "1");
        Env("BRELO_P11_TRACE", (dir / "trace").string());
        WriteKeys(kind);
        const std::string trace = test::ReadFile(dir / "trace");
        EXPECT_NE(trace.find(" C_SetAttributeValue"), std::string::npos);
        EXPECT_EQ(trace.find(" C_CreateObject"), std::string::npos);
        EXPECT_EQ(trace.find(" C_DestroyObject"), std::string::npos);
        EXPECT_EQ(DataLabels(kind, PasswordPin()), std::vector<std::string>{"BreloKeys"});
        EXPECT_EQ(EntriesOf(Stored(kind, PasswordPin()), kind == 6), Transferred(kind == 6));
        ReleaseBreloUsbTokens();
        env_.clear();
        store_.reset();  // its SOFTHSM2_CONF goes before the next store sets its own
        store_ = std::make_unique<test::SoftHsmStore>();
        std::filesystem::remove(dir / "trace");
    }
}

TEST_F(TokenOnSoftHsm, SecondTransferToTheSameTokenIsRefused) {
    PrepareTokens({3}, 3);
    {
        const TTokenLock running(serials_[3]);
        try {
            WriteKeys(3);
            FAIL() << "written while another transfer runs";
        } catch (const ETokenBusy& e) {
            EXPECT_EQ(e.Message(),
                      "С этим USB-токеном уже работает другая программа (например, второе окно "
                      "переноса ключей). Дождитесь её завершения и повторите попытку.");
        }
        EXPECT_EQ(EntriesOf(Stored(3, LoginPin()), false), kBankEntries);
    }
    WriteKeys(3);
    EXPECT_EQ(EntriesOf(Stored(3, PasswordPin()), false), Transferred(false));
}

// The certificate the question names is read in the session the write then uses: while the
// customer answers, the token stays logged in and locked (no other program tries a PIN), and the
// write logs in no more. A session the token dropped meanwhile, or another write, opens afresh.
TEST_F(TokenOnSoftHsm, TheQuestionsSessionIsTheWrites) {
    test::TempDir dir("brelo-trace");
    // Logins from the write's start to its first change of the token.
    const auto loginsBeforeWriting = [&] {
        std::istringstream trace(test::ReadFile(dir / "trace"));
        std::filesystem::remove(dir / "trace");
        int count = 0;
        for (std::string line; std::getline(trace, line);) {
            if (line.ends_with(" C_SetAttributeValue") || line.ends_with(" C_CreateObject"))
                break;
            count += line.ends_with(" C_Login");
        }
        return count;
    };
    const struct {
        const char* name;
        bool sessionDropped;  // the token dropped the session while the customer read
        std::string login;    // the write's login
        int logins;
    } cases[] = {
        {"the same customer", false, kLogin, 0},
        {"a dropped session", true, kLogin, 1},
        {"another login", false, "USER02", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrepareTokens({3}, 3);
        const TTokenIdentity token = Listed(3);
        EXPECT_EQ(UserCertOnToken(token, kLogin, kPassword), "");
        EXPECT_THROW(TTokenLock{serials_[3]}, ETokenBusy);
        Env("BRELO_P11_TRACE", (dir / "trace").string());
        if (c.login == kLogin) {
            std::vector<std::unique_ptr<test::ScopedEnv>> dropped;
            if (c.sessionDropped) {
                // Only a session held a while is asked whether it still stands.
                std::this_thread::sleep_for(std::chrono::milliseconds(2100));
                dropped.push_back(std::make_unique<test::ScopedEnv>("BRELO_P11_FAIL_FUNCTION",
                                                                    "C_GetSessionInfo"));
                dropped.push_back(std::make_unique<test::ScopedEnv>("BRELO_P11_FAIL_RV", "0xB3"));
            }
            WriteKeys(3);
            EXPECT_EQ(loginsBeforeWriting(), c.logins);
            EXPECT_EQ(EntriesOf(Stored(3, PasswordPin()), false), Transferred(false));
        } else {
            // Not the write the read was for: the held token is let go first, and USER02's
            // PINs do not open it.
            EXPECT_ANY_THROW(WriteKeys(3, c.login));
            EXPECT_EQ(EntriesOf(Stored(3, LoginPin()), false), kBankEntries);
        }
        EXPECT_NO_THROW(TTokenLock{serials_[3]});
        ExpectNoSessionLeft(3);
        ReleaseBreloUsbTokens();
        env_.clear();
        store_.reset();
        store_ = std::make_unique<test::SoftHsmStore>();
    }
}

// The customer declined: the token is closed and unlocked, and nothing was written.
TEST_F(TokenOnSoftHsm, ADeclinedQuestionLetsTheTokenGo) {
    PrepareTokens({3}, 3);
    UserCertOnToken(Listed(3), kLogin, kPassword);
    ReleaseHeldToken();
    EXPECT_NO_THROW(TTokenLock{serials_[3]});
    ExpectNoSessionLeft(3);
    EXPECT_EQ(EntriesOf(Stored(3, LoginPin()), false), kBankEntries);
}

// ---- every hook goes by the whole device line, never by the serial number alone ----

// Two tokens with one serial number, as some libraries report for every slot: each hook opens
// the token its device line names; the other one meets no PIN.
TEST_F(TokenOnSoftHsm, HooksOpenTheTokenTheWholeLineNamesAmongTokensSharingASerial) {
    store_->InitToken("BRELO A", kSoPin, LoginPin());
    test::WriteKeysObject(test::kSoftHsmModule, "BRELO A", LoginPin(), BlockOf(kBankEntries));
    store_->InitToken("BRELO B", kSoPin, test::ReferencePin("IVANOV"));
    test::WriteKeysObject(test::kSoftHsmModule, "BRELO B", test::ReferencePin("IVANOV"),
                          BlockOf({"", "", "", "B's key"}));
    Env("BRELO_P11_MANUFACTURER", "SafeNet, Inc.");
    Env("BRELO_P11_SERIAL", "0000000000000000");
    Env("BRELO_P11_PIN_TRIES", "3");
    const auto line = [](const char* Label) {
        return TBreloUsbTokenInt::PadTokenName(Label) + "[0000000000000000]";
    };
    const std::string lineB = line("BRELO B");
    // Each way round: whichever the library lists first, each line opens its own token.
    for (const auto& [label, login, entry3] :
         {std::tuple{"BRELO A", kLogin, ByteString()}, {"BRELO B", "IVANOV", "B's key"}}) {
        TBreloUsbTokenFileDataHolder holder;
        ASSERT_TRUE(ReadTokenDataProc(line(label), SecureString(login), holder)) << label;
        EXPECT_EQ(holder.GetData(3), entry3) << label;
    }
    ASSERT_TRUE(ChangePinProc(lineB, SecureString("secret-1"), SecureString("IVANOV")));
    EXPECT_EQ(test::ReadKeysObject(test::kSoftHsmModule, "BRELO B", test::ReferencePin("secret-1")),
              BlockOf({"", "", "", "B's key"}));
    // Token A took no PIN: its block and its PIN are as they were, its tries all there.
    EXPECT_EQ(EntriesOf(test::ReadKeysObject(test::kSoftHsmModule, "BRELO A", LoginPin()), false),
              kBankEntries);
    test::P11Module module(test::PersonalityPath());
    const CK_TOKEN_INFO a = module.TokenInfo(module.SlotOf("BRELO A"));
    EXPECT_EQ(a.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED),
              0u);
}

// Two tokens that one device line names alike are refused, both named by their slots, before
// any PIN goes to either.
TEST_F(TokenOnSoftHsm, TwoTokensOneLineNamesAreRefusedAndBothNamed) {
    test::TempDir dir("brelo-pinlog");
    store_->InitToken("BRELO", kSoPin, LoginPin());
    store_->InitToken("BRELO", kSoPin, LoginPin());
    Env("BRELO_P11_MANUFACTURER", "SafeNet, Inc.");
    Env("BRELO_P11_SERIAL", "0000000000000000");
    Env("BRELO_P11_PIN_LOG", (dir / "log").string());
    std::vector<std::string> slots;
    test::P11Module module(test::PersonalityPath());
    CK_SLOT_ID list[8];
    CK_ULONG count = 8;
    ASSERT_EQ(module->C_GetSlotList(CK_TRUE, list, &count), CKR_OK);
    for (CK_ULONG i = 0; i < count; ++i) {
        if ((module.TokenInfo(list[i]).flags & CKF_TOKEN_INITIALIZED) != 0) {
            slots.push_back(std::to_string(list[i]));
        }
    }
    ASSERT_EQ(slots.size(), 2u);
    const std::string line = TBreloUsbTokenInt::PadTokenName("BRELO") + "[0000000000000000]";
    TBreloUsbTokenFileDataHolder holder;
    try {
        ReadTokenDataProc(line, SecureString(kLogin), holder);
        FAIL() << "opened";
    } catch (const ExceptionNkiTokenChanged& e) {
        EXPECT_EQ(e.Message(),
                  "Подключено несколько USB-токенов «BRELO» с одним серийным номером "
                  "0000000000000000 (в слотах " +
                      slots[0] + " и " + slots[1] +
                      "), и программа не может отличить выбранный от других. "
                      "Оставьте подключённым только тот USB-токен, с которым нужно "
                      "работать, и повторите попытку.");
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "log"));
}

// ---- the token a listing found, and no other ----

// A token object whose identity no longer matches the token in one field (re-labelled, another
// model, another slot, another maker) or that names the uninitialised slot sharing its serial
// number finds no token to open: nothing is opened, no PIN goes anywhere, and the sentence names
// it escaped.
TEST_F(TokenOnSoftHsm, ATokenThatDiffersInOneFieldOfItsIdentityIsGone) {
    PrepareTokens({3}, 3);
    test::TempDir dir("brelo-pinlog");
    Env("BRELO_P11_PIN_LOG", (dir / "log").string());
    Env("BRELO_P11_SHARED_SERIAL", serials_[3]);
    const TTokenIdentity listed = Listed(3);
    TTokenIdentity blank;
    {
        const TBreloUsbTokenList all(3, 2);  // the uninitialised slot, with the same serial
        ASSERT_EQ(all.Count(), 1);
        blank = all.Items(0).Identity();
    }
    const struct {
        const char* name;
        std::function<void(TTokenIdentity&)> change;
        const char* shown;
    } cases[] = {
        {"label", [](TTokenIdentity& t) { t.Label = "SafeNet key\x1b[2J"; }, "SafeNet key\\x1B[2J"},
        {"model", [](TTokenIdentity& t) { t.Model = "Other model"; }, "SafeNet key"},
        {"slot", [](TTokenIdentity& t) { t.Slot = *t.Slot + 1; }, "SafeNet key"},
        {"maker", [](TTokenIdentity& t) { t.Maker = "SafeNet, Ltd."; }, "SafeNet key"},
        {"uninitialised", [&](TTokenIdentity& t) { t = blank; }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TTokenIdentity identity = listed;
        c.change(identity);
        std::unique_ptr<TnkiToken> token =
            PKCSTokenClass(3).Create(identity.Label, {}, identity.Serial);
        token->SetIdentity(identity);
        try {
            token->Open(SecureString(LoginPin()), true);
            ADD_FAILURE() << "opened";
        } catch (const ExceptionNkiTokenChanged& e) {
            EXPECT_EQ(e.Message(), std::string("Выбранный USB-токен «") + c.shown + "» [" +
                                       serials_[3] +
                                       "] больше не найден: возможно, его отключили или "
                                       "заменили другим. Выберите USB-токен в списке ещё раз.");
        }
        EXPECT_FALSE(token->IsOpen());
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "log"));
    EXPECT_EQ(EntriesOf(Stored(3, LoginPin()), false), kBankEntries);
}

// ---- write faults: which block counts afterwards, and a retry finishes ----

enum class Room { Any, OneBlock, NotEvenOne };

struct WriteFaultCase {
    const char* name;
    /// Set for the first transfer only ("" unsets a variable).
    std::vector<std::pair<const char*, const char*>> faults;
    /// How many blocks the token's memory holds besides the bank's other data.
    Room room;
    bool largeOldBlock;   // the block on the token is as large as the new one
    bool succeeds;        // the first transfer says success ...
    std::uint32_t code;   // ... or fails with this code
    bool newBlockCounts;  // the block that counts afterwards
    /// Objects on the token afterwards besides the block: a torn pending one stays until the
    /// next write removes it.
    bool tornPendingLeft = false;
    /// The token reports its free memory as it is (else it reports room it does not have).
    bool reportsFree = false;
};

void PrintTo(const WriteFaultCase& c, std::ostream* out) {
    *out << c.name;
}

const WriteFaultCase kWriteFaults[] = {
    {"value and label changes kept in the library's memory only",
     {{"BRELO_P11_CHANGES_IN_MEMORY", "1"}},
     Room::Any,
     false,
     true,
     0,
     true},
    {"the old block's destroy carried out and answered CKR_DEVICE_ERROR",
     {{"BRELO_P11_DESTROY_ANSWERS_ERROR", "1"}},
     Room::Any,
     false,
     true,
     0,
     true},
    {"labels fixed, the pending copy's destroy carried out and answered CKR_DEVICE_ERROR",
     {{"BRELO_P11_FAIL_FUNCTION", "C_SetAttributeValue"},
      {"BRELO_P11_FAIL_RV", "CKR_ACTION_PROHIBITED"},
      {"BRELO_P11_FAIL_TIMES", "0"},
      {"BRELO_P11_DESTROY_ANSWERS_ERROR", "2"}},
     Room::Any,
     false,
     true,
     0,
     true},
    {"the old block's destroy refused, the rollback carried out and answered an error",
     {{"BRELO_P11_FAIL_FUNCTION", "C_DestroyObject"},
      {"BRELO_P11_FAIL_RV", "CKR_DEVICE_ERROR"},
      {"BRELO_P11_DESTROY_ANSWERS_ERROR", "1"}},
     Room::Any,
     false,
     false,
     0x30,
     false},
    {"the same handle again and again from C_FindObjects",
     {{"BRELO_P11_FIND_REPEATS", "1"}},
     Room::Any,
     false,
     true,
     0,
     true},
    {"the pending object torn with a zero tail",
     {{"BRELO_P11_TEAR_PENDING", "2000"}},
     Room::Any,
     false,
     false,
     0x32,
     false,
     true},
    {"room for one block, free memory reported",
     {},
     Room::OneBlock,
     true,
     true,
     0,
     true,
     false,
     true},
    {"room for one block, free memory overstated", {}, Room::OneBlock, true, true, 0, true},
    {"room for one block, labels fixed",
     {{"BRELO_P11_FAIL_FUNCTION", "C_SetAttributeValue"},
      {"BRELO_P11_FAIL_RV", "CKR_ACTION_PROHIBITED"},
      {"BRELO_P11_FAIL_TIMES", "0"}},
     Room::OneBlock,
     false,
     true,
     0,
     true,
     false,
     true},
    {"room for one block, labels fixed, free memory overstated",
     {{"BRELO_P11_FAIL_FUNCTION", "C_SetAttributeValue"},
      {"BRELO_P11_FAIL_RV", "CKR_ACTION_PROHIBITED"},
      {"BRELO_P11_FAIL_TIMES", "0"}},
     Room::OneBlock,
     false,
     true,
     0,
     true},
    {"room for one block, the new block's creation failing",
     {{"BRELO_P11_FAIL_FUNCTION", "C_CreateObject"}, {"BRELO_P11_FAIL_RV", "CKR_DEVICE_ERROR"}},
     Room::OneBlock,
     true,
     false,
     kNkiOldBlockBack,
     false,
     false,
     true},
    {"no room for the new block, free memory reported",
     {},
     Room::NotEvenOne,
     false,
     false,
     kNkiTokenFull,
     false,
     false,
     true},
    {"no room for the new block, free memory overstated",
     {},
     Room::NotEvenOne,
     false,
     false,
     kNkiTokenFull,
     false},
};

class WriteFaultOutcome : public TokenOnSoftHsm,
                          public ::testing::WithParamInterface<WriteFaultCase> {};

TEST_P(WriteFaultOutcome, OneBlockCountsAndTheRetryFinishes) {
    const WriteFaultCase& c = GetParam();
    std::vector<ByteString> old = kBankEntries;
    if (c.largeOldBlock) {
        old[10] = ByteString(3000, 'o');
    }
    serials_[3] = store_->InitToken(Vendor(3).label, kSoPin, LoginPin());
    test::WriteKeysObject(test::kSoftHsmModule, Vendor(3).label, LoginPin(), BlockOf(old));
    Env("BRELO_P11_MANUFACTURER", Vendor(3).manufacturer);
    Env("BRELO_P11_TOTAL_PRIVATE", kTotalPrivate);
    Env("BRELO_P11_FREE_PRIVATE", kFreePrivate);
    const std::size_t newSize = BlockOf(Transferred(false)).size();
    const std::size_t largest = std::max(newSize, BlockOf(old).size());
    if (c.room != Room::Any) {
        const std::size_t capacity = c.room == Room::OneBlock ? largest + 200 : newSize - 1;
        Env("BRELO_P11_CAPACITY", std::to_string(capacity));
        if (c.reportsFree) {
            Env("BRELO_P11_FREE_PRIVATE", std::to_string(capacity - BlockOf(old).size()));
        }
    }
    {
        std::vector<std::unique_ptr<ScopedEnv>> faults;
        for (const auto& [name, value] : c.faults) {
            faults.push_back(std::make_unique<ScopedEnv>(
                name, *value ? std::optional<std::string>(value) : std::nullopt));
        }
        if (c.succeeds) {
            try {
                WriteKeys(3);
            } catch (const Exception& e) {
                ADD_FAILURE() << e.Message();
            }
        } else {
            try {
                WriteKeys(3);
                ADD_FAILURE() << "written";
            } catch (const ExceptionNki& e) {
                EXPECT_EQ(static_cast<std::uint32_t>(e.Code), c.code) << e.Message();
            }
        }
    }
    // What an independent client reads: the new block under the password's PIN, or the old one
    // under the login's, alone; and the program's own read agrees.
    const std::string pin = c.newBlockCounts ? PasswordPin() : LoginPin();
    std::vector<std::string> labels = DataLabels(3, pin);
    std::sort(labels.begin(), labels.end());
    const std::vector<std::string> expected =
        c.tornPendingLeft ? std::vector<std::string>{"BreloKeys", "BreloKeys.new"}
                          : std::vector<std::string>{"BreloKeys"};
    EXPECT_EQ(labels, expected);
    EXPECT_EQ(EntriesOf(Stored(3, pin), false), c.newBlockCounts ? Transferred(false) : old);
    TBreloUsbTokenFileDataHolder holder;
    ASSERT_TRUE(
        ReadTokenDataProc(Line(3), c.newBlockCounts ? kPassword : SecureString(kLogin), holder));
    EXPECT_EQ(holder.GetData(3), c.newBlockCounts ? kFiles[3] : old[3]);
    EXPECT_EQ(JournalFiles(), std::vector<std::string>{});
    ExpectNoSessionLeft(3);

    if (c.room == Room::NotEvenOne) {
        return;  // the token is full: nothing a retry can change
    }
    WriteKeys(3);
    EXPECT_EQ(DataLabels(3, PasswordPin()), std::vector<std::string>{"BreloKeys"});
    EXPECT_EQ(EntriesOf(Stored(3, PasswordPin()), false), Transferred(false));
    EXPECT_EQ(JournalFiles(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Token, WriteFaultOutcome, ::testing::ValuesIn(kWriteFaults),
                         [](const ::testing::TestParamInfo<WriteFaultCase>& param) {
                             std::string name;
                             for (const char ch : std::string(param.param.name)) {
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

// The full token's sentence says what the token holds and what can be done.
TEST_F(TokenOnSoftHsm, FullTokenSaysTheKeysWereLeftAsTheyWere) {
    PrepareTokens({3}, 3);
    Env("BRELO_P11_CAPACITY", "1000");
    try {
        WriteKeys(3);
        FAIL() << "written";
    } catch (const ExceptionNki& e) {
        EXPECT_EQ(typeid(e), typeid(ExceptionNki)) << typeid(e).name();
        EXPECT_EQ(static_cast<std::uint32_t>(e.Code), kNkiTokenFull);
        EXPECT_EQ(e.Message(),
                  "На USB-токене не хватает памяти для нового блока ключей. Ключи, которые были "
                  "на токене, оставлены как были. Освободите память токена программой его "
                  "производителя или обратитесь в банк.");
    }
}

}  // namespace
}  // namespace brelo
