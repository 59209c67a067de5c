// The file is opened for appending with every kind of sharing (an editor or a
// second process may have it open), and only a disk file is kept: a pipe or a
// device could block a write. A reparse point (a symbolic link, a junction) is
// opened as itself and refused, never followed.
#include "trace_file.h"

#include <windows.h>

namespace vantelo::trace_file {

Handle open(const std::string &path, std::string *why) {
    const auto refuse = [why](const char *reason) {
        if (why)
            *why = reason;
        return kNone;
    };
    const int size =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, nullptr, 0);
    if (size <= 0)
        return refuse("not a valid UTF-8 path");
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, wide.data(), size);
    const HANDLE file = CreateFileW(
        wide.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return refuse("cannot be opened for writing");
    BY_HANDLE_FILE_INFORMATION information{};
    const char *reason = nullptr;
    if (GetFileType(file) != FILE_TYPE_DISK)
        reason = "not a disk file";
    else if (!GetFileInformationByHandle(file, &information))
        reason = "cannot be looked at";
    else if (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        reason = "a symbolic link or another reparse point";
    else if (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        reason = "not a regular file";
    if (reason) {
        CloseHandle(file);
        return refuse(reason);
    }
    return reinterpret_cast<Handle>(file);
}

Written write(Handle file, std::string_view line) {
    std::size_t done = 0;
    while (done < line.size()) {
        DWORD written = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(file), line.data() + done,
                       static_cast<DWORD>(line.size() - done), &written, nullptr) ||
            written == 0)
            break;
        done += written;
    }
    // An append-only handle cannot cut the file: a piece stays.
    return done == line.size() ? Written::Whole : done == 0 ? Written::Nothing : Written::Piece;
}

void close(Handle file) {
    CloseHandle(reinterpret_cast<HANDLE>(file));
}

} // namespace vantelo::trace_file
