/*
 * Sets up what all windows share: the font that windowFont builds, installed application-wide at
 * 11 pixels, and Qt's French translations.
 */
#include "appsetup.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace concert {

QFont windowFont(int pixelSize, bool bold) {
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

void setUpApplicationFont() {
    QApplication::setFont(windowFont(11));
}

bool loadQtTranslations() {
    // Parented to qApp so the application owns it, which needs the QApplication to exist; on
    // failure it is deleted and nothing is installed.
    auto *translator = new QTranslator(qApp);
    // qt_fr.qm gathers qtbase_fr.qm and the other modules' files.
    if (!translator->load(QLocale(QLocale::French), QStringLiteral("qt"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    return true;
}

} // namespace concert
