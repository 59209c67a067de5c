#include "gui_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>

BoxRecorder::BoxRecorder() {
    connect(&timer_, &QTimer::timeout, this, &BoxRecorder::poll);
    timer_.start(5);
}

void BoxRecorder::poll() {
    // A whileOpen that runs the event loop (a box kept open for a while) must
    // not see its own box recorded and closed again.
    if (polling_)
        return;
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (!box || !box->isVisible())
        return;
    ShownBox shown{box->windowTitle(), box->icon(), box->text(), box->informativeText()};
    boxes_.push_back(shown);
    if (whileOpen) {
        polling_ = true;
        whileOpen(shown);
        polling_ = false;
    }
    // The box may only be closed by its one button, which must be both the
    // default and the escape button.
    QAbstractButton *ok = box->button(QMessageBox::Ok);
    if (ok && static_cast<QAbstractButton *>(box->defaultButton()) == ok &&
        box->escapeButton() == ok && box->buttons().size() == 1)
        ok->click();
    else
        box->done(-1), boxes_.back().text = QStringLiteral("<box without a lone OK button>");
}

int visibleWindowCount() {
    int count = 0;
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (widget->isVisible())
            ++count;
    return count;
}
