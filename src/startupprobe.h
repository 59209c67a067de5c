// Start-up benchmark hook, shared by the tool and the benchmark's minimal Qt
// program so both are observed the same way: with CONCERT_STARTUP_PROBE=1,
// once the window's first paint has been processed the program prints
// "shown" and quits. Unset, nothing changes.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace concert {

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

inline void watchFirstPaint(QWidget *window) {
    if (qEnvironmentVariableIntValue("CONCERT_STARTUP_PROBE") == 1)
        window->installEventFilter(new StartupProbe(window));
}

} // namespace concert
