#include "uTransaction.h"

#include "appsetup.h"
#include "handlerguard.h"
#include "messageboxes.h"
#include "numbers.h"
#include "tables.h"
#include "uMainTest.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>

#include <cstdlib>

#include <xcb/xcb.h>

TTransactionForm *TransactionForm = nullptr;

namespace {

// The Motif window-manager hints: only move, and the decorations border and
// title (no menu, minimise or maximise button), on X11. Managers that honour
// them draw a title bar without buttons. Some (openbox) use these hints only
// to keep or drop the whole title bar and draw their buttons anyway: there
// closeEvent() and refuseMinimise() keep the window.
void askForNoTitleBarButtons(QWidget *window) {
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection())
        return;
    xcb_connection_t *connection = x11->connection();
    static constexpr char name[] = "_MOTIF_WM_HINTS";
    xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, sizeof name - 1, name), nullptr);
    if (!atom)
        return;
    enum : uint32_t { functionsField = 1, decorationsField = 2 };
    enum : uint32_t { moveFunction = 4, borderDecoration = 2, titleDecoration = 8 };
    const uint32_t hints[5] = {functionsField | decorationsField, moveFunction,
                               borderDecoration | titleDecoration, 0, 0};
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE,
                        static_cast<xcb_window_t>(window->winId()), atom->atom, atom->atom, 32, 5,
                        hints);
    xcb_flush(connection);
    std::free(atom);
}

} // namespace

TTransactionForm::TTransactionForm(QWidget *owner) : QWidget(owner) {
    setupUi(this);
    // A title and no title-bar buttons, above every other window. Qt asks the
    // window manager only for fewer functions; the decorations are asked for
    // in showEvent(). A manager that still offers a way to close the window
    // meets closeEvent().
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowStaysOnTopHint);
    setFixedSize(384, 152);
    // Minimised by the window manager (a title-bar button that it draws
    // anyway): shown again, since "Annuler" must stay in sight.
    concert::refuseMinimise(this);

    SpeedButton1->setFont(concert::windowFont(16));
    LInfo->setFont(concert::windowFont(29, true));

    if (QScreen *screen = this->screen())
        move(screen->availableGeometry().center() - rect().center());

    connect(SpeedButton1, &QPushButton::clicked, this,
            [this] { concert::guarded([this] { SpeedButton1Click(); }); });
}

void TTransactionForm::SetInfo(int32_t kind, double amount) {
    LInfo->setText(concert::transactionPrefix(kind) +
                   concert::formatEuros(amount, concert::localeSeparators()));
}

void TTransactionForm::SpeedButton1Click() {
    MainForm->StopTransaction();
}

void TTransactionForm::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    askForNoTitleBarButtons(this);
}

void TTransactionForm::closeEvent(QCloseEvent *event) {
    // The window never closes itself: the request handler destroys it. A close
    // request (the window manager's close, Alt+F4) is the operator asking to
    // stop, as "Annuler" is.
    event->ignore();
    concert::guarded([] { MainForm->StopTransaction(); });
}

void TTransactionForm::keyPressEvent(QKeyEvent *event) {
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        event->accept();
        return;
    case Qt::Key_Escape:
        event->accept();
        concert::guarded([] { MainForm->StopTransaction(); });
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}
