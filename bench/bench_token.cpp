// First: the PKCS#11 calls and logins per transfer, and a transfer beside the bare sequence on a
// token that takes 20 ms a call. Then: WriteKeysProc end to end (find, open, read, write with
// its read-back, change PIN, log in with the new PIN, close) on a SoftHSM2 token reached through a
// vendor copy of the PKCS#11 test module, and the bare write sequence made directly through the
// same library in the same run: the difference is this code's cost. The direct sequence with its
// check beside the bare one gives the cost of the check alone.
//
// SoftHSM2 writes its store on every object change: TMPDIR=/dev/shm keeps disk latency out of
// the figures on a busy machine.
//
// The program re-runs itself with the vendor folder on LD_LIBRARY_PATH when it is missing,
// because the token layer loads vendor libraries by bare file name.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brelo_test/Command.h"
#include "brelo_test/Pkcs11Tool.h"
#include "brelo_test/ScopedEnv.h"
#include "brelo_test/SoftHsmStore.h"
#include "brelo_test/TempDir.h"
#include "brelo_test/VendorModule.h"
#include "token/BreloUsbToken.h"
#include "token/TokenBlock.h"
#include "token/nkiTokenPKCS.h"

namespace {

using namespace brelo;

struct Setup {
    std::unique_ptr<test::SoftHsmStore> store;
    std::vector<std::unique_ptr<test::ScopedEnv>> env;
    std::string serialSafeNet;
    std::string serialRsa;
};
Setup* g = nullptr;

const std::string kTextA = "USER01";
const std::string kTextB = "Пароль-01";

// A customer's key set of typical sizes.
const ByteString kCa(1500, 'c'), kTransport(1500, 't'), kCert(1600, 'u'), kKey(1750, 'k'),
    kGostCert(900, 'g'), kGostKey(1100, 'h');

// The token as the device list names it.
TTokenIdentity Listed(std::uint8_t kind, const char* label) {
    const TBreloUsbTokenList list(kind, 1);
    for (int i = 0; i < list.Count(); ++i) {
        if (list.Items(i).Name() == label) {
            return list.Items(i).Identity();
        }
    }
    throw std::runtime_error(std::string("no token ") + label);
}

void WriteKeysLoop(benchmark::State& state, std::uint8_t kind, const char* label) {
    const TTokenIdentity line = Listed(kind, label);
    bool forward = true;
    for (auto _ : state) {
        // Alternating the two texts moves the PIN back and forth, so every round starts alike.
        const std::string& login = forward ? kTextA : kTextB;
        const SecureString password(forward ? kTextB : kTextA);
        WriteKeysProc(line, password, login, kCa, kTransport, kCert, kKey, kGostCert, kGostKey);
        forward = !forward;
    }
    // Every run starts from the login-derived PIN.
    if (!forward) {
        WriteKeysProc(line, SecureString(kTextA), kTextB, kCa, kTransport, kCert, kKey, kGostCert,
                      kGostKey);
    }
}

void BM_WriteKeysProc_SafeNet(benchmark::State& state) {
    WriteKeysLoop(state, 3, "SafeNet key");
}
void BM_WriteKeysProc_RsaZip(benchmark::State& state) {
    WriteKeysLoop(state, 6, "RSA key");
}

CK_RV Check(CK_RV rv) {
    if (rv != CKR_OK) {
        throw std::runtime_error("PKCS#11 call failed: " + std::to_string(rv));
    }
    return rv;
}

/// The slot whose token has this (blank-padded) serial number; the program looks it up too.
CK_SLOT_ID SlotBySerial(CK_FUNCTION_LIST* f, const std::string& serial) {
    CK_ULONG count = 0;
    Check(f->C_GetSlotList(CK_TRUE, nullptr, &count));
    std::vector<CK_SLOT_ID> slots(count);
    Check(f->C_GetSlotList(CK_TRUE, slots.data(), &count));
    CK_SLOT_ID slot = 0;
    for (CK_SLOT_ID s : slots) {
        CK_TOKEN_INFO info{};
        if (f->C_GetTokenInfo(s, &info) == CKR_OK &&
            std::memcmp(info.serialNumber, serial.data(), 16) == 0) {
            slot = s;
        }
    }
    return slot;
}

/// The PIN as PKCS#11 takes it.
CK_UTF8CHAR_PTR PinBytes(const std::string& Pin) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(Pin.data()));
}

/// A read-write session on Slot, logged in with Pin.
CK_SESSION_HANDLE OpenLoggedIn(CK_FUNCTION_LIST* f, CK_SLOT_ID Slot, const std::string& Pin) {
    CK_SESSION_HANDLE h = 0;
    Check(f->C_OpenSession(Slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
    Check(f->C_Login(h, CKU_USER, PinBytes(Pin), Pin.size()));
    return h;
}

/// The template of the bank's "BreloKeys" object; the attributes point into it.
struct TBreloKeysTemplate {
    CK_OBJECT_CLASS Class = CKO_DATA;
    CK_BBOOL Yes = CK_TRUE;
    char App[6] = "Brelo", Label[10] = "BreloKeys";
    std::vector<CK_ATTRIBUTE> Attributes = {{CKA_CLASS, &Class, sizeof Class},
                                            {CKA_TOKEN, &Yes, 1},
                                            {CKA_PRIVATE, &Yes, 1},
                                            {CKA_APPLICATION, App, 5},
                                            {CKA_LABEL, Label, 9}};
    TBreloKeysTemplate() = default;
    TBreloKeysTemplate(const TBreloKeysTemplate&) = delete;
    TBreloKeysTemplate& operator=(const TBreloKeysTemplate&) = delete;
};

/// The calls WriteKeysProc makes, without the token model around them.
void DirectRound(CK_FUNCTION_LIST* f, const std::string& serial, const std::string& oldPin,
                 const std::string& newPin, const ByteString& block) {
    const CK_SESSION_HANDLE h = OpenLoggedIn(f, SlotBySerial(f, serial), oldPin);
    TBreloKeysTemplate keys;
    std::vector<CK_ATTRIBUTE>& tmpl = keys.Attributes;
    for (int pass = 0; pass < 2; ++pass) {  // the read, then the write looks the object up again
        CK_OBJECT_HANDLE object = 0;
        CK_ULONG found = 0;
        Check(f->C_FindObjectsInit(h, tmpl.data(), tmpl.size()));
        Check(f->C_FindObjects(h, &object, 1, &found));
        f->C_FindObjectsFinal(h);
        if (pass == 0) {
            CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
            Check(f->C_GetAttributeValue(h, object, &value, 1));
            std::string bytes(value.ulValueLen, '\0');
            value.pValue = bytes.data();
            Check(f->C_GetAttributeValue(h, object, &value, 1));
        } else {
            // SoftHSM2 fixes a data object's value: a new object replaces the old one.
            std::vector<CK_ATTRIBUTE> full = tmpl;
            full.push_back({CKA_VALUE, const_cast<char*>(block.data()), block.size()});
            CK_OBJECT_HANDLE replacement = 0;
            Check(f->C_CreateObject(h, full.data(), full.size(), &replacement));
            Check(f->C_DestroyObject(h, object));
        }
    }
    Check(f->C_SetPIN(h, PinBytes(oldPin), oldPin.size(), PinBytes(newPin), newPin.size()));
    f->C_Logout(h);
    Check(f->C_CloseSession(h));
}

/// The check after a write: a new session, a login with the new PIN, the block read back.
void DirectCheck(CK_FUNCTION_LIST* f, const std::string& serial, const std::string& newPin) {
    CK_SESSION_HANDLE h = 0;
    Check(f->C_OpenSession(SlotBySerial(f, serial), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                           nullptr, &h));
    Check(f->C_Login(h, CKU_USER,
                     reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(newPin.data())),
                     newPin.size()));
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    char app[] = "Brelo", label[] = "BreloKeys";
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_TOKEN, &yes, 1},
                           {CKA_PRIVATE, &yes, 1},
                           {CKA_APPLICATION, app, 5},
                           {CKA_LABEL, label, 9}};
    CK_OBJECT_HANDLE object = 0;
    CK_ULONG found = 0;
    Check(f->C_FindObjectsInit(h, tmpl, 5));
    Check(f->C_FindObjects(h, &object, 1, &found));
    f->C_FindObjectsFinal(h);
    CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
    Check(f->C_GetAttributeValue(h, object, &value, 1));
    std::string bytes(value.ulValueLen, '\0');
    value.pValue = bytes.data();
    Check(f->C_GetAttributeValue(h, object, &value, 1));
    f->C_Logout(h);
    Check(f->C_CloseSession(h));
}

/// Arg 0: the bare write sequence; arg 1: the same followed by the check after writing.
void BM_DirectCalls_SafeNet(benchmark::State& state) {
    CK_FUNCTION_LIST* f = PKCSLibraryOfKind(3)->Functions();
    if (f == nullptr) {
        state.SkipWithError("libeToken.so did not load");
        return;
    }
    TBreloUsbTokenFileDataHolder holder;
    holder.SetDataList({kCa, kTransport, kCert, kKey, kGostCert, kGostKey}, {0, 1, 2, 3, 4, 5});
    const ByteString block = TokenBlock::Serialize(holder);
    const std::string pinA = TnkiToken::DerivePinCode(kTextA).str();
    const std::string pinB = TnkiToken::DerivePinCode(kTextB).str();
    bool forward = true;
    for (auto _ : state) {
        DirectRound(f, g->serialSafeNet, forward ? pinA : pinB, forward ? pinB : pinA, block);
        if (state.range(0) != 0) {
            DirectCheck(f, g->serialSafeNet, forward ? pinB : pinA);
        }
        forward = !forward;
    }
    // Leave the PIN where WriteKeysProc expects it.
    if (!forward) {
        DirectRound(f, g->serialSafeNet, pinB, pinA, block);
    }
}

// ---- round trips per transfer, and a slow token ----
//
// Every call of the SafeNet kind's copy of the module is traced (BRELO_P11_TRACE with
// BRELO_P11_FAULT_MODULE): calls, logins and C_GetTokenInfo of one WriteKeysProc. The paths:
// in place (the module lets a data object's value change) and replace (SoftHSM2 refuses); the
// first transfer (login's PIN) and a retry (the PIN already the password's).

struct TCalls {
    int Calls = 0, Logins = 0, TokenInfo = 0;
};

std::string TracePath() {
    return (std::filesystem::temp_directory_path() / "bench_token_trace").string();
}

TCalls Traced(const std::function<void()>& Transfer) {
    std::filesystem::remove(TracePath());
    {
        const test::ScopedEnv trace("BRELO_P11_TRACE", TracePath());
        Transfer();
    }
    TCalls counted;
    std::ifstream lines(TracePath());
    for (std::string line; std::getline(lines, line);) {
        ++counted.Calls;
        counted.Logins += line.ends_with(" C_Login");
        counted.TokenInfo += line.ends_with(" C_GetTokenInfo");
    }
    return counted;
}

const std::string& SafeNetLine() {
    static const std::string line =
        TBreloUsbTokenInt::PadTokenName("SafeNet key") + "[" + g->serialSafeNet + "]";
    return line;
}

// The token as the last fresh run listed it.
TTokenIdentity g_safeNet;

void Transfer(const std::string& login, const std::string& password) {
    WriteKeysProc(g_safeNet, SecureString(password), login, kCa, kTransport, kCert, kKey, kGostCert,
                  kGostKey);
}

/// Fresh library objects (an in-place refusal is remembered per run), listed before counting.
void FreshRun(bool inPlace) {
    ReleaseBreloUsbTokens();
    if (inPlace) {
        setenv("BRELO_P11_DATA_VALUE_WRITABLE", "1", 1);
    } else {
        unsetenv("BRELO_P11_DATA_VALUE_WRITABLE");
    }
    TokenPresentProc(SafeNetLine());
    g_safeNet = Listed(3, "SafeNet key");
}

/// The calls the bare sequence makes: find the slot, log in, find the object, write it, read it
/// back through a fresh instance of the library (finalised, initialised, the slot's token checked
/// to be the same one, a session logged in, the object found), change the PIN there, log in with
/// the new one, close.
void BareSequence(CK_FUNCTION_LIST* f, bool inPlace, const std::string& oldPin,
                  const std::string& newPin, const ByteString& block) {
    const CK_SLOT_ID slot = SlotBySerial(f, g->serialSafeNet);
    const CK_SESSION_HANDLE h = OpenLoggedIn(f, slot, oldPin);
    TBreloKeysTemplate keys;
    std::vector<CK_ATTRIBUTE>& tmpl = keys.Attributes;
    CK_OBJECT_HANDLE object = 0;
    CK_ULONG found = 0;
    Check(f->C_FindObjectsInit(h, tmpl.data(), tmpl.size()));
    Check(f->C_FindObjects(h, &object, 1, &found));
    f->C_FindObjectsFinal(h);
    CK_ATTRIBUTE value{CKA_VALUE, const_cast<char*>(block.data()), block.size()};
    if (inPlace) {
        Check(f->C_SetAttributeValue(h, object, &value, 1));
    } else {
        std::vector<CK_ATTRIBUTE> full = tmpl;
        full.push_back(value);
        CK_OBJECT_HANDLE replacement = 0;
        Check(f->C_CreateObject(h, full.data(), full.size(), &replacement));
        Check(f->C_DestroyObject(h, object));
        object = replacement;
    }
    // The read-back through a fresh instance of the library, whose session goes on.
    f->C_Finalize(nullptr);
    Check(f->C_Initialize(nullptr));
    CK_TOKEN_INFO same{};
    Check(f->C_GetTokenInfo(slot, &same));
    const CK_SESSION_HANDLE h2 = OpenLoggedIn(f, slot, oldPin);
    Check(f->C_FindObjectsInit(h2, tmpl.data(), tmpl.size()));
    Check(f->C_FindObjects(h2, &object, 1, &found));
    f->C_FindObjectsFinal(h2);
    std::string back(block.size() + 1, '\0');
    CK_ATTRIBUTE read{CKA_VALUE, back.data(), back.size()};
    Check(f->C_GetAttributeValue(h2, object, &read, 1));
    Check(f->C_SetPIN(h2, PinBytes(oldPin), oldPin.size(), PinBytes(newPin), newPin.size()));
    f->C_Logout(h2);
    Check(f->C_Login(h2, CKU_USER, PinBytes(newPin), newPin.size()));
    f->C_Logout(h2);
    Check(f->C_CloseSession(h2));
}

double Seconds(const std::function<void()>& Work) {
    const auto start = std::chrono::steady_clock::now();
    Work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// The middle of the runs: a shared machine makes single runs jump.
double Median(std::vector<double> Runs) {
    std::sort(Runs.begin(), Runs.end());
    return Runs[Runs.size() / 2];
}

/// The replace on a token with room for one block (destroy, then create, the old block kept in
/// the journal) beside the replace through a pending copy, on the same token with a block of
/// the same size on it: calls, and time at 20 ms a call.
void ReportOneBlock(std::size_t BlockSize) {
    const test::TempDir state("bench-token-state");
    const test::ScopedEnv stateVar("XDG_STATE_HOME", state.path().string());
    const std::string capacity = std::to_string(BlockSize + 300);
    const auto run = [&](bool oneBlock) {
        if (oneBlock) {
            setenv("BRELO_P11_CAPACITY", capacity.c_str(), 1);
        } else {
            unsetenv("BRELO_P11_CAPACITY");
        }
    };
    FreshRun(false);
    Transfer(kTextA, kTextB);  // the token's block at its full size
    Transfer(kTextB, kTextA);
    TCalls counted[2];
    for (const bool oneBlock : {false, true}) {
        run(oneBlock);
        counted[oneBlock] = Traced([] { Transfer(kTextA, kTextB); });
        Transfer(kTextB, kTextA);
    }
    std::vector<double> seconds[2];
    {
        const test::ScopedEnv delay("BRELO_P11_DELAY_MS", "20");
        for (int i = 0; i < 5; ++i) {
            for (const bool oneBlock : {false, true}) {
                run(oneBlock);
                seconds[oneBlock].push_back(Seconds([] { Transfer(kTextA, kTextB); }));
                Transfer(kTextB, kTextA);
            }
        }
    }
    run(false);
    std::printf(
        "round trips, one-block replace: %d calls, %d logins, %d C_GetTokenInfo; two-block "
        "replace %d calls, %d logins, %d C_GetTokenInfo\n",
        counted[1].Calls, counted[1].Logins, counted[1].TokenInfo, counted[0].Calls,
        counted[0].Logins, counted[0].TokenInfo);
    std::printf("20 ms a call: one-block replace %.2f s, two-block replace %.2f s, %.2fx\n",
                Median(seconds[1]), Median(seconds[0]), Median(seconds[1]) / Median(seconds[0]));
}

// ---- the whole brelo-keytool transfer ----
//
// The program itself on a key folder for kTextA with the password kTextB: its listing, the read
// of the token's certificate, the write with its read-backs, the PIN change and the closing login.
// Beside it, the bare sequence as a program makes it: the library initialised first.

struct TWholeCommand {
    TWholeCommand() {
        const test::CommandResult r =
            test::RunCommand({"bash", BRELO_MAKE_KEY_FOLDER, Keys.path().string(), kTextA, kTextB});
        if (!r.ok()) {
            throw std::runtime_error("the key folder was not made: " + r.err);
        }
        std::filesystem::remove_all(Keys / ".fixture");
        Line = SafeNetLine();
    }
    test::TempDir Keys{"bench-token-keys"}, State{"bench-token-state"};
    std::string Line;
};

TWholeCommand& Whole() {
    static TWholeCommand whole;
    return whole;
}

void KeyToolTransfer() {
    const test::ScopedEnv state("XDG_STATE_HOME", Whole().State.path().string());
    const test::CommandResult r =
        test::RunCommand({BRELO_KEYTOOL, "transfer", "--login", kTextA, "--keys",
                          Whole().Keys.path().string(), "--device", Whole().Line, "--replace"},
                         kTextB + "\n");
    if (!r.ok()) {
        throw std::runtime_error("brelo-keytool transfer failed: " + r.err);
    }
}

/// The PIN back to the login's, from this process (its libraries start afresh).
void PinBack() {
    FreshRun(std::getenv("BRELO_P11_DATA_VALUE_WRITABLE") != nullptr);
    Transfer(kTextB, kTextA);
}

void ReportWholeCommand(const ByteString& Block) {
    const std::string pinA = TnkiToken::DerivePinCode(kTextA).str();
    const std::string pinB = TnkiToken::DerivePinCode(kTextB).str();
    for (const bool inPlace : {true, false}) {
        const char* path = inPlace ? "in place" : "replace";
        FreshRun(inPlace);
        ReleaseBreloUsbTokens();  // the program alone holds the token
        const TCalls counted = Traced(KeyToolTransfer);
        PinBack();
        int listings = 0;
        {
            std::ifstream lines(TracePath());
            std::string previous;
            for (std::string line; std::getline(lines, line); previous = line) {
                listings +=
                    line.ends_with(" C_GetSlotList") && !previous.ends_with(" C_GetSlotList");
            }
        }
        std::vector<double> ours, bare;
        for (int run = 0; run < 5; ++run) {
            ReleaseBreloUsbTokens();
            {
                const test::ScopedEnv delay("BRELO_P11_DELAY_MS", "20");
                ours.push_back(Seconds(KeyToolTransfer));
            }
            PinBack();
            CK_FUNCTION_LIST* f = PKCSLibraryOfKind(3)->Functions();
            {
                const test::ScopedEnv delay("BRELO_P11_DELAY_MS", "20");
                bare.push_back(Seconds([&] {
                    f->C_Finalize(nullptr);  // a program starts the library, then works
                    Check(f->C_Initialize(nullptr));
                    BareSequence(f, inPlace, pinA, pinB, Block);
                }));
            }
            BareSequence(f, inPlace, pinB, pinA, Block);
        }
        std::printf(
            "whole command, %s: %d calls, %d logins, %d C_GetTokenInfo, %d listings; 20 ms a "
            "call: %.2f s, bare sequence %.2f s, %.2fx\n",
            path, counted.Calls, counted.Logins, counted.TokenInfo, listings, Median(ours),
            Median(bare), Median(ours) / Median(bare));
    }
}

void ReportRoundTrips() {
    const test::ScopedEnv only("BRELO_P11_FAULT_MODULE", "libeToken.so");
    for (const bool inPlace : {true, false}) {
        const char* path = inPlace ? "in place" : "replace";
        FreshRun(inPlace);
        const TCalls first = Traced([] { Transfer(kTextA, kTextB); });
        const TCalls retry = Traced([] { Transfer(kTextA, kTextB); });
        Transfer(kTextB, kTextA);  // back to the login's PIN
        std::printf(
            "round trips, %s: first transfer %d calls, %d logins, %d C_GetTokenInfo; "
            "retry %d calls, %d logins, %d C_GetTokenInfo\n",
            path, first.Calls, first.Logins, first.TokenInfo, retry.Calls, retry.Logins,
            retry.TokenInfo);
    }
    CK_FUNCTION_LIST* f = PKCSLibraryOfKind(3)->Functions();
    TBreloUsbTokenFileDataHolder holder;
    holder.SetDataList({kCa, kTransport, kCert, kKey, kGostCert, kGostKey}, {0, 1, 2, 3, 4, 5});
    const ByteString block = TokenBlock::Serialize(holder);
    const std::string pinA = TnkiToken::DerivePinCode(kTextA).str();
    const std::string pinB = TnkiToken::DerivePinCode(kTextB).str();
    for (const bool inPlace : {true, false}) {
        FreshRun(inPlace);
        f = PKCSLibraryOfKind(3)->Functions();
        const test::ScopedEnv delay("BRELO_P11_DELAY_MS", "20");
        std::vector<double> ours, bare;
        for (int run = 0; run < 5; ++run) {
            ours.push_back(Seconds([] { Transfer(kTextA, kTextB); }));
            Transfer(kTextB, kTextA);
            bare.push_back(Seconds([&] { BareSequence(f, inPlace, pinA, pinB, block); }));
            BareSequence(f, inPlace, pinB, pinA, block);
        }
        std::printf("20 ms a call, %s: first transfer %.2f s, bare sequence %.2f s, %.2fx\n",
                    inPlace ? "in place" : "replace", Median(ours), Median(bare),
                    Median(ours) / Median(bare));
    }
    ReportOneBlock(block.size());
    ReportWholeCommand(block);
    FreshRun(false);
}

// Direct calls first: they share the token with the WriteKeysProc rounds that follow.
BENCHMARK(BM_DirectCalls_SafeNet)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_WriteKeysProc_SafeNet)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_WriteKeysProc_RsaZip)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void ReexecWithVendorFolder(char** argv) {
    const char* current = std::getenv("LD_LIBRARY_PATH");
    const std::string dir = test::VendorDir().string();
    if (current != nullptr && std::string(current).find(dir) != std::string::npos) {
        return;
    }
    setenv("LD_LIBRARY_PATH",
           (dir + (current != nullptr ? ":" + std::string(current) : "")).c_str(), 1);
    execv("/proc/self/exe", argv);
    std::perror("bench_token: re-running with the vendor folder failed");
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    ReexecWithVendorFolder(argv);
    Setup setup;
    g = &setup;
    setup.store = std::make_unique<test::SoftHsmStore>();
    const std::string pinA = TnkiToken::DerivePinCode(kTextA).str();
    const ByteString empty = TokenBlock::Serialize(TBreloUsbTokenFileDataHolder());
    setup.serialSafeNet = setup.store->InitToken("SafeNet key", "87654321", pinA);
    setup.serialRsa = setup.store->InitToken("RSA key", "87654321", pinA);
    test::WriteKeysObject(test::kSoftHsmModule, "SafeNet key", pinA, empty);
    test::WriteKeysObject(test::kSoftHsmModule, "RSA key", pinA, empty);
    setup.env.push_back(std::make_unique<test::ScopedEnv>(
        "BRELO_P11_MANUFACTURER", "SafeNet key=SafeNet, Inc.;RSA key=RSA Security Inc.;nobody"));
    RegisterBreloUsbTokenHooks();
    ReportRoundTrips();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ReleaseBreloUsbTokens();
    return 0;
}
