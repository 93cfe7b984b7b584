#include "wizard/FolderChooser.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>

namespace brelo {

namespace {

std::optional<std::optional<QString>> NextFolderName;
QString LastPrompt;
QString LastStart;

}  // namespace

std::optional<QString> ChooseKeyFolder(QWidget* Parent, const QString& Typed) {
    QString start = Typed.endsWith('/') ? Typed : Typed + '/';
    if (!QFileInfo(Typed).isDir())
        start = QDir::currentPath();
    LastPrompt = QStringLiteral("Выберите папку с ключами");
    LastStart = start;
    if (NextFolderName) {
        std::optional<QString> chosen = *NextFolderName;
        NextFolderName.reset();
        return chosen;
    }
    // Qt's own dialog, with the files of a folder in grey: the customer sees whether the keys
    // are there before choosing it, and can choose only a folder.
    QFileDialog dialog(Parent, LastPrompt, start);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::Directory);
    if (auto* files = dialog.findChild<QFileSystemModel*>()) {
        files->setNameFilterDisables(true);
        files->setNameFilters({QStringLiteral("\x01")});  // no file matches: all grey
    }
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
        return dialog.selectedFiles().constFirst();
    return std::nullopt;
}

void SetNextFolderName(std::optional<QString> Folder) {
    NextFolderName = std::move(Folder);
}
QString LastBrowsePrompt() {
    return LastPrompt;
}
QString LastBrowseStart() {
    return LastStart;
}

}  // namespace brelo
