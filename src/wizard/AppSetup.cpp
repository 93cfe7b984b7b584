#include "wizard/AppSetup.h"

#include <QApplication>
#include <QIcon>
#include <QLibraryInfo>
#include <QTranslator>

namespace brelo {

bool SetUpApplication(QApplication& App) {
    // The wizard speaks Russian whatever the locale, so Qt's own texts do too.
    auto* translator = new QTranslator(&App);
    const bool loaded = translator->load(QStringLiteral("qtbase_ru"),
                                         QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    if (loaded)
        QApplication::installTranslator(translator);
    QGuiApplication::setDesktopFileName(QString::fromLatin1(DesktopAppId));
    QIcon icon = QIcon::fromTheme(QString::fromLatin1(DesktopAppId));
    if (icon.isNull()) {
        for (int size : {16, 24, 32, 48, 64, 128, 256})
            icon.addFile(QStringLiteral(":/icons/%1-%2.png").arg(DesktopAppId).arg(size));
    }
    QApplication::setWindowIcon(icon);
    return loaded;
}

}  // namespace brelo
