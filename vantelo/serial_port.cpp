#include "serial_port.h"

#include "port_clock.h"
#include "port_names.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace vantelo {

static_assert(kParityEnable == PARENB && kParityOdd == PARODD && kParitySticky == CMSPAR &&
                  kCharacterSizes[0] == CS5 && kCharacterSizes[1] == CS6 &&
                  kCharacterSizes[2] == CS7 && kCharacterSizes[3] == CS8 &&
                  kTwoStopBits == CSTOPB && kReceiverOn == CREAD && kModemLinesIgnored == CLOCAL &&
                  kIgnoreBreak == IGNBRK && kCheckParity == INPCK,
              "line_framing.h has the flags of <termios.h>");

namespace {

// Asks the driver to pass received bytes on at once: a USB adapter otherwise
// holds them for up to its latency timer (16 ms). Best effort: a driver that
// does not know the request (a pseudo-terminal) changes nothing.
void askForLowLatency(int fd) {
    serial_struct serial{};
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0 || (serial.flags & ASYNC_LOW_LATENCY))
        return;
    serial.flags |= ASYNC_LOW_LATENCY;
    ioctl(fd, TIOCSSERIAL, &serial);
}

} // namespace

LineFlags lineFlags(const LineSettings &s) {
    return vantelo::lineFlags(s.speed, s.dataBits, s.parity, s.stopBits);
}

SerialPort::Opened SerialPort::open(const LineSettings &settings) {
    if (checkLineSettings(settings) != InitResult::Ok)
        return open(settings, std::string());
    return open(settings, devicePath(settings.portNumber));
}

SerialPort::Opened SerialPort::open(const LineSettings &settings, const std::string &path) {
    Opened opened;
    opened.result = checkLineSettings(settings);
    if (opened.result != InitResult::Ok) {
        opened.outcome = settingsOutcome(opened.result);
        return opened;
    }
    opened.result = InitResult::OpenFailed;
    opened.path = path;
    // Each failure keeps the system's reason and says which kind it is, so that
    // the operator is told what to do about it.
    const auto fail = [&opened](OutcomeCode outcome, int error) {
        opened.outcome = outcome;
        opened.error = std::strerror(error);
        return std::move(opened);
    };
    const int fd = ::open(opened.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        switch (error) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return fail(OutcomeCode::NoDevice, error);
        case EBUSY:
            return fail(OutcomeCode::DeviceBusy, error); // another opener set TIOCEXCL
        case EACCES:
        case EPERM:
            return fail(OutcomeCode::PermissionDenied, error);
        default:
            return fail(OutcomeCode::OpenFailed, error);
        }
    }
    // TIOCEXCL does not stop root; the lock does, and is taken first so that a
    // refused opener changes nothing on the port.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(OutcomeCode::DeviceBusy, error);
    }
    if (!isatty(fd)) {
        const int error = errno;
        ::close(fd);
        return fail(OutcomeCode::NotSerial, error);
    }
    if (ioctl(fd, TIOCEXCL) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(OutcomeCode::DeviceBusy, error);
    }
    if (!applyLineFlags(fd, lineFlags(settings)) || !discardDeviceInput(fd)) {
        const int error = errno;
        ioctl(fd, TIOCNXCL);
        ::close(fd);
        return fail(OutcomeCode::NotSerial, error);
    }
    askForLowLatency(fd);
    const int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) {
        const int error = errno;
        ioctl(fd, TIOCNXCL);
        ::close(fd);
        return fail(OutcomeCode::OpenFailed, error);
    }
    opened.result = InitResult::Ok;
    opened.outcome = OutcomeCode::Ok;
    opened.port.reset(new SerialPort(fd, wakeFd, opened.path, settings));
    return opened;
}

SerialPort::SerialPort(int fd, int wakeFd, std::string path, const LineSettings &settings)
    : fd_(fd), wakeFd_(wakeFd), path_(std::move(path)), settings_(settings) {}

SerialPort::~SerialPort() {
    if (fd_ < 0)
        return; // abandoned in a child process
    ioctl(fd_, TIOCNXCL);
    ::close(fd_);
    ::close(wakeFd_);
}

void SerialPort::abandonInChild() {
    ::close(fd_);
    ::close(wakeFd_);
    fd_ = wakeFd_ = -1;
}

void SerialPort::wake() {
    const std::uint64_t one = 1;
    // A full counter still wakes the reader: nothing to do when this fails.
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void SerialPort::clearWake() {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
}

IoResult SerialPort::failed(std::size_t count) {
    lastError_ = std::strerror(errno);
    return {IoStatus::Error, count};
}

IoResult SerialPort::read(std::uint8_t *buffer, std::size_t size, TimePoint deadline) {
    int readyButEmpty = 0;
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, size);
        if (n > 0)
            return {IoStatus::Ok, static_cast<std::size_t>(n)};
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return failed(0); // EIO, ENXIO: the device is gone
        // Readable yet nothing to read, again: a hung-up line, not data to come.
        if (readyButEmpty >= 2) {
            errno = EIO;
            return failed(0);
        }
        const int timeout = millisecondsUntil(deadline);
        pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const int r = ::poll(p, 2, timeout);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return failed(0);
        if (p[1].revents & POLLIN) {
            clearWake();
            return {IoStatus::Woken, 0};
        }
        if (r == 0) {
            if (millisecondsUntil(deadline) == 0)
                return {IoStatus::Timeout, 0};
            continue;
        }
        if (!(p[0].revents & POLLIN)) {
            errno = EIO;
            return failed(0); // POLLHUP, POLLERR, POLLNVAL
        }
        ++readyButEmpty;
    }
}

IoResult SerialPort::write(const std::uint8_t *bytes, std::size_t size) {
    const TimePoint deadline = std::chrono::steady_clock::now() + lineTime(size) + kWriteMargin;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd_, bytes + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return failed(done);
        const int timeout = millisecondsUntil(deadline);
        if (timeout == 0) {
            errno = ETIMEDOUT;
            return failed(done); // the line does not take the bytes
        }
        pollfd p{fd_, POLLOUT, 0};
        const int r = ::poll(&p, 1, timeout);
        if (r < 0 && errno != EINTR)
            return failed(done);
        if (r > 0 && !(p.revents & POLLOUT)) {
            errno = EIO;
            return failed(done);
        }
    }
    return {IoStatus::Ok, done};
}

void SerialPort::discardInput() {
    discardDeviceInput(fd_);
}

Duration SerialPort::lineTime(std::size_t size) const {
    return vantelo::lineTime(settings_, size);
}

std::optional<LineFlags> SerialPort::deviceFlags() const {
    return readLineFlags(fd_);
}

} // namespace vantelo
