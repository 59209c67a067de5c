#include "uTransaction.h"

#include "handlerguard.h"
#include "numbers.h"
#include "tables.h"
#include "uMainTest.h"

#include <QKeyEvent>
#include <QScreen>

TTransactionForm *TransactionForm = nullptr;

TTransactionForm::TTransactionForm(QWidget *owner) : QWidget(owner) {
    setupUi(this);
    // A title, no title-bar buttons, above every other window.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowStaysOnTopHint);
    setFixedSize(384, 152);

    QFont windowFont(QStringLiteral("Liberation Sans"));
    windowFont.setPixelSize(11);
    setFont(windowFont);
    QFont buttonFont(QStringLiteral("Liberation Sans"));
    buttonFont.setPixelSize(16);
    SpeedButton1->setFont(buttonFont);
    QFont infoFont(QStringLiteral("Liberation Sans"));
    infoFont.setPixelSize(29);
    infoFont.setBold(true);
    LInfo->setFont(infoFont);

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
