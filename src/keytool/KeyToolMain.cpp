// brelo-keytool: the wizard's steps from the command line (see KeyTool.h).

#include <unistd.h>

#include <iostream>

#include "core/ProcessHardening.h"
#include "keytool/KeyTool.h"
#include "keytool/KeyToolDoctor.h"
#include "transfer/KeyTransferServices.h"

int main(int argc, char** argv) {
    // Before anything reads a password or a key: no core file may carry them.
    brelo::MakeProcessUndumpable();
    brelo::StartUpKeyTransfer();
    int status = 0;
    {
        brelo::TKeyTransferServices services;
        brelo::TKeyToolIo io{std::cout, std::cerr, brelo::ReadPasswordFromStdin,
                             brelo::RunKeyToolDoctor, ::isatty(STDERR_FILENO) == 1};
        status =
            brelo::RunKeyTool({argv + 1, argv + argc}, services.Keys(), services.Devices(), io);
    }
    brelo::ShutDownKeyTransfer();
    return status;
}
