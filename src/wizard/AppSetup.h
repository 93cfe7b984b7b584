#pragma once
// What the wizard's application object needs before its window exists: Qt's own Russian texts,
// the desktop entry's name (the Wayland app id and the X11 class follow it) and the icon.

class QApplication;

namespace brelo {

/// The desktop entry, without ".desktop"; also the icon's name in the icon theme.
inline constexpr const char* DesktopAppId = "ru.brelo.BreloKeyTransfer";

/// Loads Qt's Russian translations (dialogs, context menus), names the desktop entry and sets
/// the icon. False when the translations could not be loaded (the window still works).
bool SetUpApplication(QApplication& App);

}  // namespace brelo
