#include "spy_lines.h"

#include "outcomes.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace concert_spy {

void removeLinkTo(const std::string &link, const std::string &target) {
    char named[PATH_MAX];
    const auto n = readlink(link.c_str(), named, sizeof named - 1);
    if (n >= 0 && std::string(named, static_cast<std::size_t>(n)) == target)
        ::unlink(link.c_str());
}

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

// A new pseudo-terminal: the spy holds the master, the peer opens the slave.
// The spy keeps a slave descriptor of its own, so that a peer closing the port
// leaves a quiet line rather than a master that polls POLLHUP without pause.
class PtyLine final : public SpyLine {
public:
    static OpenedLine open(const std::string &link) {
        OpenedLine opened;
        std::unique_ptr<PtyLine> line(new PtyLine(link));
        line->master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        char name[128];
        if (line->master_ < 0 || grantpt(line->master_) != 0 || unlockpt(line->master_) != 0 ||
            ptsname_r(line->master_, name, sizeof name) != 0) {
            opened.error = systemError("a new pseudo-terminal");
            return opened;
        }
        line->path_ = name;
        line->hold_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        line->wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (line->hold_ < 0 || line->wake_ < 0) {
            opened.error = systemError(line->path_);
            return opened;
        }
        termios raw{};
        if (tcgetattr(line->hold_, &raw) == 0) {
            cfmakeraw(&raw);
            tcsetattr(line->hold_, TCSANOW, &raw);
        }
        struct stat st {};
        if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
            opened.error = link + " exists and is not a symbolic link: left alone";
            return opened;
        }
        // A link to a line that is still there may be another spy's, in use:
        // only one whose line is gone (a spy killed) is replaced.
        if (char target[PATH_MAX]; lstat(link.c_str(), &st) == 0) {
            const auto n = readlink(link.c_str(), target, sizeof target - 1);
            struct stat named {};
            if (n >= 0 && stat(link.c_str(), &named) == 0) {
                opened.error = link + " already names " +
                               std::string(target, static_cast<std::size_t>(n)) +
                               ", a line still there (another spy's?): left alone";
                return opened;
            }
        }
        // A new link renamed over the old one: the link never names a dead line.
        const std::string temporary = link + ".new." + std::to_string(getpid());
        ::unlink(temporary.c_str());
        if (symlink(name, temporary.c_str()) != 0 || rename(temporary.c_str(), link.c_str()) != 0) {
            opened.error = systemError("the link " + link);
            ::unlink(temporary.c_str());
            return opened;
        }
        line->linked_ = true;
        opened.line = std::move(line);
        return opened;
    }

    ~PtyLine() override {
        if (linked_)
            removeLinkTo(link_, path_);
        for (const int fd : {hold_, master_, wake_})
            if (fd >= 0)
                ::close(fd);
    }

    IoResult read(std::uint8_t *buffer, std::size_t size) override {
        for (;;) {
            const ssize_t n = ::read(master_, buffer, size);
            if (n > 0)
                return {IoStatus::Ok, static_cast<std::size_t>(n)};
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return failed();
            pollfd p[2] = {{master_, POLLIN, 0}, {wake_, POLLIN, 0}};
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
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(master_, bytes + done, size - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return failed(done);
            // A peer that reads nothing fills the pseudo-terminal: after a
            // second the rest is dropped, as a cable would lose it.
            pollfd p{master_, POLLOUT, 0};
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
    std::string path() const override { return path_; }
    std::string lastError() const override { return lastError_; }

private:
    explicit PtyLine(std::string link) : link_(std::move(link)) {}
    IoResult failed(std::size_t done = 0) {
        lastError_ = std::strerror(errno);
        return {IoStatus::Error, done};
    }

    std::string link_;
    std::string path_;
    int master_ = -1;
    int hold_ = -1;
    int wake_ = -1;
    bool linked_ = false;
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
