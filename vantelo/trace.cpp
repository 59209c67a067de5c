#include "trace.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

namespace vantelo {

namespace {

// Shared by every trace of the process: a request's trace may drop a line
// that only the next request's trace can report.
std::atomic<std::size_t> dropped{0};

} // namespace

std::unique_ptr<FileTrace> FileTrace::fromEnvironment() {
    const char *path = std::getenv("VANTELO_TRACE");
    if (!path || !*path)
        return nullptr;
    return std::make_unique<FileTrace>(path);
}

FileTrace::FileTrace(std::string path) : path_(std::move(path)) {}

FileTrace::~FileTrace() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::size_t FileTrace::droppedLines() {
    return dropped.load();
}

void FileTrace::event(TraceDirection direction, std::string_view text) {
    if (!opened_) {
        opened_ = true;
        // Non-blocking: opening a FIFO without a reader fails at once (ENXIO)
        // instead of waiting for one, and a full pipe refuses a write.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600);
    }
    if (fd_ < 0)
        return;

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
    if (text.size() > kMaxText) {
        line += text.substr(0, kMaxText);
        line += "<cut: " + std::to_string(text.size() - kMaxText) + " more bytes>";
    } else {
        line += text;
    }
    const std::size_t lost = dropped.exchange(0);
    if (lost > 0)
        line += " (" + std::to_string(lost) + " trace lines dropped before this one)";
    line += '\n';
    const ssize_t written = ::write(fd_, line.data(), line.size());
    if (written != static_cast<ssize_t>(line.size())) {
        // EAGAIN, ENOSPC, EIO...: this line is lost, the request goes on. A
        // short write (a nearly full pipe) leaves a piece: it counts as lost.
        dropped += 1 + lost;
    }
}

} // namespace vantelo
