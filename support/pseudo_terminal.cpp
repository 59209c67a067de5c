/*
 * Opens a pseudo-terminal pair in raw mode and can publish its slave path under a fixed name
 * through a symbolic link. LinkedPty::open builds the object step by step and returns either it or
 * an error text. The destructor closes both descriptors and removes the link only if it still
 * names this slave. holdSlave keeps a descriptor on the slave side open for as long as the object
 * lives.
 */
#include "pseudo_terminal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace concert_pty {

namespace {

std::string systemError(const std::string &what) {
    return what + ": " + std::strerror(errno);
}

// Raw mode with no software flow control, where a read returns after one byte; a failure to get or
// set the attributes is ignored.
void makeRaw(int fd) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0)
        return;
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &tio);
}

} // namespace

// Unlinks only while the link still names target, so a link that another program has replaced is
// left in place.
void removeLinkTo(const std::string &link, const std::string &target) {
    char named[PATH_MAX];
    const auto n = readlink(link.c_str(), named, sizeof named - 1);
    if (n >= 0 && std::string(named, static_cast<std::size_t>(n)) == target)
        ::unlink(link.c_str());
}

LinkedPty::Opened LinkedPty::open(const std::string &link, LiveLink live) {
    Opened opened;
    std::unique_ptr<LinkedPty> pty(new LinkedPty(link));
    pty->master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    char name[128];
    if (pty->master_ < 0 || grantpt(pty->master_) != 0 || unlockpt(pty->master_) != 0 ||
        ptsname_r(pty->master_, name, sizeof name) != 0) {
        opened.error = systemError("a new pseudo-terminal");
        return opened;
    }
    pty->path_ = name;
    makeRaw(pty->master_);
    pty->holdSlave();
    if (pty->slave_ < 0) {
        opened.error = systemError("cannot open " + pty->path_);
        return opened;
    }
    if (!link.empty()) {
        struct stat st {};
        if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
            opened.error = link + " exists and is not a symbolic link: left alone";
            return opened;
        }
        // With Refuse, an existing link whose target can still be stat'ed counts as in use; a
        // dangling link is replaced.
        if (char target[PATH_MAX]; live == LiveLink::Refuse && lstat(link.c_str(), &st) == 0) {
            const auto n = readlink(link.c_str(), target, sizeof target - 1);
            struct stat named {};
            if (n >= 0 && stat(link.c_str(), &named) == 0) {
                opened.error = link + " already names " +
                               std::string(target, static_cast<std::size_t>(n)) +
                               ", a line still there (another program's?): left alone";
                return opened;
            }
        }
        // The link is made under a temporary name and renamed over the final one, so the old link
        // is replaced in one step, with no moment when the name is missing.
        const std::string temporary = link + ".new." + std::to_string(getpid());
        ::unlink(temporary.c_str());
        if (symlink(name, temporary.c_str()) != 0 || rename(temporary.c_str(), link.c_str()) != 0) {
            opened.error = systemError("cannot make the link " + link);
            ::unlink(temporary.c_str());
            return opened;
        }
        pty->linked_ = true;
    }
    opened.pty = std::move(pty);
    return opened;
}

LinkedPty::~LinkedPty() {
    if (linked_)
        removeLinkTo(link_, path_);
    for (const int fd : {slave_, master_})
        if (fd >= 0)
            ::close(fd);
}

void LinkedPty::holdSlave() {
    if (slave_ >= 0)
        ::close(slave_);
    slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave_ >= 0)
        makeRaw(slave_);
}

} // namespace concert_pty
