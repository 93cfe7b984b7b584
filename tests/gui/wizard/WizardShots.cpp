// brelo-wizard-shots FOLDER: pictures of the wizard for the documentation: page one filled
// in, page two with two tokens, the status line while the keys are written, the success state
// and a refused password. The window is the real one; the keys are taken as proved and the
// hand-over succeeds without a token (held back for the picture of the write).

#include <QDir>
#include <QMessageBox>
#include <QPixmap>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "FormDriver.h"
#include "StubLayers.h"
#include "core/CryptoErrors.h"
#include "token/BreloUsbTokenUtils.h"
#include "token/WriteProgress.h"
#include "token/nkiTokenErrors.h"
#include "wizard/AppSetup.h"

namespace {

using namespace brelo;

bool Save(QWidget& Form, const QString& File) {
    QApplication::processEvents();
    const bool ok = Form.grab().save(File);
    std::cout << (ok ? "saved " : "could not save ") << File.toStdString() << '\n';
    return ok;
}

// A self-signed certificate for Owner valid from From to Until (seconds since 1970), as PEM.
std::string MakeCert(const std::string& Owner, long From, long Until) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(Owner.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    ASN1_TIME_set(X509_getm_notBefore(cert), From);
    ASN1_TIME_set(X509_getm_notAfter(cert), Until);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, cert);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(out);
    X509_free(cert);
    EVP_PKEY_free(key);
    return pem;
}

}  // namespace

int main(int argc, char** argv) {
    const bool dark = argc == 3 && std::string(argv[2]) == "--dark";
    if (argc != 2 && !dark) {
        std::cerr << "usage: brelo-wizard-shots FOLDER [--dark]\n";
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);
    QApplication& app = brelo::test::App();
    SetUpApplication(app);
    if (dark) {
        // A dark desktop theme, as Fusion's dark palette shows it.
        QApplication::setStyle("Fusion");
        QPalette palette;
        palette.setColor(QPalette::Window, QColor(0x35, 0x35, 0x35));
        palette.setColor(QPalette::WindowText, Qt::white);
        palette.setColor(QPalette::Base, QColor(0x2a, 0x2a, 0x2a));
        palette.setColor(QPalette::AlternateBase, QColor(0x35, 0x35, 0x35));
        palette.setColor(QPalette::Text, Qt::white);
        palette.setColor(QPalette::Button, QColor(0x35, 0x35, 0x35));
        palette.setColor(QPalette::ButtonText, Qt::white);
        palette.setColor(QPalette::Highlight, QColor(0x2a, 0x82, 0xda));
        palette.setColor(QPalette::HighlightedText, Qt::black);
        QApplication::setPalette(palette);
    }
    const std::filesystem::path keys = std::filesystem::temp_directory_path() / "brelo-shots-keys";
    std::filesystem::create_directories(keys);
    // The bank's support contact as a bank would install it.
    std::ofstream(keys / "support.conf") << "phone = +7 495 000-00-00\nemail = help@bank.example\n";
    qputenv("BRELO_SUPPORT_FILE", QByteArray::fromStdString((keys / "support.conf").string()));
    for (const char* name : {"CA.CER", "TRANSPORT.CER", "IVANOV.CER", "IVANOV.KEY"})
        std::ofstream(keys / name) << name;
    test::TGate writing;
    TBreloUsbTokenInt::SetWriteKeysProc([&writing](auto&&...) {
        writing.Pass();
        return true;
    });

    test::TStubKeys shownKeys;
    test::TStubTokens tokens{
        {{"Токен Иванова", "6f782b3b412505a0"}, {"BRELO-0002", "00a3f1c9e5d27b14"}}};
    bool ok = true;
    // Page one as the customer fills it in.
    const auto fillPageOne = [&keys](TMain& form, brelo::test::TFormDriver& ui,
                                     const char* password) {
        form.show();
        ui.Type("edUserName", "ivanov");
        ui.Type("edUserPrivKeyPassw", password);
        ui.Get<QLineEdit>("edPath")->setText(QString::fromStdString(keys.string()));
    };
    {
        TMain form(shownKeys, tokens);
        brelo::test::TFormDriver ui(form);
        fillPageOne(form, ui, "secret");
        ok &= Save(form, out + "/page-one.png");
        ui.Click("buNext");
        ui.Choose(0);
        ok &= Save(form, out + "/page-two.png");
        writing.Close();
        ui.ClickOnly("buNext");
        QTest::qWait(300);  // the bar moves a little
        ok &= Save(form, out + "/writing.png");
        writing.Open();
        ui.WaitIdle();
        ok &= Save(form, out + "/done.png");
    }
    {
        shownKeys.RefusePassword = true;
        TMain form(shownKeys, tokens);
        brelo::test::TFormDriver ui(form);
        fillPageOne(form, ui, "wrong");
        ui.Click("buNext");
        ok &= Save(form, out + "/wrong-password.png");
    }
    {
        // An old key disk over newer keys on the token: the stronger question.
        shownKeys.RefusePassword = false;
        std::ofstream(keys / "IVANOV.CER")
            << MakeCert("ИВАНОВ ИВАН ИВАНОВИЧ", 1738368000, 1769904000);
        tokens.CertOnToken = MakeCert("ИВАНОВ ИВАН ИВАНОВИЧ", 1769904000, 1801440000);
        TMain form(shownKeys, tokens);
        brelo::test::TFormDriver ui(form);
        fillPageOne(form, ui, "secret");
        ui.Click("buNext");
        ui.Choose(0);
        QTimer::singleShot(500, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr)
                return void(ok = false);
            ok &= Save(*box, out + "/replace-question.png");
            box->reject();
        });
        ui.Click("buNext");
        ok &= Save(form, out + "/replace-kept.png");
    }
    {
        // A token that takes neither PIN.
        tokens.CertOnToken.clear();
        tokens.PinsRefused = 4;
        TMain form(shownKeys, tokens);
        brelo::test::TFormDriver ui(form);
        fillPageOne(form, ui, "secret");
        ui.Click("buNext");
        ui.Choose(0);
        ui.Click("buNext");
        ok &= Save(form, out + "/pins-refused.png");
        tokens.PinsRefused.reset();
    }
    {
        // Pulled out in the middle of the write.
        TBreloUsbTokenInt::SetWriteKeysProc([](auto&&...) -> bool {
            NoteKeysOnToken(TKeysOnToken::Writing);
            throw ExceptionNki(kCodeDeviceRemoved);
        });
        TMain form(shownKeys, tokens);
        brelo::test::TFormDriver ui(form);
        fillPageOne(form, ui, "secret");
        ui.Click("buNext");
        ui.Choose(0);
        ui.Click("buNext");
        ok &= Save(form, out + "/pulled-out.png");
        TMain about(shownKeys, tokens);
        about.show();
        QTest::keyClick(&about, Qt::Key_F1);
        auto* dialog = about.findChild<QWidget*>("About");
        ok &= dialog != nullptr && Save(*dialog, out + "/about.png");
    }
    std::filesystem::remove_all(keys);
    return ok ? 0 : 1;
}
