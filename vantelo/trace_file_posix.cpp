#include "trace_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace vantelo::trace_file {

namespace {

// A path the trace keeps: a regular file of the user running the program.
const char *unfit(const struct stat &st) {
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if (st.st_uid != ::geteuid())
        return "owned by another user";
    // A second name for the file may be another user's, in a folder of theirs.
    if (st.st_nlink > 1)
        return "a file with more than one name (a hard link)";
    return nullptr;
}

// Closes the descriptor it holds when replaced or destroyed.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Puts the parts of `path` between slashes in front of `parts`, in order
// (front() is the first); empty parts and "." are left out.
void pushFront(std::deque<std::string> &parts, std::string_view path) {
    std::vector<std::string> mine;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, slash - start);
        if (!part.empty() && part != ".")
            mine.emplace_back(part);
        start = slash + 1;
    }
    parts.insert(parts.begin(), mine.begin(), mine.end());
}

// As many symbolic links as the kernel follows for one path.
constexpr int kMaxLinks = 40;

// A write past the file-size limit (RLIMIT_FSIZE) fails with EFBIG and raises
// SIGXFSZ on the writing thread, whose default action ends the process: in
// the middle of a request, the caller's, the terminal's answer unreported.
// While the trace writes, the signal is held back on this thread, and one
// that its writes raised is taken away again (never one that was pending
// already: that one is someone else's); the thread's mask is then as it was.
class FileSizeSignalHeld {
public:
    FileSizeSignalHeld() {
        sigemptyset(&fileSize_);
        sigaddset(&fileSize_, SIGXFSZ);
        pthread_sigmask(SIG_BLOCK, &fileSize_, &before_);
        sigset_t pending;
        sigemptyset(&pending);
        pendingBefore_ = sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1;
    }
    ~FileSizeSignalHeld() {
        if (raised_ && !pendingBefore_) {
            // Raised on this thread by the write: taken before any signal of
            // the same number sent to the process.
            const timespec now{0, 0};
            sigtimedwait(&fileSize_, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    }
    FileSizeSignalHeld(const FileSizeSignalHeld &) = delete;
    FileSizeSignalHeld &operator=(const FileSizeSignalHeld &) = delete;
    // A write failed with EFBIG.
    void raised() { raised_ = true; }

private:
    sigset_t fileSize_{};
    sigset_t before_{};
    bool pendingBefore_ = false;
    bool raised_ = false;
};

// The folder that holds the path's last part, walked one folder at a time,
// each opened as itself (O_PATH, never following a link), so that a folder
// link that another user planted in a folder others can write is not
// followed: only links of this user or of root (such as /var/run) are. Each
// step holds the folder it reached, so nothing renamed meanwhile changes where
// the walk goes. -1 with `why` set when refused; `last` is the last part
// ("." when the path names a folder).
int walkToFolder(const std::string &path, std::string &last, const char *&why) {
    if (path.empty()) {
        why = std::strerror(ENOENT);
        return -1;
    }
    const std::size_t lastSlash = path.find_last_of('/');
    last = lastSlash == std::string::npos ? path : path.substr(lastSlash + 1);
    if (last.empty() || last == "." || last == "..")
        last = "."; // a folder: refused by the caller as no regular file
    std::deque<std::string> folders;
    pushFront(folders, lastSlash == std::string::npos
                           ? std::string_view()
                           : std::string_view(path).substr(0, lastSlash));
    Fd folder(::open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        why = std::strerror(errno);
        return -1;
    }
    int links = 0;
    struct stat st {};
    while (!folders.empty()) {
        const std::string part = std::move(folders.front());
        folders.pop_front();
        Fd next(::openat(folder.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0 || ::fstat(next.get(), &st) != 0) {
            why = std::strerror(errno);
            return -1;
        }
        if (S_ISDIR(st.st_mode)) {
            folder.reset(next.release());
            continue;
        }
        if (!S_ISLNK(st.st_mode)) {
            why = std::strerror(ENOTDIR);
            return -1;
        }
        if (st.st_uid != ::geteuid() && st.st_uid != 0) {
            why = "a folder of the path is a symbolic link of another user";
            return -1;
        }
        if (++links > kMaxLinks) {
            why = std::strerror(ELOOP);
            return -1;
        }
        // Read from the link opened above, not by name: it may have been
        // swapped since.
        char target[4096];
        const ssize_t n = ::readlinkat(next.get(), "", target, sizeof target);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) {
            why = n < 0 ? std::strerror(errno) : std::strerror(ENAMETOOLONG);
            return -1;
        }
        const std::string_view to(target, static_cast<std::size_t>(n));
        if (to[0] == '/') {
            folder.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (folder.get() < 0) {
                why = std::strerror(errno);
                return -1;
            }
        }
        pushFront(folders, to);
    }
    return folder.release();
}

// The last part as the folder holds it now: absent (nullptr) or a regular
// file of the user (nullptr), else why not. Looked at, never opened, so that
// a FIFO or a device is not even opened (opening a serial line alone can
// change its state).
const char *lastPartUnfit(int folder, const std::string &last) {
    struct stat st {};
    if (::fstatat(folder, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? nullptr : std::strerror(errno);
    if (S_ISLNK(st.st_mode))
        return "a symbolic link";
    return unfit(st);
}

} // namespace

Handle openFolder(const std::string &path, std::string &name, std::string *why) {
    const char *reason = nullptr;
    Fd folder(walkToFolder(path, name, reason));
    if (folder.get() >= 0)
        reason = lastPartUnfit(folder.get(), name);
    if (reason) {
        if (why)
            *why = reason;
        return kNone;
    }
    return folder.release();
}

std::string replaceable(Handle folder, const std::string &name) {
    const char *reason = lastPartUnfit(static_cast<int>(folder), name);
    return reason ? reason : std::string();
}

Handle open(const std::string &path, std::string *why) {
    const auto refuse = [why](const char *reason) {
        if (why)
            *why = reason;
        return kNone;
    };
    std::string last;
    const char *reason = nullptr;
    Fd folder(walkToFolder(path, last, reason));
    if (folder.get() < 0)
        return refuse(reason);
    if ((reason = lastPartUnfit(folder.get(), last)))
        return refuse(reason);
    struct stat st {};
    // No symbolic link followed, not even this user's: another user's link in
    // a folder that others can write would otherwise have this user's trace
    // appended to its target. Non-blocking: whatever replaced the file since
    // fstatat cannot make it wait.
    const int fd = ::openat(
        folder.get(), last.c_str(),
        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0)
        return refuse(errno == ELOOP ? "a symbolic link" : std::strerror(errno));
    // The file actually opened decides: it may have been swapped since fstatat.
    reason = ::fstat(fd, &st) != 0 ? std::strerror(errno) : unfit(st);
    if (reason) {
        ::close(fd);
        return refuse(reason);
    }
    return fd;
}

Written write(Handle file, std::string_view line) {
    const int fd = static_cast<int>(file);
    FileSizeSignalHeld held;
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EFBIG)
            held.raised(); // the file's size limit: as a full disk
        if (n <= 0)
            break; // ENOSPC, EFBIG, EIO...
        done += static_cast<std::size_t>(n);
    }
    if (done == line.size())
        return Written::Whole;
    if (done == 0)
        return Written::Nothing;
    // Appending leaves the offset at the end of the piece: cut it off again,
    // unless another writer has appended after it meanwhile.
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    struct stat st {};
    if (end >= static_cast<off_t>(done) && ::fstat(fd, &st) == 0 && st.st_size == end &&
        ::ftruncate(fd, end - static_cast<off_t>(done)) == 0)
        return Written::Nothing;
    return Written::Piece;
}

void close(Handle file) {
    ::close(static_cast<int>(file));
}

} // namespace vantelo::trace_file
