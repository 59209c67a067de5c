// The trace's file access, one implementation per system: trace_file_posix.cpp
// and trace_file_win32.cpp. Neither ever waits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantelo::trace_file {

using Handle = std::intptr_t;
inline constexpr Handle kNone = -1;

// Opens the file for appending, creating it (owner only) if needed; kNone when
// it cannot be opened for writing without waiting.
Handle open(const std::string &path);
// Appends the whole line in one write; false when the file did not take all of it.
bool write(Handle file, std::string_view line);
void close(Handle file);

} // namespace vantelo::trace_file
