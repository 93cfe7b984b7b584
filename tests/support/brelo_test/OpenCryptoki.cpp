#include "brelo_test/OpenCryptoki.h"

#include <grp.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "brelo_test/Command.h"

namespace brelo::test {

namespace {

bool DaemonRuns() {
    return RunCommand({"pidof", "pkcsslotd"}).ok();
}

// The folders the package's tmpfiles entry makes at boot, for machines that never booted with
// the package (a fresh CI container): owner root, group pkcs11, mode 0770.
void MakeStateFolders() {
    const group* pkcs11 = ::getgrnam("pkcs11");
    for (const char* folder :
         {"/var/lib/opencryptoki/swtok/TOK_OBJ", "/var/lock/opencryptoki/swtok"}) {
        std::filesystem::create_directories(folder);
        for (std::filesystem::path p = folder; p != "/var/lib" && p != "/var/lock";
             p = p.parent_path()) {
            if (pkcs11 != nullptr && ::chown(p.c_str(), 0, pkcs11->gr_gid) != 0)
                throw std::runtime_error("cannot give " + p.string() + " to the group pkcs11");
            std::filesystem::permissions(p, std::filesystem::perms(0770));
        }
    }
}

}  // namespace

void StartOpenCryptoki() {
    RequireProgram("pkcsslotd", "opencryptoki");
    RequireProgram("pkcs11-tool", "opensc");
    if (!std::filesystem::exists(kOpenCryptokiModule))
        throw std::runtime_error(std::string(kOpenCryptokiModule) +
                                 " is missing: install the Debian package opencryptoki");
    if (DaemonRuns())
        return;
    if (::geteuid() != 0)
        throw std::runtime_error(
            "the openCryptoki slot daemon pkcsslotd does not run, and only "
            "root can start it: run the tests as root, as CI does");
    MakeStateFolders();
    const CommandResult started = RunCommand({"pkcsslotd"});
    if (!started.ok() || !DaemonRuns())
        throw std::runtime_error("pkcsslotd did not start: " + started.err);
}

void InitOpenCryptokiToken(const std::string& Label, const std::string& UserPin) {
    const CommandResult init =
        RunCommand({"pkcs11-tool", "--module", kOpenCryptokiModule, "--slot", kOpenCryptokiSlot,
                    "--init-token", "--so-pin", kOpenCryptokiSoPin, "--label", Label});
    if (!init.ok())
        throw std::runtime_error("openCryptoki token not initialised: " + init.err);
    const CommandResult pin = RunCommand(
        {"pkcs11-tool", "--module", kOpenCryptokiModule, "--slot", kOpenCryptokiSlot, "--login",
         "--login-type", "so", "--so-pin", kOpenCryptokiSoPin, "--init-pin", "--pin", UserPin});
    if (!pin.ok())
        throw std::runtime_error("openCryptoki user PIN not set: " + pin.err);
}

}  // namespace brelo::test
