// What the whole application shares: the windows' font and Qt's own texts in French.
#pragma once

#include <QFont>

namespace concert {

// The metric match of the Windows dialog font ("MS Sans Serif", "Arial"), sized in
// pixels so that the layouts designed for 96 dpi hold.
QFont windowFont(int pixelSize, bool bold = false);

// The application's font (windowFont(11)), for the windows and the message boxes.
void setUpApplicationFont();

// Qt's own texts (edit menus, standard buttons) in French, from Qt's translations;
// false when they are not installed (the texts then stay in English).
bool loadQtTranslations();

} // namespace concert
