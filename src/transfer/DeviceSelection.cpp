#include "transfer/DeviceSelection.h"

#include "core/Text.h"
#include "token/BreloUsbTokenUtils.h"
#include "transfer/KeyTransferController.h"

namespace brelo {

int FindEntry(const std::vector<TDeviceEntry>& Entries, const TDeviceEntry& Wanted) {
    for (std::size_t i = 0; i < Entries.size(); ++i) {
        if (Wanted.Token.Kind != 0 && Entries[i].Token == Wanted.Token)
            return static_cast<int>(i);
    }
    for (std::size_t i = 0; i < Entries.size(); ++i) {
        const bool same =
            Wanted.UID.empty() ? Entries[i].Name == Wanted.Name : Entries[i].UID == Wanted.UID;
        if (same)
            return static_cast<int>(i);
    }
    return -1;
}

std::string TKeyTransferController::DeviceLine(const TDeviceEntry& Entry) {
    return TBreloUsbTokenInt::PadTokenName(EscapeControls(Entry.Name)) + "[" +
           EscapeControls(Entry.UID) + "]";
}

// The token the customer chose, wherever it is now (none while it is pulled out and others
// remain); else the one chosen for them while it stays; else a token alone in the list. Among
// several the customer chooses.
int TKeyTransferController::ChosenIn(const std::vector<TDeviceEntry>& Entries) const {
    if (FChosen) {
        const int found = FindEntry(Entries, *FChosen);
        if (found >= 0)
            return found;
    } else if (FSelected >= 0) {
        const int found = FindEntry(Entries, FDeviceEntries[FSelected]);
        if (found >= 0)
            return found;
    }
    return Entries.size() == 1 && (!FChosen || FDeviceEntries.empty()) ? 0 : -1;
}

}  // namespace brelo
