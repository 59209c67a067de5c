// Dialogue DLL Protocole Concert: drives a card payment terminal by hand.
#include "messageboxes.h"
#include "uMainTest.h"

#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QTimer>

#include <cstdio>

namespace {

// Start-up benchmark hook: with CONCERT_STARTUP_PROBE=1, once the main window's
// first paint has been processed the program prints "shown" and quits. The
// minimal Qt program of bench/ has the same lines. Unset, nothing changes.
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
    QApplication::setApplicationName(concert::applicationTitle);
    QApplication::setApplicationVersion(QStringLiteral("2.0.1.5"));
    // The windows' font for the message boxes too.
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPixelSize(11);
    QApplication::setFont(font);

    MainForm = new TMainForm;
    QApplication::setWindowIcon(MainForm->windowIcon());
    watchFirstPaint(MainForm);
    MainForm->show();
    const int status = application.exec();
    // Nothing is called in the library at exit: an open link stays open.
    delete MainForm;
    return status;
}
