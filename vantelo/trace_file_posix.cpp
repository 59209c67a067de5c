#include "trace_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantelo::trace_file {

namespace {

// A path the trace keeps: a regular file of the user running the program.
const char *unfit(const struct stat &st) {
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if (st.st_uid != ::geteuid())
        return "owned by another user";
    return nullptr;
}

} // namespace

Handle open(const std::string &path, std::string *why) {
    const auto refuse = [why](const char *reason) {
        if (why)
            *why = reason;
        return kNone;
    };
    // Looked at first, so that a FIFO or a device is not even opened (opening
    // a serial line alone can change its state).
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode))
            return refuse("a symbolic link");
        if (const char *reason = unfit(st))
            return refuse(reason);
    }
    // No symbolic link followed: another user's link in a folder that others
    // can write would otherwise have this user's trace appended to its target.
    // Non-blocking: whatever replaced the file since lstat cannot make it wait.
    const int fd = ::open(
        path.c_str(),
        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0)
        return refuse(errno == ELOOP ? "a symbolic link" : std::strerror(errno));
    // The file actually opened decides: it may have been swapped since lstat.
    const char *reason = ::fstat(fd, &st) != 0 ? std::strerror(errno) : unfit(st);
    if (reason) {
        ::close(fd);
        return refuse(reason);
    }
    return fd;
}

Written write(Handle file, std::string_view line) {
    const int fd = static_cast<int>(file);
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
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
