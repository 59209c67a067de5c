#include "uTransaction.h"

#include "appsetup.h"
#include "handlerguard.h"
#include "numbers.h"
#include "tables.h"
#include "uMainTest.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QScreen>

TTransactionForm *TransactionForm = nullptr;

TTransactionForm::TTransactionForm(QWidget *owner) : QWidget(owner) {
    setupUi(this);
    // A title and no title-bar buttons, above every other window. Without the
    // system-menu, minimise, maximise and close hints, Qt asks the window
    // manager (in the Motif hints) for neither those decorations nor those
    // functions; a manager that still offers a way to close the window meets
    // closeEvent().
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowStaysOnTopHint);
    setFixedSize(384, 152);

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
