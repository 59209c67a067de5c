// The trace's file access, one implementation per system: trace_file_posix.cpp
// and trace_file_win32.cpp. Neither ever waits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantelo::trace_file {

using Handle = std::intptr_t;
inline constexpr Handle kNone = -1;

// Opens the file for appending, creating it (owner only) if needed. Only a
// regular file is kept, never through a symbolic link (or, on Windows, a
// reparse point), and on POSIX systems only one owned by the user running the
// program: a link or a file that another user planted gets nothing. On POSIX
// systems the folders of the path are walked one at a time, and a symbolic
// link among them is followed only when it belongs to that user or to root
// (at most 40 links). kNone when it is refused or cannot be opened without
// waiting; `why` (when not null) then says why, in a few words.
Handle open(const std::string &path, std::string *why = nullptr);

#if !defined(_WIN32)
// For a file written whole beside `path` and then renamed over it (a report):
// the folder of the path, walked as open() walks it and held open, and the
// file's name in it. The file itself must be absent or, as for open(), a
// regular file of the user with one name: a device, a FIFO, a folder, a
// symbolic link (never followed, not even replaced) or another user's file
// is refused. kNone when refused; `why` (when not null) then says why.
Handle openFolder(const std::string &path, std::string &name, std::string *why = nullptr);
// The same check of `name` in the folder again (just before it is replaced):
// empty when it may be replaced, else why not.
std::string replaceable(Handle folder, const std::string &name);
#endif

// What becomes of a line handed to write().
enum class Written {
    Whole,   // the whole line is in the file
    Nothing, // none of it is
    Piece,   // the file kept only a first piece of it, which could not be taken back
};
// Appends the whole line, finishing a short write; when the rest is not taken
// (a full disk), the piece already written is cut off again where it can be.
Written write(Handle file, std::string_view line);
void close(Handle file);

// Empty when the trace could write to `path` (opened as the trace does, so a
// missing file is created), else why not: for a program that tells its user
// once that the trace is skipped.
inline std::string refusal(const std::string &path) {
    std::string why;
    if (const Handle file = open(path, &why); file != kNone)
        close(file);
    return why;
}

} // namespace vantelo::trace_file
