#pragma once
// Which listed token is which: the device line shown for a token, and the same token found
// again in a fresh listing.

#include <vector>

#include "transfer/KeyTransferPorts.h"

namespace brelo {

/// The same token in a fresh listing: the one listed just so, else by its UID, or by its name
/// when it has none; -1 when it is not there.
int FindEntry(const std::vector<TDeviceEntry>& Entries, const TDeviceEntry& Wanted);

}  // namespace brelo
