/*
 * Simulates a token device in memory. FakeDevices maps a serial to the FakeDevice state that a
 * test sets up, and EnumerateDevices lists every entry under its name and serial. TFakeToken's Do*
 * overrides read and change that state and set FLastError the way driver calls report errors.
 * FakeDevice fields inject failures (open, PIN change, writes from a given count) and faulty
 * writes (lost, grown, flipped or padded), and they count opens, closes and writes for the tests
 * to check.
 */
#include "FakeToken.h"

#include "token/nkiTokenErrors.h"

namespace brelo::test {

std::map<std::string, FakeDevice>& FakeDevices() {
    // A function-local static, so the map exists before any test touches it; it is shared by every
    // test in the process.
    static std::map<std::string, FakeDevice> devices;
    return devices;
}

const TnkiTokenClass& TFakeToken::TokenClass() {
    static const TnkiTokenClass tokenClass{"TFakeToken", FakeKind, &TnkiToken::Create<TFakeToken>};
    return tokenClass;
}

void TFakeToken::EnumerateDevices(int, const TnkiAddTokenProc& AddProc) {
    for (const auto& [uid, device] : FakeDevices()) {
        AddProc(Listed(device.name, uid), TokenClass());
    }
}

bool TFakeToken::ReadCellTable() {
    // A single cell at index 0 whose size is the device's cellSize; the tests use -1 for a cell of
    // no known size.
    FCells = {TnkiFileStruct{0, Device().cellSize, {}}};
    return true;
}

bool TFakeToken::DoOpen() {
    // As a real token's open: the device the listing found, or none.
    const auto found = FakeDevices().find(FUID);
    // The label must match as well as the serial, so a device listed under one name and found
    // under another counts as gone.
    if (found == FakeDevices().end() || found->second.name != Identity().Label) {
        RaiseTokenGone(Identity());
    }
    FakeDevice& d = found->second;
    FLastError = d.failOpen;
    if (FLastError != 0) {
        return false;
    }
    ++d.opens;
    // A nonzero handle marks the token as open; DoClose counts the close before the base close
    // runs.
    FHandle = 1;
    return true;
}

bool TFakeToken::DoClose() {
    ++Device().closes;
    return TBreloUsbToken::DoClose();
}

bool TFakeToken::DoLogin(const SecureString& Pin, std::int32_t& TriesLeft) {
    FakeDevice& d = Device();
    if (Pin != d.pin) {
        // Each refusal uses up a try, reports the remaining count and sets error 160.
        TriesLeft = --d.triesLeft;
        FLastError = 160;
        return false;
    }
    FLastError = 0;
    return true;
}

bool TFakeToken::DoChangePin(const SecureString& OldPin, const SecureString& NewPin,
                             std::int32_t& TriesLeft) {
    FakeDevice& d = Device();
    // The injected failure comes before the PIN check, so no try is spent and the PIN is left
    // unchanged.
    if (d.failChangePin != 0) {
        FLastError = d.failChangePin;
        return false;
    }
    if (!DoLogin(OldPin, TriesLeft)) {
        return false;
    }
    d.pin = NewPin;
    return true;
}

bool TFakeToken::DoUnblockPin(const SecureString&, const SecureString& NewPin) {
    Device().pin = NewPin;
    FLastError = 0;
    return true;
}

bool TFakeToken::DoGetUID(std::string& UID) {
    UID = FUID;
    FLastError = 0;
    return true;
}

bool TFakeToken::DoReadCell(int, TStream& Stream) {
    Stream.WriteBytes(Device().cell);
    FLastError = 0;
    return true;
}

bool TFakeToken::DoWriteCell(int, TStream& Stream) {
    FakeDevice& d = Device();
    ++d.writes;
    // writes counts every attempt, failed ones too; with writeFailAt 2 the first write succeeds
    // and the second and later ones fail.
    if (d.failWriteFrom != 0 && d.writes >= d.writeFailAt) {
        FLastError = d.failWriteFrom;
        return false;
    }
    // The caller's stream may be positioned at its end, so it is rewound before reading.
    Stream.SetPosition(0);
    if (!d.loseWrites) {
        // With growWrites a zero byte is appended, and flipLastWritten then toggles the low bit of
        // the last byte before fixedCells pads with zeros up to cellSize.
        d.cell = Stream.ReadAll() + (d.growWrites ? ByteString(1, '\0') : ByteString());
        if (d.flipLastWritten && !d.cell.empty()) {
            d.cell.back() ^= 1;
        }
        if (d.fixedCells && d.cell.size() < static_cast<std::size_t>(d.cellSize)) {
            d.cell.resize(static_cast<std::size_t>(d.cellSize), '\0');
        }
    }
    FLastError = 0;
    return true;
}

TTokenIdentity Listed(const std::string& name, const std::string& uid) {
    TTokenIdentity identity;
    identity.Kind = TFakeToken::FakeKind;
    identity.Serial = uid;
    identity.Label = name;
    return identity;
}

std::string DeviceLine(const std::string& name, const std::string& uid) {
    // Builds the listing line, the padded name followed by the bracketed serial, which ExtractUID
    // takes apart.
    return TBreloUsbTokenInt::PadTokenName(name) + "[" + uid + "]";
}

}  // namespace brelo::test
