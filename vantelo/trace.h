// The line trace: one line per event appended to the file VANTELO_TRACE names.
#pragma once

#include "session.h"

#include <memory>
#include <string>

namespace vantelo {

class FileTrace final : public TraceSink {
public:
    // Null when VANTELO_TRACE is unset or empty: nothing is traced then.
    static std::unique_ptr<FileTrace> fromEnvironment();
    explicit FileTrace(std::string path) : path_(std::move(path)) {}

    // "2026-12-16T11:20:41.123Z -> <ENQ>": UTC time, "->" sent, "<-" received,
    // "--" a note of the library. Each line goes out in one write, so that a
    // line is never half written; a file that cannot be written is skipped.
    void event(TraceDirection direction, std::string_view text) override;

private:
    std::string path_;
};

} // namespace vantelo
