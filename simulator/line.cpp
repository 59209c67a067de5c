#include "line.h"

#include "json_line.h"
#include "pseudo_terminal.h"
#include "serial_device.h"
#include "write_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

namespace simulator {

namespace {

// The stop signals stay blocked except inside the waits (ppoll and the pacing
// sleeps), so a signal can never slip in just before a wait and be missed.
volatile sig_atomic_t stopFlag = 0;
sigset_t waitMask; // the signal mask during a wait: the stop signals let through

void onStopSignal(int) {
    stopFlag = 1;
}

std::string systemError(const std::string &what) {
    return what + ": " + std::strerror(errno);
}

timespec toTimespec(Clock::duration d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return ts;
}

void sleepUntil(Clock::time_point when) {
    // steady_clock is CLOCK_MONOTONIC: an absolute schedule, so errors never add up.
    const timespec ts = toTimespec(when.time_since_epoch());
    sigset_t blocked;
    pthread_sigmask(SIG_SETMASK, &waitMask, &blocked);
    int rc;
    while ((rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr)) == EINTR &&
           !stopFlag) {
    }
    pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
    if (stopFlag)
        throw Stopped{};
}

// Waits in ppoll until an event or the deadline; the stop signals interrupt it.
int waitFor(pollfd *fds, nfds_t count, Clock::time_point deadline) {
    auto left = deadline - Clock::now();
    if (left < Clock::duration::zero())
        left = Clock::duration::zero();
    const timespec ts = toTimespec(left);
    const int ready = ::ppoll(fds, count, &ts, &waitMask);
    if (stopFlag)
        throw Stopped{};
    return ready;
}

} // namespace

void installStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: waits end at once
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&stopSignals, signal);
        sigaction(signal, &action, nullptr);
    }
    pthread_sigmask(SIG_BLOCK, &stopSignals, &waitMask);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        sigdelset(&waitMask, signal); // whatever mask we were started with
    concert_process::ignoreWriteSignals();
}

bool stopRequested() {
    return stopFlag != 0;
}

Line::Line(const Options &options)
    : options_(options), characterNs_(characterNanoseconds(options)) {
    // Paced bytes wake on time, not up to the default 50 us timer slack late.
    if (options_.pace)
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    open();
}

Line::~Line() {
    closeAll();
}

void Line::open() {
    if (options_.device.empty()) {
        openPty();
        return;
    }
    fd_ = ::open(options_.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0)
        throw LineError(systemError("cannot open " + options_.device));
    try {
        configureSerialDevice(fd_, options_);
    } catch (...) {
        ::close(fd_);
        fd_ = -1;
        throw;
    }
    devicePath_ = options_.device;
}

// A new pseudo-terminal, its link renamed over any old one (ours, on a hangup).
// The simulator keeps a descriptor of its own on the slave side for as long as
// the pseudo-terminal lives, so that a cash register that closes the port
// leaves a quiet line and the wait for the next one sleeps in poll.
void Line::openPty() {
    auto opened = concert_pty::LinkedPty::open(options_.link, concert_pty::LiveLink::Replace);
    if (!opened.pty)
        throw LineError(opened.error);
    pty_ = std::move(opened.pty);
    fd_ = pty_->master();
    devicePath_ = pty_->path();
}

int Line::slaveHold() const {
    return pty_ ? pty_->slave() : -1;
}

void Line::closeAll() {
    if (pty_)
        pty_.reset(); // its link removed with it
    else if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    received_.clear();
}

void Line::dropUnread() {
    if (slaveHold() >= 0)
        tcflush(slaveHold(), TCIFLUSH);
}

// The cash register sets TIOCEXCL on the port and takes an flock on it. A real
// device drops the flag at its last close, but our own slave descriptor keeps
// the pseudo-terminal open, so a cash register that dies without closing the
// port would leave it refused to every later opener but root. Its flock goes
// with its process: when the flag is set and the lock is free, nobody holds
// the port, and the flag is cleared under our own lock for that moment.
void Line::releaseAbandonedPort() {
    const int slave = slaveHold();
    if (slave < 0)
        return;
    int exclusive = 0;
    if (ioctl(slave, TIOCGEXCL, &exclusive) != 0 || exclusive == 0)
        return;
    if (flock(slave, LOCK_EX | LOCK_NB) != 0)
        return; // still held
    ioctl(slave, TIOCNXCL);
    flock(slave, LOCK_UN);
}

void Line::hangup() {
    if (!options_.device.empty()) {
        closeAll();
        open();
        return;
    }
    auto old = std::move(pty_);
    fd_ = -1;
    received_.clear();
    openPty();   // the link now names the new line: the old one leaves it
    old.reset(); // the hangup the cash register sees
}

bool Line::fill(Clock::time_point deadline) {
    for (;;) {
        if (stopFlag)
            throw Stopped{};
        pollfd fds{fd_, POLLIN, 0};
        const int ready = waitFor(&fds, 1, deadline);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            throw LineError(systemError("poll"));
        }
        if (ready == 0) {
            if (Clock::now() >= deadline)
                return false;
            continue;
        }

        std::uint8_t buffer[256];
        const auto n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0) {
            capture(vantelo::CaptureDirection::ToTerminal, buffer, static_cast<std::size_t>(n));
            const auto now = Clock::now();
            for (ssize_t i = 0; i < n; ++i) {
                auto at = now;
                if (options_.pace) {
                    // Bytes written at once still cross the line one after another.
                    at = std::max(receiveFree_, now) + std::chrono::nanoseconds(characterNs_);
                    receiveFree_ = at;
                }
                received_.push_back({buffer[i], at});
            }
            return true;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (!options_.device.empty())
            throw LineError(n == 0 ? options_.device + ": the device has gone"
                                   : systemError("read " + options_.device));
        // A pseudo-terminal whose slave side was hung up: take it again, and
        // wait a little so a line that stays dead cannot make us spin.
        pty_->holdSlave();
        const auto pause = std::min(deadline, Clock::now() + std::chrono::milliseconds(100));
        if (Clock::now() >= deadline)
            return false;
        waitFor(nullptr, 0, pause);
    }
}

std::optional<std::uint8_t> Line::readByte(Clock::time_point deadline) {
    if (received_.empty() && !fill(deadline))
        return std::nullopt;
    const auto next = received_.front();
    received_.pop_front();
    if (next.at > Clock::now())
        sleepUntil(next.at);
    return next.byte;
}

void Line::pauseUntil(Clock::time_point when) {
    sleepUntil(when);
}

bool Line::idleUntil(Clock::time_point deadline) {
    if (!received_.empty())
        return false;
    return !fill(deadline);
}

bool Line::waitWritable() {
    pollfd fds{fd_, POLLOUT, 0};
    return waitFor(&fds, 1, Clock::now() + std::chrono::seconds(2)) > 0;
}

void Line::capture(vantelo::CaptureDirection direction, const std::uint8_t *data,
                   std::size_t size) {
    if (!capture_)
        return;
    capture_->bytes(direction, data, size);
    if (const auto failure = capture_->failure())
        std::fprintf(stderr, "terminal-simulator: %s\n",
                     concert_json::printable(*failure).c_str());
}

bool Line::write(std::string_view bytes) {
    auto writeAll = [this](const char *data, std::size_t size) -> bool {
        capture(vantelo::CaptureDirection::ToCashRegister,
                reinterpret_cast<const std::uint8_t *>(data), size);
        while (size > 0) {
            const auto n = ::write(fd_, data, size);
            if (n > 0) {
                data += n;
                size -= static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EAGAIN) {
                if (waitWritable())
                    continue;
                // Nobody has read the line for a long while (a pseudo-terminal
                // whose buffer is full): the bytes are lost, as on a cable.
                if (!options_.device.empty())
                    throw LineError(options_.device + " accepts no more bytes");
                std::fprintf(stderr, "terminal-simulator: nobody reads the line, bytes dropped\n");
                return false;
            } else if (n < 0 && errno == EINTR) {
                if (stopFlag)
                    throw Stopped{};
            } else if (options_.device.empty()) {
                return false; // nobody on the other side: the bytes are lost, as on a cable
            } else {
                throw LineError(systemError("write " + options_.device));
            }
        }
        return true;
    };
    if (!options_.pace)
        return writeAll(bytes.data(), bytes.size());
    // One schedule for the whole burst, so that a late wake-up is not carried
    // over to the bytes after it.
    sendFree_ = std::max(sendFree_, Clock::now());
    for (const char byte : bytes) {
        sendFree_ += std::chrono::nanoseconds(characterNs_);
        sleepUntil(sendFree_); // the peer has the byte once its last bit has crossed
        if (!writeAll(&byte, 1))
            return false;
    }
    return true;
}

} // namespace simulator
