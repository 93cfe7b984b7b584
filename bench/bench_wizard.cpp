// bench_wizard: how the wizard's window answers.
//   bench_wizard start   the program's start-up, Qt's translations loaded, up to the window
//                        on the screen; prints the milliseconds since the process began and
//                        since main().
//   bench_wizard paint   a write to a SoftHSM2 token whose C_SetAttributeValue is slowed to
//                        2 s (BRELO_P11_DELAY_MS); prints the largest gap between two paint
//                        events the window handled meanwhile. Needs LD_LIBRARY_PATH to name
//                        the folder of the vendor copies of the PKCS#11 test module.
// scripts/bench-wizard runs both under Xvfb and takes the median of several start-ups.

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include <unistd.h>

#include "brelo_test/Command.h"
#include "brelo_test/Pkcs11Tool.h"
#include "brelo_test/SoftHsmStore.h"
#include "brelo_test/TempDir.h"
#include "token/nkiTokenCodes.h"
#include "transfer/KeyTransferServices.h"
#include "wizard/AppSetup.h"
#include "wizard/fmMain.h"

namespace {

using namespace brelo;

// Milliseconds since the kernel started this process (its clock ticks are 10 ms).
double SinceProcessStart() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) fields >> field;  // field 22: start time in clock ticks
    const double started = std::stod(field) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6 -
           started;
}

// Calls Then once the window has painted itself for the first time.
class TFirstPaint : public QObject {
public:
    TFirstPaint(QWidget& Window, std::function<void()> Then) : FWindow(Window), FThen(Then) {
        Window.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override {
        if (Watched == &FWindow && Event->type() == QEvent::Paint && FThen) {
            QTimer::singleShot(0, this, FThen);  // after the paint has been handled
            FThen = nullptr;
        }
        return false;
    }

private:
    QWidget& FWindow;
    std::function<void()> FThen;
};

// The times of the paint events the window handles.
class TPaintTimes : public QObject {
public:
    explicit TPaintTimes(QWidget& Window) : FWindow(Window) {
        FClock.start();
        qApp->installEventFilter(this);
    }
    std::vector<qint64> Times;

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override {
        auto* widget = qobject_cast<QWidget*>(Watched);
        if (Event->type() == QEvent::Paint && widget && widget->window() == &FWindow)
            Times.push_back(FClock.elapsed());
        return false;
    }

private:
    QWidget& FWindow;
    QElapsedTimer FClock;
};

int Start(int argc, char** argv) {
    QElapsedTimer sinceMain;
    sinceMain.start();
    StartUpKeyTransfer();
    int code = 0;
    {
        QApplication app(argc, argv);
        if (!SetUpApplication(app))
            std::fprintf(stderr, "Qt's Russian translations are missing\n");
        TKeyTransferServices services;
        TMain form(services.Keys(), services.Devices());
        TFirstPaint painted(form, [&] {
            std::printf("visible after %.1f ms since the process began, %lld ms since main\n",
                        SinceProcessStart(), static_cast<long long>(sinceMain.elapsed()));
            form.done(QDialog::Accepted);
        });
        code = form.exec() == QDialog::Accepted ? 0 : 1;
    }
    ShutDownKeyTransfer();
    return code;
}

int Paint(int argc, char** argv) {
    setenv("BRELO_P11_MANUFACTURER", "SafeNet", 1);
    setenv("BRELO_P11_TOTAL_PRIVATE", "65536", 1);
    test::SoftHsmStore store;
    const std::string login = "USER01", password = "Пароль 01";
    const std::string loginPin = TnkiTokenCodes::DerivePinCode(login).str();
    store.InitToken("BRELO-01", "87654321", loginPin);
    test::WriteKeysObject(test::kSoftHsmModule, "BRELO-01", loginPin, std::string(32, '\0'));
    test::TempDir keys("brelo-bench-keys");
    const auto made =
        test::RunCommand({"bash", BRELO_MAKE_KEY_FOLDER, keys.path().string(), login, password});
    if (!made.ok()) {
        std::fprintf(stderr, "make_key_folder.sh failed: %s\n", made.err.c_str());
        return 1;
    }
    setenv("BRELO_P11_DELAY_MS", "2000", 1);
    setenv("BRELO_P11_DELAY_FUNCTION", "C_SetAttributeValue", 1);

    StartUpKeyTransfer();
    int code = 0;
    {
        QApplication app(argc, argv);
        TMain::setPollInterval(0);  // nothing but the write on the token meanwhile
        TKeyTransferServices services;
        TMain form(services.Keys(), services.Devices());
        form.show();
        if (!QTest::qWaitForWindowExposed(&form))
            return 1;
        form.findChild<QLineEdit*>("edUserName")->setText(QString::fromStdString(login));
        form.findChild<QLineEdit*>("edUserPrivKeyPassw")->setText(QString::fromStdString(password));
        form.findChild<QLineEdit*>("edPath")->setText(QString::fromStdString(keys.path().string()));
        auto* next = form.findChild<QPushButton*>("buNext");
        const auto waitIdle = [&] {
            QTest::qWait(10);
            while (form.isBusy()) QTest::qWait(5);
        };
        next->click();
        waitIdle();
        TPaintTimes times(form);
        QElapsedTimer write;
        write.start();
        next->click();
        waitIdle();
        const qint64 took = write.elapsed();
        qint64 gap = 0;
        for (std::size_t i = 1; i < times.Times.size(); ++i)
            gap = std::max(gap, times.Times[i] - times.Times[i - 1]);
        if (!times.Times.empty())
            gap = std::max({gap, times.Times.front(), took - times.Times.back()});
        const bool done = next->text().remove('&') == "Готово";
        std::printf("write took %lld ms (%s); %zu paint events; largest gap %lld ms\n",
                    static_cast<long long>(took), done ? "keys written" : "FAILED",
                    times.Times.size(), static_cast<long long>(gap));
        code = done ? 0 : 1;
    }
    ShutDownKeyTransfer();
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "start")
        return Start(argc, argv);
    if (mode == "paint")
        return Paint(argc, argv);
    std::fprintf(stderr, "usage: bench_wizard start|paint\n");
    return 2;
}
