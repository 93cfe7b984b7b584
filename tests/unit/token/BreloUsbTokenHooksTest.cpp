// The nine hooks over in-memory tokens: what WriteKeysProc leaves on a token, and what it
// leaves when a step fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <typeinfo>

#include "FakeToken.h"
#include "token/BreloUsbToken.h"
#include "token/TokenBlock.h"
#include "token/WriteProgress.h"
#include "token/ZipCell.h"

namespace brelo {
namespace {

using test::DeviceLine;
using test::FakeDevice;
using test::FakeDevices;
using test::Listed;
using test::TFakeToken;

// kLogin's derived PIN is the token's starting PIN, and kPassword's derived PIN is what a finished
// transfer leaves on the token.
const char* const kLogin = "USER01";
const SecureString kPassword("пароль 1");

// Serializes a block in which only the listed entries are set; the rest stay unset.
ByteString BlockWith(std::initializer_list<std::pair<int, ByteString>> entries) {
    TBreloUsbTokenFileDataHolder holder;
    for (const auto& [index, value] : entries) {
        holder.SetData(index, value);
    }
    return TokenBlock::Serialize(holder);
}

// Decodes a stored cell back into its entries, unzipping it first when compressed and otherwise
// parsing the raw bytes.
TBreloUsbTokenFileDataHolder Entries(const ByteString& cell, bool compressed) {
    TMemoryStream stream(cell);
    std::unique_ptr<TMemoryStream> plain = compressed ? ZipCell::Decompress(stream) : nullptr;
    TBreloUsbTokenFileDataHolder holder;
    TokenBlock::Parse(plain ? *plain : stream, holder);
    return holder;
}

class Hooks : public ::testing::Test {
protected:
    // Registers the fake kind so that listing reports each FakeDevices entry. The one token starts
    // with the login's PIN and with entries 3, 7, 13, 14 and 15 set, so the tests can see which
    // entries a write replaces, clears or keeps.
    void SetUp() override {
        RegisterBreloUsbTokenHooks();
        BreloTokenKinds().push_back(
            {TFakeToken::FakeKind, &TFakeToken::EnumerateDevices, &TFakeToken::TokenClass()});
        FakeDevice d;
        d.name = "Bank token";
        d.pin = TnkiToken::DerivePinCode(kLogin);
        d.cell = BlockWith(
            {{3, "old key"}, {7, "pending"}, {13, "older"}, {14, "fourteen"}, {15, "fifteen"}});
        FakeDevices()["SN0001"] = d;
    }
    // Cached tokens are released before the kind is removed and the devices are cleared, so each
    // test starts with an empty registry.
    void TearDown() override {
        ReleaseBreloUsbTokens();
        std::erase_if(BreloTokenKinds(),
                      [](const TBreloTokenKind& k) { return k.Kind == TFakeToken::FakeKind; });
        FakeDevices().clear();
    }
    FakeDevice& Device() { return FakeDevices()["SN0001"]; }
    // Writes the CA, transport and user certificates and a user key to the listed token SN0001;
    // only the user key varies between tests.
    void WriteKeys(const ByteString& userKey = "user key") {
        WriteKeysProc(Listed("Bank token", "SN0001"), kPassword, kLogin, "ca", "transport",
                      "user cert", userKey, "", "");
    }
};

TEST_F(Hooks, WriteKeysStoresTheFilesAndMovesThePinToThePassword) {
    WriteKeys();
    const auto holder = Entries(Device().cell, false);
    // Entries 0 to 3 hold the written files, entries 4 to 13 come out empty (so the old 7 and 13
    // are cleared), and 14 and 15 survive the write.
    const ByteString expected[16] = {"ca", "transport", "user cert", "user key", "", "",
                                     "",   "",          "",          "",         "", "",
                                     "",   "",          "fourteen",  "fifteen"};
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(holder.GetData(i), expected[i]) << "entry " << i;
    }
    EXPECT_EQ(Device().pin, TnkiToken::DerivePinCode(kPassword));
    // Equal counts show that every open was matched by a close, including on the paths that fail.
    EXPECT_EQ(Device().opens, Device().closes);

    TMemoryStream data;
    // Entry 3 is read back through the "USBToken:name\" path form; entry 5 was never set and reads
    // as success with no bytes.
    EXPECT_TRUE(TBreloUsbTokenInt::ReadTokenFile("USBToken:Bank token\\", 3, kPassword, data));
    EXPECT_EQ(data.Bytes(), "user key");
    TMemoryStream empty;
    EXPECT_TRUE(ReadTokenFileProc("Bank token", 5, kPassword, empty));
    EXPECT_EQ(empty.Size(), 0);
    EXPECT_EQ(Device().opens, Device().closes);
}

TEST_F(Hooks, CompressedTokenStoresAnArchive) {
    Device().compressed = true;
    WriteKeys();
    // "PK" is the zip signature, so the stored cell is an archive, while ReadTokenDataProc still
    // returns plain entries.
    ASSERT_EQ(Device().cell.substr(0, 2), "PK");
    EXPECT_EQ(Entries(Device().cell, true).GetData(3), "user key");
    TBreloUsbTokenFileDataHolder holder;
    ReadTokenDataProc("Bank token", kPassword, holder);
    EXPECT_EQ(holder.GetData(1), "transport");
}

TEST_F(Hooks, FailedPinChangePutsThePreviousBlockBack) {
    const ByteString before = Device().cell;
    // Only the PIN change fails; the restoring write succeeds, so the plain ExceptionNki is
    // expected rather than its PinNotChanged subclass, which is caught first.
    Device().failChangePin = 0x30;
    try {
        WriteKeys();
        FAIL() << "written";
    } catch (const ExceptionNkiPinNotChanged&) {
        FAIL() << "the previous block could be put back";
    } catch (const ExceptionNki& e) {
        EXPECT_EQ(e.Code, 0x30u);
        EXPECT_EQ(e.Message(), "Сбой в работе USB-токена или разъёма");
    }
    EXPECT_EQ(Device().cell, before);
    EXPECT_EQ(Device().pin, TnkiToken::DerivePinCode(kLogin));
    EXPECT_EQ(Device().opens, Device().closes);
}

TEST_F(Hooks, FailedPinChangeThatCannotBeUndoneSaysWhatTheTokenHolds) {
    // Failures start with the second write, so the new block lands but restoring the old one
    // fails, leaving the new keys under the login's PIN.
    Device().failChangePin = 0x32;
    Device().failWriteFrom = 0x32;
    Device().writeFailAt = 2;  // the keys are written, putting the old block back fails
    try {
        WriteKeys();
        FAIL() << "written";
    } catch (const ExceptionNkiPinNotChanged& e) {
        EXPECT_EQ(e.Code, 0x32u);
        // The failure's sentence inside, never its name.
        EXPECT_EQ(e.Message(),
                  "Ключи записаны на USB-токен, но PIN-код токена не изменён (USB-токен был "
                  "отключён во время выполнения операции). Повторите перенос ключей на этот "
                  "токен.");
    }
    EXPECT_EQ(Entries(Device().cell, false).GetData(3), "user key");
    EXPECT_EQ(Device().pin, TnkiToken::DerivePinCode(kLogin));
    EXPECT_EQ(Device().opens, Device().closes);
    // Retrying with the same login and password finishes the transfer.
    Device().failChangePin = 0;
    Device().failWriteFrom = 0;
    WriteKeys();
    EXPECT_EQ(Device().pin, TnkiToken::DerivePinCode(kPassword));
}

TEST_F(Hooks, BlockReadBackUnlikeTheOneWrittenStopsBeforeThePinMoves) {
    const ByteString before = Device().cell;
    // DoWriteCell reports success without storing anything, and only the comparison with the block
    // read back can notice.
    Device().loseWrites = true;  // the token says yes and keeps the bank's block
    try {
        WriteKeys();
        FAIL() << "reported as written";
    } catch (const ExceptionNkiNotVerified& e) {
        EXPECT_EQ(static_cast<std::uint32_t>(e.Code), kNkiReadBackDiffers);
        EXPECT_EQ(e.Message(),
                  "При проверке записанного блока ключей на USB-токене оказались другие данные. "
                  "PIN-код токена не изменён. Повторите перенос ключей; если ошибка повторится, "
                  "возьмите другой USB-токен.");
    }
    EXPECT_EQ(Device().cell, before);
    EXPECT_EQ(Device().pin, TnkiToken::DerivePinCode(kLogin));
    EXPECT_EQ(Device().opens, Device().closes);
}

// A native file keeps its fixed size: the block read back is its beginning, compared whole.
TEST_F(Hooks, FixedSizeCellIsComparedOverTheWholeBlock) {
    Device().fixedCells = true;
    WriteKeys();  // the zero bytes after the block are the file's, not a difference
    EXPECT_EQ(Device().pin, TnkiToken::DerivePinCode(kPassword));
    // Putting the login's PIN back makes the second write start where the first one did.
    Device().pin = TnkiToken::DerivePinCode(kLogin);
    Device().flipLastWritten = true;  // the block's last byte kept otherwise
    try {
        WriteKeys();
        FAIL() << "reported as written";
    } catch (const ExceptionNkiNotVerified& e) {
        EXPECT_EQ(static_cast<std::uint32_t>(e.Code), kNkiReadBackDiffers);
    }
    EXPECT_EQ(Device().pin, TnkiToken::DerivePinCode(kLogin));
}

TEST_F(Hooks, BlockReadBackLongerThanWrittenIsNotTheBlock) {
    // Cells here are not fixed-size, so a trailing zero byte in the read-back counts as a
    // difference.
    Device().growWrites = true;  // keeps one byte more than it was given
    try {
        WriteKeys();
        FAIL() << "reported as written";
    } catch (const ExceptionNkiNotVerified& e) {
        EXPECT_EQ(static_cast<std::uint32_t>(e.Code), kNkiReadBackDiffers);
    }
    EXPECT_EQ(Device().pin, TnkiToken::DerivePinCode(kLogin));
}

TEST_F(Hooks, TransferFinishedByAnEarlierRunIsDoneAgainUnderTheSamePin) {
    Device().pin = TnkiToken::DerivePinCode(kPassword);
    WriteKeys();
    EXPECT_EQ(Entries(Device().cell, false).GetData(3), "user key");
    EXPECT_EQ(Device().pin, TnkiToken::DerivePinCode(kPassword));
    // The PIN already matches the password: the login's PIN is refused once (tries drop by one),
    // then the password's PIN succeeds and the keys are written again.
    EXPECT_EQ(Device().triesLeft, 2);  // one refusal (the login's PIN), then the right one

    Device().pin = "another customer";
    // A PIN matching neither candidate costs exactly two tries, 4 to 2, and the reported TriesLeft
    // is the token's count after the second refusal.
    Device().triesLeft = 4;
    try {
        WriteKeys();
        FAIL() << "written";
    } catch (const ExceptionNkiBadPin& e) {
        EXPECT_EQ(e.TriesLeft, 2) << "what the token said after the second refusal";
    }
    EXPECT_EQ(Device().triesLeft, 2) << "the login's and the password's PIN, no more";

    ReleaseBreloUsbTokens();  // a new run, which has seen no refusal yet
    // After the first refusal only one try would remain, so the write stops with
    // ExceptionNkiLastTry instead of trying the password's PIN, and triesLeft ends at 1.
    Device().triesLeft = 2;   // a refusal now would leave the final try: no second check
    try {
        WriteKeys();
        FAIL() << "written";
    } catch (const ExceptionNkiLastTry& e) {
        EXPECT_EQ(e.Code, kCodePinLocked);
        EXPECT_EQ(e.Message(),
                  "На USB-токене осталась последняя попытка ввода PIN-кода. Чтобы токен не "
                  "заблокировался, программа не стала проверять PIN-код. Обратитесь в банк.");
    }
    EXPECT_EQ(Device().triesLeft, 1);
}

// What the write reports the token holds when it stops, for the sentence after a pull-out.
TEST_F(Hooks, WriteReportsWhatTheTokenHoldsWhereItStops) {
    // Each row injects failures and gives the KeysOnToken state and the exception type and code
    // that the write must leave.
    struct Case {
        const char* Name;
        std::int32_t FailChangePin, FailWriteFrom;
        int WriteFailAt;
        TKeysOnToken Holds;
        const std::type_info* Raised;  // the class the write raises (null: none), with Code
        TTokenCode Code;
    } cases[] = {
        {"written, PIN changed", 0, 0, 1, TKeysOnToken::New, nullptr, 0},
        {"the block write fails", 0, 0x32, 1, TKeysOnToken::Writing, &typeid(ExceptionNki),
         kCodeDeviceRemoved},
        {"PIN change fails, old block put back", 0x30, 0, 1, TKeysOnToken::Old,
         &typeid(ExceptionNki), 0x30},
        {"PIN change fails, old block not put back", 0x32, 0x32, 2, TKeysOnToken::NewLoginPin,
         &typeid(ExceptionNkiPinNotChanged), kCodeDeviceRemoved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each row resets the PIN, the write count (so WriteFailAt counts from this row's first
        // write) and the recorded state, so no row inherits the last one's outcome.
        Device().pin = TnkiToken::DerivePinCode(kLogin);
        Device().failChangePin = c.FailChangePin;
        Device().failWriteFrom = c.FailWriteFrom;
        Device().writeFailAt = c.WriteFailAt;
        Device().writes = 0;
        NoteKeysOnToken(TKeysOnToken::Unknown);
        try {
            WriteKeys();
            // Reaching this line with a non-null Raised fails the row.
            EXPECT_EQ(c.Raised, nullptr) << "written without a failure";
        } catch (const ExceptionNki& e) {
            ASSERT_NE(c.Raised, nullptr) << e.Message();
            EXPECT_EQ(typeid(e), *c.Raised) << typeid(e).name();
            EXPECT_EQ(e.Code, c.Code);
        }
        EXPECT_EQ(KeysOnToken(), c.Holds);
    }
}

TEST_F(Hooks, OversizedInputIsRefusedBeforeAnythingIsWritten) {
    const ByteString before = Device().cell;
    // A 300-byte key cannot fit a 200-byte cell; with cellSize -1 the 0x10000-byte key is instead
    // refused as too long for the block format.
    Device().cellSize = 200;
    EXPECT_THROW(WriteKeys(ByteString(300, 'k')), EOutOfResources);
    Device().cellSize = -1;
    EXPECT_THROW(WriteKeys(ByteString(0x10000, 'k')), EBlockSizeError);
    // The checks after both throws cover both refusals: no write, cell, PIN and open balance
    // unchanged.
    EXPECT_EQ(Device().writes, 0);
    EXPECT_EQ(Device().cell, before);
    EXPECT_EQ(Device().pin, TnkiToken::DerivePinCode(kLogin));
    EXPECT_EQ(Device().opens, Device().closes);
}

TEST_F(Hooks, CorruptStoredBlockIsTheBlockSizeErrorAndNothingIsWritten) {
    // Twenty zero bytes do not parse as a block, so the write stops before writing anything.
    Device().cell = ByteString(20, '\0');
    EXPECT_THROW(WriteKeys(), EBlockSizeError);
    EXPECT_EQ(Device().writes, 0);
    EXPECT_EQ(Device().opens, Device().closes);
}

TEST_F(Hooks, WrongPasswordIsBadPinAndTheTokenIsClosed) {
    TMemoryStream data;
    // The wrong password's PIN is refused at login, and the token is still closed afterwards.
    EXPECT_THROW(ReadTokenFileProc("Bank token", 0, SecureString("wrong"), data),
                 ExceptionNkiBadPin);
    EXPECT_EQ(Device().opens, Device().closes);
}

TEST_F(Hooks, PresenceAndInformationNeverRaise) {
    // Presence accepts either the bare name or the full listing line, and a line whose name
    // differs is false even when its serial is listed.
    EXPECT_TRUE(TokenPresentProc("Bank token"));
    EXPECT_TRUE(TokenPresentProc(DeviceLine("Bank token", "SN0001")));
    // The whole line names the token, never its serial number alone.
    EXPECT_FALSE(TokenPresentProc(DeviceLine("whatever", "SN0001")));
    EXPECT_FALSE(TokenPresentProc("No such token"));
    TUsbTokenInfo info;
    GetTokenInfoProc("Bank token", info);
    EXPECT_EQ(info.Name, "Bank token");
    EXPECT_EQ(info.SerialNumber, "SN0001");
    EXPECT_EQ(info.TokenType, TFakeToken::FakeKind);
    // An unknown token leaves info empty rather than raising.
    GetTokenInfoProc("No such token", info);
    EXPECT_TRUE(info.Name.empty());
    EXPECT_EQ(info.TokenType, 0);
}

TEST(ExtractUID, TakesTheBracketsAfterThePaddedName) {
    // The serial sits in brackets after the padded name, with surrounding spaces trimmed; a short
    // name field, an unclosed bracket or no bracket at all yields an empty string.
    const std::string padded = TBreloUsbTokenInt::PadTokenName("TOKEN");
    EXPECT_EQ(ExtractUID(padded + "[ABC123]"), "ABC123");
    EXPECT_EQ(ExtractUID(padded + "[ AB12            ]"), "AB12");
    EXPECT_EQ(ExtractUID("NAME [X]" + std::string(30, ' ')), "");
    EXPECT_EQ(ExtractUID(padded + "[open"), "");
    EXPECT_EQ(ExtractUID(padded.substr(0, 31) + "[X]"), "");
    EXPECT_EQ(ExtractUID("TOKEN"), "");
    // Characters, not bytes: a "[" inside a Cyrillic name is part of the name.
    const std::string name = "Токен банка XXXXXXXXX[";
    EXPECT_EQ(ExtractUID(TBreloUsbTokenInt::PadTokenName(name) + "[SN01]"), "SN01");
    EXPECT_EQ(ExtractUID(TBreloUsbTokenInt::PadTokenName("Ключ [SN02] Иванова") + "[SN01]"),
              "SN01");
}

// The write goes to the token that was listed, whatever its name holds and whatever other
// token shares its name or serial number; a token that is no longer there is not replaced by
// one that looks like it.
TEST_F(Hooks, WriteKeysGoesToTheListedTokenOnly) {
    // The second device's name contains the first one's serial, yet the write listed as SN0002
    // must touch SN0002 only.
    FakeDevice other = Device();
    other.name = "Ключ [SN0001] Иванова";
    FakeDevices()["SN0002"] = other;
    const ByteString untouched = Device().cell;
    WriteKeysProc(Listed("Ключ [SN0001] Иванова", "SN0002"), kPassword, kLogin, "ca", "transport",
                  "user cert", "user key", "", "");
    EXPECT_EQ(Device().cell, untouched);
    EXPECT_EQ(Entries(FakeDevices()["SN0002"].cell, false).GetData(3), "user key");

    try {
        // SN0003 is not in FakeDevices, so DoOpen raises token gone, and the same-named SN0001 is
        // not used in its place.
        WriteKeysProc(Listed("Bank token", "SN0003"), kPassword, kLogin, "ca", "transport",
                      "user cert", "user key", "", "");
        FAIL() << "written";
    } catch (const ExceptionNkiTokenChanged& e) {
        EXPECT_EQ(e.Message(),
                  "Выбранный USB-токен «Bank token» [SN0003] больше не найден: возможно, его "
                  "отключили или заменили другим. Выберите USB-токен в списке ещё раз.");
    }
    EXPECT_EQ(Device().cell, untouched);
}

// "Not listed" is the one answer the presence and information hooks give for a failure; a
// programming error while the tokens are listed goes through as itself.
TEST_F(Hooks, PresenceAndInformationSwallowNothingButNotListed) {
    // The same checks go through the internal class with the path form.
    EXPECT_TRUE(TBreloUsbTokenInt::TokenPresent("USBToken:Bank token\\"));
    EXPECT_FALSE(TBreloUsbTokenInt::TokenPresent("USBToken:Other token\\"));
    TUsbTokenInfo info;
    TBreloUsbTokenInt::GetTokenInfo("USBToken:Other token\\", info);
    EXPECT_EQ(info.Name, "");

    // The release forces a new listing, and kind 99's enumeration asserts, so TokenPresent must
    // let EAssertionFailed out instead of answering false.
    ReleaseBreloUsbTokens();
    BreloTokenKinds().push_back(
        {99, [](int, const TnkiAddTokenProc&) { Assert(false, "listing"); }});
    EXPECT_THROW(TBreloUsbTokenInt::TokenPresent("USBToken:Bank token\\"), EAssertionFailed);
    // A second release makes GetTokenInfo list again and meet the same assertion.
    ReleaseBreloUsbTokens();
    EXPECT_THROW(TBreloUsbTokenInt::GetTokenInfo("USBToken:Bank token\\", info), EAssertionFailed);
    // TearDown removes only the fake kind, so kind 99 is removed here.
    std::erase_if(BreloTokenKinds(), [](const TBreloTokenKind& k) { return k.Kind == 99; });
}

}  // namespace
}  // namespace brelo
