#include "trace.h"

#include "capture.h"
#include "trace_file.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace vantelo {

namespace {

// Shared by every trace of the process: a request's trace may drop a line
// that only the next request's trace can report.
std::atomic<std::size_t> dropped{0};
// Whether the file ends in a piece of a dropped line, which the next line
// written, by whichever trace, must not be glued to.
std::atomic<bool> pieceLeft{false};

// A note may hold a device path or a setting as the user gave it: its
// control codes are written by name, so that reading the trace (tail -f)
// never plays them on a terminal.
void appendEscaped(std::string &line, std::string_view text) {
    for (const char ch : text) {
        const std::string_view name = controlCodeName(static_cast<std::uint8_t>(ch));
        if (name.empty()) {
            line += ch;
        } else {
            line += '<';
            line += name;
            line += '>';
        }
    }
}

} // namespace

std::string FileTrace::pathFromEnvironment() {
    const char *path = std::getenv("VANTELO_TRACE");
    return path ? path : "";
}

std::unique_ptr<FileTrace> FileTrace::forPath(const std::string &path) {
    if (path.empty())
        return nullptr;
    return std::make_unique<FileTrace>(path);
}

std::unique_ptr<FileTrace> FileTrace::fromEnvironment() {
    return forPath(pathFromEnvironment());
}

FileTrace::FileTrace(std::string path) : path_(std::move(path)) {}

FileTrace::~FileTrace() {
    if (file_ != trace_file::kNone)
        trace_file::close(file_);
}

std::size_t FileTrace::droppedLines() {
    return dropped.load();
}

void FileTrace::event(TraceDirection direction, std::string_view text) {
    if (!opened_) {
        opened_ = true;
        file_ = trace_file::open(path_);
    }
    if (file_ == trace_file::kNone)
        return;

    using namespace std::chrono;
    const auto now = floor<milliseconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{now - day};
    char stamp[80];
    std::snprintf(
        stamp, sizeof stamp, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
        static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    const char *arrow = direction == TraceDirection::Sent       ? " -> "
                        : direction == TraceDirection::Received ? " <- "
                                                                : " -- ";
    std::string line = stamp;
    line += arrow;
    if (text.size() > kMaxText) {
        appendEscaped(line, text.substr(0, kMaxText));
        line += "<cut: " + std::to_string(text.size() - kMaxText) + " more bytes>";
    } else {
        appendEscaped(line, text);
    }
    const std::size_t lost = dropped.exchange(0);
    if (lost > 0)
        line += " (" + std::to_string(lost) + " trace lines dropped before this one)";
    line += '\n';
    // After a piece of a line that stayed in the file, this one starts a line
    // of its own.
    const bool afterPiece = pieceLeft.exchange(false);
    if (afterPiece)
        line.insert(line.begin(), '\n');
    const trace_file::Written written = trace_file::write(file_, line);
    if (written != trace_file::Written::Whole) {
        // This line is lost, the request goes on.
        dropped += 1 + lost;
        if (afterPiece || written == trace_file::Written::Piece)
            pieceLeft = true;
    }
}

void TraceWithCapture::event(TraceDirection direction, std::string_view text) {
    if (trace_)
        trace_->event(direction, text);
    if (capture_ && direction == TraceDirection::Note)
        capture_->note(text);
}

void TraceWithCapture::sayCaptureFailure() {
    if (!capture_)
        return;
    if (const auto failure = capture_->failure(); failure && trace_)
        trace_->event(TraceDirection::Note, *failure);
}

} // namespace vantelo
