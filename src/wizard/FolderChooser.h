#pragma once
// The folder-browse dialog of page one, with its test seam.

#include <QString>
#include <optional>

class QWidget;

namespace brelo {

/// Asks for the key folder, starting at Typed when that is a folder (else the working folder):
/// the folder chosen, or nothing when the customer cancels. A seam answer set before is used
/// instead of showing the dialog.
std::optional<QString> ChooseKeyFolder(QWidget* Parent, const QString& Typed);

/// Test seam: the next ChooseKeyFolder answers Folder (an empty optional: the customer cancels).
void SetNextFolderName(std::optional<QString> Folder);
/// Prompt and start folder of the last browse, shown or answered through the seam.
QString LastBrowsePrompt();
QString LastBrowseStart();

}  // namespace brelo
