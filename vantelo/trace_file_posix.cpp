#include "trace_file.h"

#include <fcntl.h>
#include <unistd.h>

namespace vantelo::trace_file {

Handle open(const std::string &path) {
    // Non-blocking: opening a FIFO without a reader fails at once (ENXIO)
    // instead of waiting for one, and a full pipe refuses a write.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600);
    return fd < 0 ? kNone : fd;
}

bool write(Handle file, std::string_view line) {
    // EAGAIN, ENOSPC, EIO... or a short write (a nearly full pipe): not taken.
    const ssize_t written = ::write(static_cast<int>(file), line.data(), line.size());
    return written == static_cast<ssize_t>(line.size());
}

void close(Handle file) {
    ::close(static_cast<int>(file));
}

} // namespace vantelo::trace_file
