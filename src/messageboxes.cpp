#include "messageboxes.h"

#include "uTransaction.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QTimer>

namespace concert {
namespace {

std::function<void()> beepOverride;

class MinimiseRefusal : public QObject {
public:
    explicit MinimiseRefusal(QWidget *window) : QObject(window), window_(window) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (watched == window_ && event->type() == QEvent::WindowStateChange &&
            (window_->windowState() & Qt::WindowMinimized))
            // Restored once the state change has been handled, not from
            // inside it.
            QTimer::singleShot(0, window_, [window = window_] {
                window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
                window->show();
                window->raise();
                window->activateWindow();
            });
        return false;
    }

private:
    QWidget *window_;
};

class ScreenCentring : public QObject {
public:
    explicit ScreenCentring(QWidget *window) : QObject(window), window_(window) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (watched == window_ && event->type() == QEvent::Show)
            // Once the window has taken its size, not from inside its showing.
            QTimer::singleShot(0, window_, [window = window_] { centre(window); });
        return false;
    }

private:
    static void centre(QWidget *window) {
        if (QScreen *screen = window->screen()) {
            QRect frame = window->frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            window->move(frame.topLeft());
        }
    }
    QWidget *window_;
};

void showBox(QMessageBox::Icon icon, const QString &caption, const QString &text,
             const QString &detail = {}) {
    // No parent: the box is application-modal and centred on the screen. While
    // a request runs it belongs to the transaction window and stays on top
    // too, so that it stands above that always-on-top window.
    QWidget *owner = TransactionForm;
    QPointer<QMessageBox> box = new QMessageBox(icon, caption, text, QMessageBox::Ok, owner);
    if (owner)
        box->setWindowFlag(Qt::WindowStaysOnTopHint);
    // Informative rather than detailed text: the reason is read at once,
    // with no extra button to press, and the box keeps its one "OK".
    if (!detail.isEmpty())
        box->setInformativeText(detail);
    box->setDefaultButton(QMessageBox::Ok);
    box->setEscapeButton(QMessageBox::Ok);
    refuseMinimise(box);
    // Wide enough for its caption in a window manager's title font, which is
    // often bold and larger than the box's own: with a short text the caption
    // is otherwise cut ("Infor...tion"). The title bar's own buttons and
    // margins take about 100 pixels.
    if (auto *grid = qobject_cast<QGridLayout *>(box->layout())) {
        QFont titleFont = QApplication::font();
        titleFont.setBold(true);
        if (titleFont.pixelSize() > 0)
            titleFont.setPixelSize(titleFont.pixelSize() * 3 / 2);
        else
            titleFont.setPointSizeF(titleFont.pointSizeF() * 1.5);
        const int captionWidth = QFontMetrics(titleFont).horizontalAdvance(caption);
        grid->addItem(
            new QSpacerItem(captionWidth + 100, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
            grid->rowCount(), 0, 1, grid->columnCount());
    }
    if (QScreen *screen = box->screen()) {
        box->adjustSize();
        box->move(screen->availableGeometry().center() - box->rect().center());
    }
    centreOnScreen(box);
    box->exec();
    // The owner may have destroyed the box with itself meanwhile.
    delete box.data();
}

} // namespace

void showErrorBox(const QString &text, const QString &detail) {
    showBox(QMessageBox::Critical, QStringLiteral("Erreur"), text, detail);
}

void showInfoBox(const QString &text) {
    showBox(QMessageBox::Information, QStringLiteral("Information"), text);
}

void showWarningBox(const QString &text) {
    showBox(QMessageBox::Warning, QStringLiteral("Avertissement"), text);
}

void refuseMinimise(QWidget *window) {
    window->installEventFilter(new MinimiseRefusal(window));
}

void centreOnScreen(QWidget *window) {
    window->installEventFilter(new ScreenCentring(window));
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
