// The line trace: one line per event appended to the file VANTELO_TRACE names.
#pragma once

#include "session.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vantelo {

class FileTrace final : public TraceSink {
public:
    // The longest text of one line; longer text is cut and marked.
    static constexpr std::size_t kMaxText = 240;

    // Null when VANTELO_TRACE is unset or empty: nothing is traced then.
    static std::unique_ptr<FileTrace> fromEnvironment();
    // VANTELO_TRACE's value, "" when unset. Read on the caller's thread: the
    // line's thread never reads the environment, which the caller may change
    // meanwhile.
    static std::string pathFromEnvironment();
    // Null for "": nothing is traced then.
    static std::unique_ptr<FileTrace> forPath(const std::string &path);
    explicit FileTrace(std::string path);
    ~FileTrace() override;
    FileTrace(const FileTrace &) = delete;
    FileTrace &operator=(const FileTrace &) = delete;

    // "2026-12-16T11:20:41.123Z -> <ENQ>": UTC time, "->" sent, "<-" received,
    // "--" a note of the library. A line is written whole or not at all. The
    // trace never waits and never fails the caller: a path that is no regular
    // file of the user running the program (a symbolic link, a FIFO, a
    // device, a directory, another user's file) or cannot be opened for
    // writing is skipped (trace_file::open); a line that the file does not
    // take (a full disk) is dropped and counted, and the next line that gets
    // through says how many were lost. Where a piece of a dropped line could
    // not be cut off again, the next line starts on a line of its own.
    void event(TraceDirection direction, std::string_view text) override;

    // Lines dropped in this process so far and not yet reported in the trace.
    static std::size_t droppedLines();

private:
    std::string path_;
    std::intptr_t file_ = -1; // a trace_file::Handle
    bool opened_ = false; // tried to open: the path is opened once per trace
};

class CaptureFile;

// The trace's events on their way, with the notes also put in the capture:
// the library's rules and outcomes are then read beside the bytes. Either may
// be null.
class TraceWithCapture final : public TraceSink {
public:
    TraceWithCapture(TraceSink *trace, CaptureFile *capture) : trace_(trace), capture_(capture) {}
    void event(TraceDirection direction, std::string_view text) override;
    // What the session's hooks take: null when there is neither.
    TraceSink *sink() { return capture_ ? this : trace_; }
    // Says once in the trace that the capture drops blocks.
    void sayCaptureFailure();

private:
    TraceSink *trace_;
    CaptureFile *capture_;
};

} // namespace vantelo
