#pragma once
// What the window remembers for the user between runs, in Qt's settings for the user
// (~/.config/Brelo/BreloKeyTransfer.conf): the last key folder whose keys were proven.

#include <QString>

namespace brelo {

QString RememberedKeyFolder();
void RememberKeyFolder(const QString& Folder);

/// The folder the key-folder field starts with (ProposeKeyFolder over the working folder, the
/// remembered one and the user's removable media).
QString StartKeyFolder();

}  // namespace brelo
