#include "serial_port.h"

#include "port_names.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace vantelo {

namespace {

// How long a write may take beyond its line time before the port counts as stuck.
constexpr Duration kWriteMargin = std::chrono::seconds(1);

int millisecondsUntil(TimePoint deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero())
        return 0;
    // Rounded up: poll must not wake before the deadline and spin.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, 60'000));
}

std::string errnoText(const char *what) {
    return std::string(what) + ": " + std::strerror(errno);
}

} // namespace

LineFlags lineFlags(const LineSettings &s) {
    LineFlags f;
    static constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    f.cflag = kBotherFlag | sizes[s.dataBits - 5] | CREAD | CLOCAL; // no CRTSCTS
    switch (static_cast<Parity>(s.parity)) {
    case Parity::Even:
        f.cflag |= PARENB;
        break;
    case Parity::Odd:
        f.cflag |= PARENB | PARODD;
        break;
    case Parity::None:
        break;
    case Parity::Mark:
        f.cflag |= PARENB | CMSPAR | PARODD;
        break;
    case Parity::Space:
        f.cflag |= PARENB | CMSPAR;
        break;
    }
    // With CS5, CSTOPB gives one and a half stop bits.
    if (static_cast<StopBits>(s.stopBits) != StopBits::One)
        f.cflag |= CSTOPB;
    // Raw: no break or parity marking, no translation, no XON/XOFF, no echo, no
    // line editing, no signals. Parity errors read as NUL, which fails the frame.
    f.iflag = IGNBRK | (static_cast<Parity>(s.parity) != Parity::None ? INPCK : 0);
    f.oflag = 0;
    f.lflag = 0;
    f.speed = static_cast<std::uint32_t>(s.speed);
    return f;
}

SerialPort::Opened SerialPort::open(const LineSettings &settings) {
    Opened opened;
    opened.result = checkLineSettings(settings);
    if (opened.result != InitResult::Ok)
        return opened;
    opened.result = InitResult::OpenFailed;
    const std::string path = devicePath(settings.portNumber);
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        opened.error = errnoText(path.c_str());
        return opened;
    }
    // TIOCEXCL does not stop root; the lock does, and is taken first so that a
    // refused opener changes nothing on the port.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        opened.error = errnoText("port in use");
        ::close(fd);
        return opened;
    }
    if (!isatty(fd)) {
        opened.error = path + ": not a serial device";
        ::close(fd);
        return opened;
    }
    if (ioctl(fd, TIOCEXCL) != 0 || !applyLineFlags(fd, lineFlags(settings)) ||
        !discardDeviceInput(fd)) {
        opened.error = errnoText("configuring the port");
        ioctl(fd, TIOCNXCL);
        ::close(fd);
        return opened;
    }
    opened.result = InitResult::Ok;
    opened.port.reset(new SerialPort(fd, path, settings));
    return opened;
}

SerialPort::SerialPort(int fd, std::string path, const LineSettings &settings)
    : fd_(fd), path_(std::move(path)), settings_(settings) {}

SerialPort::~SerialPort() {
    ioctl(fd_, TIOCNXCL);
    ::close(fd_);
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
            return {IoStatus::Error, 0}; // EIO, ENXIO: the device is gone
        // Readable yet nothing to read, again: a hung-up line, not data to come.
        if (readyButEmpty >= 2)
            return {IoStatus::Error, 0};
        const int timeout = millisecondsUntil(deadline);
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, timeout);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return {IoStatus::Error, 0};
        if (r == 0) {
            if (millisecondsUntil(deadline) == 0)
                return {IoStatus::Timeout, 0};
            continue;
        }
        if (!(p.revents & POLLIN))
            return {IoStatus::Error, 0}; // POLLHUP, POLLERR, POLLNVAL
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
            return {IoStatus::Error, done};
        const int timeout = millisecondsUntil(deadline);
        if (timeout == 0)
            return {IoStatus::Error, done}; // the line does not take the bytes
        pollfd p{fd_, POLLOUT, 0};
        const int r = ::poll(&p, 1, timeout);
        if (r < 0 && errno != EINTR)
            return {IoStatus::Error, done};
        if (r > 0 && !(p.revents & POLLOUT))
            return {IoStatus::Error, done};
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
