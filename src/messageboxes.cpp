#include "messageboxes.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QScreen>

namespace concert {
namespace {

std::function<void()> beepOverride;

void showBox(QMessageBox::Icon icon, const QString &caption, const QString &text) {
    // No parent: the box is application-modal and centred on the screen.
    QMessageBox box(icon, caption, text, QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    // Wide enough for its caption, which window managers otherwise cut
    // ("Infor...tion") on a box with a short text; the title bar's own
    // buttons take about 100 pixels.
    if (auto *grid = qobject_cast<QGridLayout *>(box.layout())) {
        const int captionWidth = QFontMetrics(QApplication::font()).horizontalAdvance(caption);
        grid->addItem(new QSpacerItem(captionWidth + 100, 0, QSizePolicy::Minimum,
                                      QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
    box.exec();
}

} // namespace

void showErrorBox(const QString &text) {
    showBox(QMessageBox::Critical, QStringLiteral("Erreur"), text);
}

void showInfoBox(const QString &text) {
    showBox(QMessageBox::Information, QStringLiteral("Information"), text);
}

void showHandlerErrorBox(const QString &message) {
    QString text = message;
    // Every character beyond ASCII has an 8-bit code above 127 (or none, shown
    // as '?'), so comparing the Unicode value gives the same answer.
    if (!text.isEmpty() && text.back().unicode() > u'.')
        text += u'.';
    showBox(QMessageBox::Critical, applicationTitle, text);
}

void warningBeep() {
    if (beepOverride)
        beepOverride();
    else
        QApplication::beep();
}

void overrideWarningBeep(std::function<void()> beep) {
    beepOverride = std::move(beep);
}

} // namespace concert
