// The simulator's end of the serial line: a pseudo-terminal it creates, or a
// serial device it opens. Reads wait in poll with a deadline; a stop signal
// (SIGTERM, SIGINT) ends any wait by throwing Stopped.
#pragma once

#include "capture.h"
#include "options.h"
#include "pseudo_terminal.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace simulator {

using Clock = std::chrono::steady_clock;

// A stop signal arrived.
struct Stopped {};

// The line cannot be opened or has failed.
class LineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Installs the SIGTERM/SIGINT handlers; a signal then ends any wait of a Line.
void installStopSignals();
bool stopRequested();

class Line {
public:
    explicit Line(const Options &options);
    ~Line();
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;

    // The path the cash register opens (the pseudo-terminal's slave, or the device).
    const std::string &devicePath() const { return devicePath_; }

    // The next byte, or empty when the deadline passes first.
    std::optional<std::uint8_t> readByte(Clock::time_point deadline);
    // False when the bytes, or some of them, were dropped: nobody reads the line.
    bool write(std::string_view bytes);
    // Waits until the deadline; false (and the byte stays unread) when a byte
    // arrives first.
    bool idleUntil(Clock::time_point deadline);
    // Sleeps until then without reading (a stop signal still ends it).
    void pauseUntil(Clock::time_point when);
    // Drops the bytes sent that the peer has not read (nobody is there to read
    // them; on a cable they would be lost).
    void dropUnread();
    // Closes the line as a pulled cable would, and opens a new one: first the
    // new one, its link renamed over the old, so the link never goes missing.
    void hangup();
    // Clears the exclusive-use flag of the pseudo-terminal when nobody holds
    // its lock any more (see line.cpp).
    void releaseAbandonedPort();
    // Every chunk read or written goes to the capture from now on.
    void setCapture(std::unique_ptr<vantelo::CaptureFile> capture) { capture_ = std::move(capture); }

private:
    struct Received {
        std::uint8_t byte;
        Clock::time_point at; // when the byte has crossed the line
    };

    void open();
    void openPty();
    void closeAll();
    // Our own descriptor on the pseudo-terminal's slave side; -1 for a device.
    int slaveHold() const;
    // Waits for the line to be readable (or the deadline); reads what is there.
    bool fill(Clock::time_point deadline);
    bool waitWritable();
    void capture(vantelo::CaptureDirection direction, const std::uint8_t *data, std::size_t size);

    Options options_;
    std::string devicePath_;
    std::unique_ptr<concert_pty::LinkedPty> pty_; // a new pseudo-terminal, or none
    int fd_ = -1;                                 // pty_'s master, or the device (ours to close)
    std::deque<Received> received_;
    long long characterNs_;
    Clock::time_point receiveFree_{}; // when the line from the peer is next free
    Clock::time_point sendFree_{};    // when the line to the peer is next free
    std::unique_ptr<vantelo::CaptureFile> capture_;
};

} // namespace simulator
