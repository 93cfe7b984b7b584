#include "core/Text.h"
#include "keytool/KeyTool.h"

namespace brelo {

std::vector<std::size_t> MatchDevice(const std::vector<TDeviceName>& Devices,
                                     const std::string& Wanted) {
    const std::string wanted = Utf8CaseFold(Trim(Wanted));
    const auto names = [&wanted](const std::string& Text) {
        return !Text.empty() && Utf8CaseFold(Trim(Text)) == wanted;
    };
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < Devices.size(); ++i)
        if (names(Devices[i].Line))
            found.push_back(i);
    if (!found.empty())
        return found;
    // A serial number and a name weigh the same: a text that is one token's serial number and
    // another's name (a short serial inside a name) names both, so it is refused.
    for (std::size_t i = 0; i < Devices.size(); ++i)
        if (names(Devices[i].UID) || names(Devices[i].Name))
            found.push_back(i);
    return found;
}

}  // namespace brelo
