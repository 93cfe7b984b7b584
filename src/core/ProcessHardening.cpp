#include "core/ProcessHardening.h"

#include <sys/prctl.h>

#include <cerrno>
#include <system_error>

namespace brelo {

void MakeProcessUndumpable() {
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        throw std::system_error(errno, std::generic_category(), "prctl(PR_SET_DUMPABLE)");
}

}  // namespace brelo
