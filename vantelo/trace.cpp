#include "trace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

namespace vantelo {

std::unique_ptr<FileTrace> FileTrace::fromEnvironment() {
    const char *path = std::getenv("VANTELO_TRACE");
    if (!path || !*path)
        return nullptr;
    return std::make_unique<FileTrace>(path);
}

void FileTrace::event(TraceDirection direction, std::string_view text) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[80];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis));
    const char *arrow = direction == TraceDirection::Sent       ? " -> "
                        : direction == TraceDirection::Received ? " <- "
                                                                : " -- ";
    std::string line = stamp;
    line += arrow;
    line += text;
    line += '\n';
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

} // namespace vantelo
