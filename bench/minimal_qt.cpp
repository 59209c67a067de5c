// The start-up baseline: the least a Qt Widgets program does to show a window,
// one QWidget holding one QPushButton. Built and linked like the tool.
#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace {

// The same hook as the tool's: with CONCERT_STARTUP_PROBE=1, once the window's
// first paint has been processed the program prints "shown" and quits.
class StartupProbe : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::Paint) {
            watched->removeEventFilter(this);
            QTimer::singleShot(0, [] {
                std::fputs("shown\n", stdout);
                std::fflush(stdout);
                QCoreApplication::exit(0);
            });
        }
        return false;
    }
};

void watchFirstPaint(QWidget *window) {
    if (qEnvironmentVariableIntValue("CONCERT_STARTUP_PROBE") == 1)
        window->installEventFilter(new StartupProbe(window));
}

} // namespace

int main(int argc, char *argv[]) {
    QApplication application(argc, argv);
    QWidget window;
    QPushButton button(QStringLiteral("OK"), &window);
    window.resize(448, 307);
    watchFirstPaint(&window);
    window.show();
    return application.exec();
}
