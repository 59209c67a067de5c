// The tool's modal message boxes: centred on the screen, one "OK" button that
// is both the default and the escape button.
#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace concert {

inline const QString applicationTitle = QStringLiteral("Dialogue DLL Protocole Concert");

// Caption "Erreur", error icon. A non-empty `detail` is shown under the text
// (the reason that the library gives).
void showErrorBox(const QString &text, const QString &detail = {});
// Caption "Information", information icon.
void showInfoBox(const QString &text);
// Caption "Avertissement", warning icon.
void showWarningBox(const QString &text);
// The box for an error that left a handler: captioned with the application
// title, error icon; the message gets a final "." when its last character's
// code is above that of '.'.
void showHandlerErrorBox(const QString &message);

// Keeps `window` from staying minimised: a window manager that minimises it
// anyway (openbox draws the button whatever the window asks for) sees it
// shown again at once. A minimised modal box would leave every other window
// of the tool ignoring clicks, with no way back on a bare desktop.
void refuseMinimise(QWidget *window);

// Centres `window` on its screen each time it is shown, once its size is
// final (a message box sizes itself as it is shown: a wide one would
// otherwise stand off centre).
void centreOnScreen(QWidget *window);

// The system's warning beep, for a refused key or click.
void warningBeep();
// Test seam: runs `beep` in place of the system's beep; an empty function
// restores it.
void overrideWarningBeep(std::function<void()> beep);

} // namespace concert
