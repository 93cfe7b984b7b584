#include "wizard/WizardSettings.h"

#include <QDir>
#include <QSettings>

#include "transfer/KeyFolderChoice.h"

namespace brelo {

namespace {
const char* const KeyFolderKey = "keyFolder";

QSettings UserSettings() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Brelo"),
                     QStringLiteral("BreloKeyTransfer"));
}
}  // namespace

QString RememberedKeyFolder() {
    return UserSettings().value(KeyFolderKey).toString();
}

void RememberKeyFolder(const QString& Folder) {
    QSettings settings = UserSettings();
    settings.setValue(KeyFolderKey, Folder);
}

QString StartKeyFolder() {
    return QString::fromStdString(ProposeKeyFolder(QDir::currentPath().toStdString(),
                                                   RememberedKeyFolder().toStdString(),
                                                   RemovableMediaFolders()));
}

}  // namespace brelo
