// Re-initialisation, PIN reset and the vendor table of the PKCS#11 token classes on SoftHSM2
// tokens. What each path leaves on the token is checked outside the code under test: logins
// through a separate copy of the test module (raw bytes, so padded administrator PINs can be
// tried), the data object through pkcs11-tool, and what reached the library through the test
// module's PIN log. The expected vendor values are written out here on their own, so a
// changed entry in the token classes fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <typeinfo>

#include "brelo_test/Pkcs11Tool.h"
#include "brelo_test/ReferencePins.h"
#include "brelo_test/ScopedEnv.h"
#include "brelo_test/SoftHsmStore.h"
#include "brelo_test/TempDir.h"
#include "brelo_test/VendorModule.h"
#include "core/Format.h"
#include "token/BreloUsbToken.h"
#include "token/TokenBlock.h"
#include "token/nkiTokenPKCS.h"

namespace brelo {
namespace {

using test::ScopedEnv;

// The memory counters every token reports in these tests.
constexpr CK_ULONG kTotal = 32768;
constexpr CK_ULONG kFree = 30000;

const std::string kGemaltoDefaultPuk(24, 'Z');

struct VendorRow {
    std::uint8_t kind;
    const char* manufacturer;  // what the test module reports for the token
    const char* libraryFile;
    std::vector<std::string> makers;
    bool canReinitialize;  // of an initialised token
    bool hasPuk;
    bool needsCurrentPuk;  // of an initialised token
    bool compressed;
    std::int32_t cellSize;
    std::string defaultPuk;
    CK_ULONG describedMemory;  // the memory figure of GetDescription
    std::int32_t zeroFill;     // zero bytes written by a re-initialisation (RSA: its own size)
};

// clang-format off
const VendorRow kTable[] = {
    {2, "AVTOR", "Av337CryptokiD.dll", {"AVTOR", "AUTHOR"},
     true, true, false, false, 15360, "36142957", 18432, 3072},
    {3, "SafeNet, Inc.", "eToken.dll", {"SafeNet", "Aladdin"},
     true, true, false, false, 32768, "36142957", 32768, 2767},
    {4, "A.E.T. Europe B.V.", "aetpkss1.dll", {"A.E.T.", "StarSign"},
     false, true, true, false, 32768, "36142957", 32768, 2767},
    {5, "JaCarta", "jcPKCS11ua.dll", {"JaCarta", "ARDS"},
     true, true, true, false, 30000, "8160472953", 30000, 2},
    {6, "RSA Security Inc.", "pkcs11.dll", {"RSA"},
     false, false, true, true, 32768, "6842", 32768, 2767},
    {7, "Oberthur Technologies", "VdsPKCS1132.dll", {"Oberthur", "Vasco"},
     false, true, true, false, 32768, "36142957", 32768, 2767},
    {8, "AvestUA", "avcryptokinxt.dll", {"AvestUA", "Avest"},
     true, true, true, false, 15360, "8160472953", 32768, 2767},
    {9, "Gemalto", "gtop11dotnet.dll", {"Gemalto"},
     true, true, true, false, 12160, kGemaltoDefaultPuk, 32768, 2767},
};
// clang-format on

void PrintTo(const VendorRow& row, std::ostream* os) {
    *os << "kind " << static_cast<int>(row.kind);
}

const VendorRow& Row(std::uint8_t kind) {
    for (const VendorRow& row : kTable) {
        if (row.kind == kind) {
            return row;
        }
    }
    throw std::logic_error("no kind " + std::to_string(kind));
}

std::string Label(std::uint8_t kind) {
    return "Kind " + std::to_string(kind) + " key";
}

std::string LoginPin() {
    return test::ReferencePin("USER01");
}

/// Gemalto's library gets every administrator PIN padded with zero bytes to 24.
std::string AdminBytes(std::uint8_t kind, std::string pin) {
    if (kind == 9 && pin.size() < 24) {
        pin.resize(24, '\0');
    }
    return pin;
}

const ByteString kBankBlock = [] {
    TBreloUsbTokenFileDataHolder holder;
    holder.SetData(6, "request");
    holder.SetData(14, "fourteen");
    return TokenBlock::Serialize(holder);
}();

std::string Hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char c : bytes) {
        text += kDigits[c >> 4];
        text += kDigits[c & 0xF];
    }
    return text;
}

class ReinitOnSoftHsm : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(test::VendorLibraryPathProblem(), "");
        store_ = std::make_unique<test::SoftHsmStore>();
        RegisterBreloUsbTokenHooks();
        env_.push_back(std::make_unique<ScopedEnv>("BRELO_P11_TOTAL_PRIVATE", "32768"));
        env_.push_back(std::make_unique<ScopedEnv>("BRELO_P11_FREE_PRIVATE", "30000"));
        // A zero fill larger than the free memory goes the one-block way, through the journal.
        env_.push_back(std::make_unique<ScopedEnv>("XDG_STATE_HOME", dir_.path().string()));
        env_.push_back(
            std::make_unique<ScopedEnv>("BRELO_P11_PIN_LOG", (dir_.path() / "pins").string()));
    }
    void TearDown() override {
        tokens_.clear();
        check_.reset();
        ReleaseBreloUsbTokens();
        NkiPinInputProc = nullptr;
        env_.clear();
        store_.reset();
    }

    /// A fresh run on an empty store for the next case; the fixture's own settings stay.
    void RestartStore() {
        tokens_.clear();
        check_.reset();
        ReleaseBreloUsbTokens();
        env_.resize(3);
        store_.reset();  // first: each store restores SOFTHSM2_CONF as it found it
        store_ = std::make_unique<test::SoftHsmStore>();
    }

    /// A token of this kind holding the bank's block under the login-derived PIN, with SO PIN
    /// SoPin; the free slot reports the same maker. Returns the token object of the class.
    TnkiTokenPKCS& Prepare(std::uint8_t kind, const std::string& soPin, bool withBlock = true) {
        const VendorRow& row = Row(kind);
        // softhsm2-util takes the SO PIN as a C string: zero bytes are set afterwards.
        const bool raw = soPin.find('\0') != std::string::npos;
        serial_ = store_->InitToken(Label(kind), raw ? "raw-so-pin" : soPin, LoginPin());
        if (raw) {
            SetSoPin("raw-so-pin", soPin);
        }
        if (withBlock) {
            test::WriteKeysObject(test::kSoftHsmModule, Label(kind), LoginPin(), kBankBlock);
        }
        env_.push_back(std::make_unique<ScopedEnv>("BRELO_P11_MANUFACTURER", row.manufacturer));
        return Make(kind, Label(kind), serial_);
    }

    TnkiTokenPKCS& Make(std::uint8_t kind, const std::string& name, const std::string& serial) {
        tokens_.push_back(PKCSTokenClass(kind).Create(name, {}, serial));
        return dynamic_cast<TnkiTokenPKCS&>(*tokens_.back());
    }

    /// The copy of the module through which the checks go, in this process.
    test::P11Module& Check() {
        if (checkPath_.empty()) {
            // Once: the file stays mapped after the module is finalised.
            checkPath_ = test::InstallVendorModule(dir_.path(), "libbrelo_check.so");
        }
        if (!check_) {
            check_ = std::make_unique<test::P11Module>(checkPath_);
        }
        return *check_;
    }

    CK_SLOT_ID SlotOfSerial(const std::string& serial) {
        CK_ULONG count = 0;
        Check()->C_GetSlotList(CK_TRUE, nullptr, &count);
        std::vector<CK_SLOT_ID> slots(count);
        Check()->C_GetSlotList(CK_TRUE, slots.data(), &count);
        for (CK_SLOT_ID slot : slots) {
            const CK_TOKEN_INFO info = Check().TokenInfo(slot);
            if (std::string(reinterpret_cast<const char*>(info.serialNumber), 16) == serial) {
                return slot;
            }
        }
        throw std::runtime_error("no token with serial " + serial);
    }

    /// True when the token with the test's serial takes Pin (raw bytes) for User.
    bool Opens(CK_USER_TYPE user, const std::string& pin) {
        const ScopedEnv quiet("BRELO_P11_PIN_LOG", std::nullopt);  // the checks are not the code's
        // One process is one application to the library: a login of the code under test
        // would stand for ours.
        for (auto& token : tokens_) {
            token->CloseQuietly();
        }
        const CK_SLOT_ID slot = SlotOfSerial(serial_);
        CK_SESSION_HANDLE session = 0;
        if (Check()->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                   &session) != CKR_OK) {
            return false;
        }
        auto* bytes = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data()));
        const CK_RV rv = Check()->C_Login(session, user, bytes, pin.size());
        if (rv == CKR_OK) {
            Check()->C_Logout(session);
        }
        Check()->C_CloseSession(session);
        return rv == CKR_OK;
    }

    void SetSoPin(const std::string& oldPin, const std::string& newPin) {
        const CK_SLOT_ID slot = SlotOfSerial(serial_);
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(Check()->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                         nullptr, &session),
                  CKR_OK);
        const auto bytes = [](const std::string& pin) {
            return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data()));
        };
        EXPECT_EQ(Check()->C_Login(session, CKU_SO, bytes(oldPin), oldPin.size()), CKR_OK);
        EXPECT_EQ(
            Check()->C_SetPIN(session, bytes(oldPin), oldPin.size(), bytes(newPin), newPin.size()),
            CKR_OK);
        Check()->C_Logout(session);
        Check()->C_CloseSession(session);
    }

    CK_TOKEN_INFO Info() { return Check().TokenInfo(SlotOfSerial(serial_)); }

    /// The lines the test module's PIN log holds, emptied for the next step.
    std::vector<std::string> PinLog() {
        const auto path = dir_.path() / "pins";
        std::vector<std::string> lines;
        if (std::filesystem::exists(path)) {
            std::istringstream text(test::ReadFile(path));
            for (std::string line; std::getline(text, line);) {
                lines.push_back(line);
            }
            std::filesystem::remove(path);
        }
        return lines;
    }

    /// Every administrator PIN in the log is one of Admin (as bytes the library must get),
    /// every user PIN one of User.
    void ExpectLoggedPins(const std::vector<std::string>& log,
                          const std::vector<std::string>& admin,
                          const std::vector<std::string>& user) {
        const auto in = [](const std::vector<std::string>& set, const std::string& hex) {
            for (const std::string& s : set) {
                if (Hex(s) == hex) {
                    return true;
                }
            }
            return false;
        };
        for (const std::string& line : log) {
            std::istringstream fields(line);
            std::string function, a, b, c;
            fields >> function >> a >> b >> c;
            if (function == "C_InitToken") {
                EXPECT_TRUE(in(admin, a)) << line;
            } else if (function == "C_InitPIN") {
                EXPECT_TRUE(in(user, a)) << line;
            } else if (function == "C_Login") {
                EXPECT_TRUE(in(a == "SO" ? admin : user, b)) << line;
            } else if (function == "C_SetPIN") {
                // Administrator PINs change only between administrator PINs.
                const bool adminChange = in(admin, a);
                EXPECT_TRUE(adminChange ? in(admin, b) : in(user, a) && in(user, b)) << line;
            }
        }
    }

    std::unique_ptr<test::SoftHsmStore> store_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    std::vector<std::unique_ptr<TnkiToken>> tokens_;
    test::TempDir dir_{"brelo-reinit"};
    std::filesystem::path checkPath_;
    std::unique_ptr<test::P11Module> check_;
    std::string serial_;
};

// ---- the vendor table ----

class VendorTable : public ReinitOnSoftHsm, public ::testing::WithParamInterface<VendorRow> {};

TEST_P(VendorTable, ClassValuesLibraryAndDescription) {
    const VendorRow& row = GetParam();
    TnkiTokenPKCS& token = Prepare(row.kind, "11223344", false);

    EXPECT_EQ(token.Kind(), row.kind);
    EXPECT_EQ(token.CanReinitialize(), row.canReinitialize);
    EXPECT_EQ(token.HasPuk(), row.hasPuk);
    EXPECT_EQ(token.NeedsCurrentPuk(), row.needsCurrentPuk);
    EXPECT_EQ(token.IsCompressed(), row.compressed);
    EXPECT_EQ(token.DefaultPuk(), SecureString(row.defaultPuk));
    EXPECT_TRUE(token.IsInitialized());

    ASSERT_TRUE(token.ReadCellTable());
    ASSERT_EQ(token.Cells().size(), 1u);
    EXPECT_EQ(token.Cells()[0].Size, row.cellSize);

    const CK_TOKEN_INFO raw = Info();
    const CK_TOKEN_INFO seen = token.ReadTokenInfo();
    EXPECT_EQ(TnkiTokenPKCS::ZeroFillSize(seen), row.zeroFill);
    const std::string model = test::FieldText(raw.model, sizeof raw.model);
    EXPECT_EQ(token.GetDescription(), std::string(row.manufacturer) + " " + model + " v. h" +
                                          std::to_string(raw.hardwareVersion.major) + "." +
                                          std::to_string(raw.hardwareVersion.minor) + "/f" +
                                          std::to_string(raw.firmwareVersion.major) + "." +
                                          std::to_string(raw.firmwareVersion.minor) + ", " +
                                          std::to_string(row.describedMemory) + " aaeo");
    std::string manufacturer = row.manufacturer;
    manufacturer.resize(32, ' ');
    EXPECT_EQ(token.GetManufacturer(), manufacturer);
    EXPECT_EQ(token.GetModel(), std::string(reinterpret_cast<const char*>(raw.model), 16));

    TnkiPKCS* library = token.Library();
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(library->LibraryName(), row.libraryFile);
    EXPECT_EQ(library->Manufacturers(), row.makers);
    EXPECT_EQ(library->LibraryKind(), row.kind);
}

INSTANTIATE_TEST_SUITE_P(Token, VendorTable, ::testing::ValuesIn(kTable), [](const auto& param) {
    return "Kind" + std::to_string(param.param.kind);
});

// A maker added to the makers' table gets its expectations here too.
TEST(VendorTableRows, EveryMakerHasOne) {
    for (const TPKCSMaker& maker : PKCSMakers()) {
        EXPECT_TRUE(std::any_of(std::begin(kTable), std::end(kTable), [&](const VendorRow& row) {
            return row.kind == maker.Kind;
        })) << maker.ClassName;
    }
}

// SafeSIGN decides by the token: a blank one is re-initialised without a current PUK.
TEST_F(ReinitOnSoftHsm, SafeSignRulesFollowTheTokensState) {
    Prepare(4, "11223344", false);
    TBreloUsbTokenList blank(4, 2);
    ASSERT_EQ(blank.Count(), 1);
    auto& token = dynamic_cast<TnkiTokenPKCS&>(blank.Items(0));
    EXPECT_FALSE(token.IsInitialized());
    EXPECT_TRUE(token.CanReinitialize());
    EXPECT_FALSE(token.NeedsCurrentPuk());
}

// ---- re-initialisation by C_InitToken ----

struct ReinitCase {
    std::uint8_t kind;
    bool customerPuk;  // the token's SO PIN derives from a customer text, not the factory's
};

void PrintTo(const ReinitCase& c, std::ostream* os) {
    *os << "kind " << static_cast<int>(c.kind) << (c.customerPuk ? ", customer PUK" : "");
}

class Reinitialises : public ReinitOnSoftHsm, public ::testing::WithParamInterface<ReinitCase> {};

TEST_P(Reinitialises, NewCredentialsNewLabelAndAZeroBlock) {
    const ReinitCase c = GetParam();
    const VendorRow& row = Row(c.kind);
    const std::string soPin = c.customerPuk ? test::ReferencePuk("IVANOV") : row.defaultPuk;
    TnkiTokenPKCS& token = Prepare(c.kind, AdminBytes(c.kind, soPin));
    ASSERT_TRUE(token.CanReinitialize());
    PinLog();

    SecureString pin("p@ss w0rd"), puk("A");
    token.Reinitialize(pin, puk, "Relabelled",
                       SecureString(c.customerPuk ? "IVANOV" : row.defaultPuk));

    const std::string newPin = test::ReferencePin("p@ss w0rd");
    const std::string newPuk = test::ReferencePuk("A");
    EXPECT_EQ(pin.str(), newPin);
    EXPECT_EQ(puk.str(), newPuk);
    EXPECT_TRUE(token.IsOpen());  // opened with the new PIN to zero the cell
    EXPECT_EQ(test::FieldText(Info().label, 32), "Relabelled");
    EXPECT_TRUE(Opens(CKU_USER, newPin));
    EXPECT_FALSE(Opens(CKU_USER, LoginPin()));
    EXPECT_TRUE(Opens(CKU_SO, AdminBytes(c.kind, newPuk)));
    EXPECT_FALSE(Opens(CKU_SO, AdminBytes(c.kind, soPin)));
    if (c.kind == 9) {
        EXPECT_FALSE(Opens(CKU_SO, newPuk)) << "the administrator PIN was not padded";
    }
    // The bank's block is gone with the old objects; the cell holds zero bytes.
    EXPECT_EQ(test::ReadKeysObject(test::kSoftHsmModule, "Relabelled", newPin),
              std::string(static_cast<std::size_t>(row.zeroFill), '\0'));

    const std::vector<std::string> log = PinLog();
    ExpectLoggedPins(log, {AdminBytes(c.kind, soPin), AdminBytes(c.kind, newPuk)}, {newPin});
    std::string labelField = "Relabelled";
    labelField.resize(32, ' ');
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "C_InitToken " + Hex(AdminBytes(c.kind, soPin)) + " " + Hex(labelField)),
              log.end());
}

INSTANTIATE_TEST_SUITE_P(Token, Reinitialises,
                         ::testing::Values(ReinitCase{2, false}, ReinitCase{2, true},
                                           ReinitCase{3, false}, ReinitCase{5, true},
                                           ReinitCase{8, false}, ReinitCase{9, false},
                                           ReinitCase{9, true}),
                         [](const auto& param) {
                             return "Kind" + std::to_string(param.param.kind) +
                                    (param.param.customerPuk ? "CustomerPuk" : "FactoryPuk");
                         });

// JaCarta and Avest ask for the current administrator PIN when none is given.
TEST_F(ReinitOnSoftHsm, InitialisedJaCartaAsksForTheCurrentPuk) {
    const std::string soPin = "SO-PIN-55";
    TnkiTokenPKCS& token = Prepare(5, soPin);
    struct {
        int tries = 0, calls = 0;
        bool userPin = true, raw = false;
    } asked;
    token.FOnGetPin = [&](const std::string&, int tries, SecureString& pin, bool userPin,
                          bool raw) {
        asked = {tries, asked.calls + 1, userPin, raw};
        pin = SecureString(soPin);
    };
    SecureString pin("p@ss w0rd"), puk("A");
    token.Reinitialize(pin, puk, "Relabelled", SecureString());
    EXPECT_EQ(asked.calls, 1);
    EXPECT_EQ(asked.tries, -1);
    EXPECT_FALSE(asked.userPin);
    EXPECT_TRUE(asked.raw);
    EXPECT_TRUE(Opens(CKU_SO, test::ReferencePuk("A")));
}

// Without the current administrator PIN the token refuses and keeps everything.
TEST_F(ReinitOnSoftHsm, RefusedReinitialisationLeavesTheTokenAsItWas) {
    TnkiTokenPKCS& token = Prepare(3, "11223344");
    SecureString pin("p@ss w0rd"), puk("A");
    try {
        token.Reinitialize(pin, puk, "Relabelled", SecureString("WRONG PUK"));
        FAIL() << "re-initialised with a wrong PUK";
    } catch (const ExceptionNki& e) {
        EXPECT_EQ(typeid(e), typeid(ExceptionNkiBadPin)) << typeid(e).name();
        EXPECT_EQ(e.Code, CKR_PIN_INCORRECT);
    }
    EXPECT_EQ(test::FieldText(Info().label, 32), Label(3));
    EXPECT_EQ(test::ReadKeysObject(test::kSoftHsmModule, Label(3), LoginPin()), kBankBlock);
    EXPECT_TRUE(Opens(CKU_SO, "11223344"));
}

// ---- re-initialisation by PIN reset or PIN change ----

// Vasco, and SafeSIGN once initialised: the administrator resets the user PIN; the label and
// the objects stay, the cell is overwritten with zero bytes.
TEST_F(ReinitOnSoftHsm, ResetByAdministratorKeepsLabelAndSetsNewPuk) {
    for (std::uint8_t kind : {7, 4}) {
        SCOPED_TRACE(static_cast<int>(kind));
        TnkiTokenPKCS& token = Prepare(kind, Row(kind).defaultPuk);
        ASSERT_FALSE(token.CanReinitialize());
        SecureString pin("p@ss w0rd"), puk("A");
        token.Reinitialize(pin, puk, "Relabelled", token.DefaultPuk());
        const std::string newPin = test::ReferencePin("p@ss w0rd");
        EXPECT_EQ(puk.str(), test::ReferencePuk("A"));
        EXPECT_EQ(test::FieldText(Info().label, 32), Label(kind));
        EXPECT_TRUE(Opens(CKU_USER, newPin));
        EXPECT_TRUE(Opens(CKU_SO, puk.str()));
        EXPECT_EQ(test::ReadKeysObject(test::kSoftHsmModule, Label(kind), newPin),
                  std::string(static_cast<std::size_t>(Row(kind).zeroFill), '\0'));
        RestartStore();
    }
}

// An empty new PUK keeps the current one.
TEST_F(ReinitOnSoftHsm, ResetWithoutANewPukKeepsTheCurrentOne) {
    TnkiTokenPKCS& token = Prepare(7, "36142957");
    SecureString pin("p@ss w0rd"), puk;
    token.Reinitialize(pin, puk, "", token.DefaultPuk());
    EXPECT_EQ(puk.str(), "36142957");
    EXPECT_TRUE(Opens(CKU_SO, "36142957"));
    EXPECT_TRUE(Opens(CKU_USER, test::ReferencePin("p@ss w0rd")));
}

// Without a PUK to use, Vasco changes the user PIN with the current one, asked for.
TEST_F(ReinitOnSoftHsm, WithoutPukTheUserPinIsChangedAndTheSoPinKept) {
    TnkiTokenPKCS& token = Prepare(7, "36142957");
    bool askedForUserPin = false;
    token.FOnGetPin = [&](const std::string&, int, SecureString& pin, bool userPin, bool) {
        askedForUserPin = userPin;
        pin = SecureString(LoginPin());
    };
    SecureString pin("p@ss w0rd"), puk("A");
    token.Reinitialize(pin, puk, "", SecureString("NO_PUK"));
    EXPECT_TRUE(askedForUserPin);
    EXPECT_EQ(puk.str(), "NO_PUK");
    const std::string newPin = test::ReferencePin("p@ss w0rd");
    EXPECT_TRUE(Opens(CKU_USER, newPin));
    EXPECT_TRUE(Opens(CKU_SO, "36142957"));
    EXPECT_EQ(test::ReadKeysObject(test::kSoftHsmModule, Label(7), newPin),
              std::string(2767, '\0'));
}

// ---- the RSA kind: the PIN entered, changed, and an uncompressed zero cell ----

TEST_F(ReinitOnSoftHsm, RsaChangesTheEnteredPinAndZeroesTheCell) {
    TnkiTokenPKCS& token = Prepare(6, "11223344");
    SecureString pin("p@ss w0rd"), puk("A");
    try {
        token.Reinitialize(pin, puk, "", SecureString());
        FAIL() << "went on without a PIN input procedure";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Не найдена процедура ввода PIN-кода");
    }
    NkiPinInputProc = [](const std::string&, SecureString&) { return false; };
    try {
        token.Reinitialize(pin, puk, "", SecureString());
        FAIL() << "went on after a cancelled entry";
    } catch (const ExceptionNki& e) {
        EXPECT_EQ(typeid(e), typeid(ExceptionNkiAccessDenied)) << typeid(e).name();
        EXPECT_EQ(e.Code, CKR_CANCEL);
        EXPECT_EQ(e.Message(), "Ввод PIN-кода отменён");
    }
    NkiPinInputProc = [](const std::string&, SecureString& entered) {
        entered = SecureString(LoginPin());
        return true;
    };
    token.Reinitialize(pin, puk, "", SecureString());
    const std::string newPin = test::ReferencePin("p@ss w0rd");
    EXPECT_EQ(pin.str(), newPin);
    EXPECT_EQ(puk.str(), "NO_PUK");
    EXPECT_TRUE(Opens(CKU_USER, newPin));
    EXPECT_TRUE(Opens(CKU_SO, "11223344"));
    token.CloseQuietly();
    EXPECT_EQ(test::ReadKeysObject(test::kSoftHsmModule, Label(6), newPin),
              std::string(32768 - 208, '\0'));
}

TEST_F(ReinitOnSoftHsm, RsaWithALockedPinPointsToTheVendorsTool) {
    TnkiTokenPKCS& token = Prepare(6, "11223344");
    NkiPinInputProc = [](const std::string&, SecureString& entered) {
        entered = SecureString(LoginPin());
        return true;
    };
    ScopedEnv fail("BRELO_P11_FAIL_FUNCTION", "C_Login");
    ScopedEnv rv("BRELO_P11_FAIL_RV", "CKR_PIN_LOCKED");
    SecureString pin("p@ss w0rd"), puk;
    try {
        token.Reinitialize(pin, puk, "", SecureString());
        FAIL() << "went on with a locked PIN";
    } catch (const ExceptionNki& e) {
        EXPECT_EQ(typeid(e), typeid(ExceptionNkiBlocked)) << typeid(e).name();
        EXPECT_EQ(e.Code, 164);
        EXPECT_EQ(e.Message(),
                  "Устройство заблокировано. Для разблокировки воспользуйтесь утилитой «RSA "
                  "Control Center» (меню PIN \\ Unblock Your PIN)");
    }
    EXPECT_EQ(test::ReadKeysObject(test::kSoftHsmModule, Label(6), LoginPin()), kBankBlock);
}

// ---- unblocking ----

// JaCarta unblocks by re-initialising with the PUK as current and new administrator PIN: the
// label and SO PIN stay, the user PIN is new, and the token's objects are gone.
TEST_F(ReinitOnSoftHsm, JaCartaUnblockReinitialisesUnderTheSamePuk) {
    const std::string soPin = test::ReferencePuk("secret-1");
    Prepare(5, soPin);
    PinLog();
    UnblockPinProc(Label(5), SecureString("p@ss w0rd"), SecureString("secret-1"));
    const std::string newPin = test::ReferencePin("p@ss w0rd");
    EXPECT_EQ(test::FieldText(Info().label, 32), Label(5));
    EXPECT_TRUE(Opens(CKU_USER, newPin));
    EXPECT_TRUE(Opens(CKU_SO, soPin));
    try {
        test::ReadKeysObject(test::kSoftHsmModule, Label(5), newPin);
        FAIL() << "the keys object outlived the new token";
    } catch (const std::runtime_error& e) {
        // The new PIN opens the token, which holds no keys object any more.
        EXPECT_NE(std::string(e.what()).find("--read-object failed: error: object not found"),
                  std::string::npos)
            << e.what();
    }
    const std::vector<std::string> log = PinLog();
    ExpectLoggedPins(log, {soPin}, {newPin});
    std::string labelField = Label(5);
    labelField.resize(32, ' ');
    EXPECT_NE(
        std::find(log.begin(), log.end(), "C_InitToken " + Hex(soPin) + " " + Hex(labelField)),
        log.end());
}

// Other kinds unblock with C_InitPIN: the objects stay.
TEST_F(ReinitOnSoftHsm, GemaltoUnblockPadsThePukAndKeepsTheKeys) {
    const std::string soPin = test::ReferencePuk("secret-1");
    Prepare(9, AdminBytes(9, soPin));
    PinLog();
    UnblockPinProc(Label(9), SecureString("p@ss w0rd"), SecureString("secret-1"));
    const std::string newPin = test::ReferencePin("p@ss w0rd");
    EXPECT_EQ(test::ReadKeysObject(test::kSoftHsmModule, Label(9), newPin), kBankBlock);
    ExpectLoggedPins(PinLog(), {AdminBytes(9, soPin)}, {newPin});
}

// ---- the library layer alone ----

TEST_F(ReinitOnSoftHsm, LibraryResetAndSoPinChangeKeepTheObjects) {
    for (std::uint8_t kind : {3, 9}) {
        SCOPED_TRACE(static_cast<int>(kind));
        TnkiTokenPKCS& token = Prepare(kind, AdminBytes(kind, "11223344"));
        TnkiPKCS& library = *token.Library();
        CK_SLOT_ID slot = 0;
        PinLog();

        EXPECT_EQ(library.ResetUserPin(slot, serial_, SecureString("99999999"),
                                       SecureString("22334455"), SecureString("55667788")),
                  CKR_PIN_INCORRECT);
        EXPECT_TRUE(Opens(CKU_USER, LoginPin()));
        EXPECT_TRUE(Opens(CKU_SO, AdminBytes(kind, "11223344")));

        EXPECT_EQ(library.ResetUserPin(slot, serial_, SecureString("11223344"),
                                       SecureString("22334455"), SecureString("55667788")),
                  CKR_OK);
        EXPECT_TRUE(Opens(CKU_USER, "22334455"));
        EXPECT_TRUE(Opens(CKU_SO, AdminBytes(kind, "55667788")));
        EXPECT_EQ(test::ReadKeysObject(test::kSoftHsmModule, Label(kind), "22334455"), kBankBlock);

        // A session the token object held on the slot is closed by the change.
        token.Open(SecureString("22334455"), true);
        ASSERT_TRUE(token.IsOpen());
        EXPECT_EQ(library.ChangeSOPinOnSlot(token.Slot(), SecureString("55667788"),
                                            SecureString("66778899")),
                  CKR_OK);
        try {
            token.Close();
            FAIL() << "closed a session the change ended";
        } catch (const ExceptionNki& e) {  // its session is gone
            EXPECT_EQ(typeid(e), typeid(ExceptionNki)) << typeid(e).name();
            EXPECT_EQ(e.Code, kCodeSessionHandleInvalid) << e.Message();
        }
        EXPECT_TRUE(Opens(CKU_SO, AdminBytes(kind, "66778899")));
        EXPECT_TRUE(Opens(CKU_USER, "22334455"));
        EXPECT_EQ(test::ReadKeysObject(test::kSoftHsmModule, Label(kind), "22334455"), kBankBlock);
        ExpectLoggedPins(PinLog(),
                         {AdminBytes(kind, "99999999"), AdminBytes(kind, "11223344"),
                          AdminBytes(kind, "55667788"), AdminBytes(kind, "66778899")},
                         {"22334455"});

        // Re-initialising a token that is not there touches nothing.
        EXPECT_EQ(library.InitToken(slot, SecureString("66778899"), SecureString("22334455"), "x",
                                    "NO SUCH SERIAL  ", SecureString()),
                  CKR_TOKEN_NOT_PRESENT);
        EXPECT_EQ(library.ResetUserPin(slot, "NO SUCH SERIAL  ", SecureString("66778899"),
                                       SecureString("22334455"), SecureString("66778899")),
                  CKR_TOKEN_NOT_PRESENT);
        EXPECT_TRUE(PinLog().empty());

        RestartStore();
    }
}

}  // namespace
}  // namespace brelo
