// Helpers shared by the GUI tests: a recorder that closes each modal message
// box and keeps what it showed, and the check that no window was left open.
#pragma once

#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <vector>

struct ShownBox {
    QString caption;
    QMessageBox::Icon icon;
    QString text;
    QString detail; // the informative text under it
};

// While it lives, every modal message box is recorded and closed with its
// "OK" button as soon as it is shown (polled from the box's own event loop).
class BoxRecorder : public QObject {
public:
    BoxRecorder();
    const std::vector<ShownBox> &boxes() const { return boxes_; }
    void clear() { boxes_.clear(); }
    // Runs while the box is still open, before "OK" is pressed; it may run the
    // event loop (no other box is recorded meanwhile).
    std::function<void(const ShownBox &)> whileOpen;

private:
    void poll();
    QTimer timer_;
    std::vector<ShownBox> boxes_;
    bool polling_ = false;
};

// The visible top-level windows (message boxes included).
int visibleWindowCount();
