#include "spy_lines.h"

#include "outcomes.h"
#include "pseudo_terminal.h"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace concert_spy {

namespace {

using vantelo::IoResult;
using vantelo::IoStatus;

// A device (or a serial device server's URL) through the library's port
// layer; the read waits with no deadline.
class PortLine final : public SpyLine {
public:
    explicit PortLine(std::unique_ptr<vantelo::Port> port) : port_(std::move(port)) {}
    IoResult read(std::uint8_t *buffer, std::size_t size) override {
        return port_->read(buffer, size, vantelo::TimePoint::max());
    }
    IoResult write(const std::uint8_t *bytes, std::size_t size) override {
        return port_->write(bytes, size);
    }
    void wake() override { port_->wake(); }
    std::string path() const override { return port_->path(); }
    std::string lastError() const override { return port_->lastError(); }

private:
    std::unique_ptr<vantelo::Port> port_;
};

std::string systemError(const std::string &what) {
    return what + ": " + std::strerror(errno);
}

// A new pseudo-terminal with its link: the spy holds the master, the peer
// opens the slave.
class PtyLine final : public SpyLine {
public:
    static OpenedLine open(const std::string &link) {
        OpenedLine opened;
        // A link to a line that is still there may be another spy's, in use:
        // only one whose line is gone (a spy killed) is replaced.
        auto pty = concert_pty::LinkedPty::open(link, concert_pty::LiveLink::Refuse);
        if (!pty.pty) {
            opened.error = std::move(pty.error);
            return opened;
        }
        const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake < 0) {
            opened.error = systemError(pty.pty->path());
            return opened;
        }
        opened.line.reset(new PtyLine(std::move(pty.pty), wake));
        return opened;
    }

    ~PtyLine() override { ::close(wake_); }

    IoResult read(std::uint8_t *buffer, std::size_t size) override {
        const int master = pty_->master();
        for (;;) {
            const ssize_t n = ::read(master, buffer, size);
            if (n > 0)
                return {IoStatus::Ok, static_cast<std::size_t>(n)};
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return failed();
            pollfd p[2] = {{master, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 && errno != EINTR)
                return failed();
            if (p[1].revents & POLLIN) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t r = ::read(wake_, &count, sizeof count);
                return {IoStatus::Woken, 0};
            }
        }
    }

    IoResult write(const std::uint8_t *bytes, std::size_t size) override {
        const int master = pty_->master();
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(master, bytes + done, size - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return failed(done);
            // A peer that reads nothing fills the pseudo-terminal: after a
            // second the rest is dropped, as a cable would lose it.
            pollfd p{master, POLLOUT, 0};
            const int r = ::poll(&p, 1, 1000);
            if (r == 0) {
                errno = ETIMEDOUT;
                return failed(done);
            }
            if (r < 0 && errno != EINTR)
                return failed(done);
        }
        return {IoStatus::Ok, done};
    }

    void wake() override {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    }
    std::string path() const override { return pty_->path(); }
    std::string lastError() const override { return lastError_; }

private:
    PtyLine(std::unique_ptr<concert_pty::LinkedPty> pty, int wake)
        : pty_(std::move(pty)), wake_(wake) {}
    IoResult failed(std::size_t done = 0) {
        lastError_ = std::strerror(errno);
        return {IoStatus::Error, done};
    }

    std::unique_ptr<concert_pty::LinkedPty> pty_;
    int wake_;
    std::string lastError_;
};

} // namespace

std::string SideChoice::describe() const {
    if (!link.empty())
        return "a new pseudo-terminal (" + link + ")";
    if (!device.empty())
        return device;
    return "COM" + std::to_string(port.value_or(0));
}

OpenedLine openSide(const SideChoice &choice, const vantelo::LineSettings &settings) {
    if (!choice.link.empty())
        return PtyLine::open(choice.link);
    // A device by its own name, never through a VANTELO_COM<n> of the
    // environment: a number the spy picked could be taken, or the same for
    // both sides.
    auto lineSettings = settings;
    lineSettings.portNumber = choice.port.value_or(1); // a device path: only checked
    auto opened = choice.port ? vantelo::openPort(lineSettings)
                              : vantelo::openPort(lineSettings, choice.device);
    OpenedLine result;
    if (opened.port) {
        result.line = std::make_unique<PortLine>(std::move(opened.port));
        return result;
    }
    const auto *info = vantelo::outcomeInfo(static_cast<int>(opened.outcome));
    const std::string why = info ? std::string(info->text) : "cannot be opened";
    result.settings = opened.result != vantelo::InitResult::OpenFailed;
    result.error = result.settings
                       ? why
                       : (opened.path.empty() ? choice.describe() : opened.path) + ": " + why +
                             (opened.error.empty() ? "" : " (" + opened.error + ")");
    return result;
}

} // namespace concert_spy
