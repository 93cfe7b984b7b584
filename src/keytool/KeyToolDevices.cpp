#include "core/Text.h"
#include "keytool/KeyTool.h"

namespace brelo {

std::vector<std::size_t> MatchDevice(const std::vector<TDeviceName>& Devices,
                                     const std::string& Wanted) {
    const std::string wanted = Utf8CaseFold(Trim(Wanted));
    // A whole line or a serial number names one token; a name may be given to several.
    const std::string TDeviceName::*const fields[] = {&TDeviceName::Line, &TDeviceName::UID,
                                                      &TDeviceName::Name};
    for (const auto field : fields) {
        std::vector<std::size_t> found;
        for (std::size_t i = 0; i < Devices.size(); ++i) {
            const std::string& text = Devices[i].*field;
            if (!text.empty() && Utf8CaseFold(Trim(text)) == wanted)
                found.push_back(i);
        }
        if (!found.empty())
            return found;
    }
    return {};
}

}  // namespace brelo
