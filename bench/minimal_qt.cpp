// The start-up baseline: the least a Qt Widgets program does to show a window,
// one QWidget holding one QPushButton. Built and linked like the tool.
#include <QApplication>
#include <QPushButton>
#include <QWidget>

#include "startupprobe.h"

int main(int argc, char *argv[]) {
    QApplication application(argc, argv);
    QWidget window;
    QPushButton button(QStringLiteral("OK"), &window);
    window.resize(448, 307);
    concert::watchFirstPaint(&window);
    window.show();
    return application.exec();
}
