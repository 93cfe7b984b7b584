// BreloKeyTransfer: the key-transfer wizard. Takes no arguments.

#include <QApplication>

#include "core/ProcessHardening.h"
#include "transfer/ErrorLog.h"
#include "transfer/KeyTransferServices.h"
#include "wizard/AppSetup.h"
#include "wizard/fmMain.h"

int main(int argc, char** argv) {
    // Before anything reads a password or a key: no core file may carry them.
    brelo::MakeProcessUndumpable();
    // Started from the menu, standard error goes nowhere: failures go to the journal too.
    brelo::EnableErrorLog("BreloKeyTransfer");
    brelo::StartUpKeyTransfer();
    {
        QApplication app(argc, argv);
        brelo::SetUpApplication(app);
        brelo::TKeyTransferServices services;
        brelo::TMain form(services.Keys(), services.Devices());
        // The window is the whole program: its end (closed, "Отмена" or "Готово") ends the run.
        form.exec();
    }
    brelo::ShutDownKeyTransfer();
    return 0;
}
