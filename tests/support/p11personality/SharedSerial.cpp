#include "SharedSerial.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace brelo::p11personality {

void ApplySharedSerial(CK_TOKEN_INFO* info) {
    const char* serial = std::getenv("BRELO_P11_SHARED_SERIAL");
    if (serial == nullptr || *serial == '\0')
        return;
    std::memset(info->serialNumber, ' ', sizeof info->serialNumber);
    std::memcpy(info->serialNumber, serial,
                std::min(sizeof info->serialNumber, std::strlen(serial)));
}

}  // namespace brelo::p11personality
