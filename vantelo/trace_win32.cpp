// The trace's file access on Windows. Like the POSIX one, it never holds up a
// request: the file is opened for appending with every kind of sharing (an
// editor or a second process may have it open), only a disk file is written
// (a pipe or a device could block), and a failure only loses the line.
#include "trace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <windows.h>

namespace vantelo {

std::unique_ptr<FileTrace> FileTrace::fromEnvironment() {
    const char *path = std::getenv("VANTELO_TRACE");
    if (!path || !*path)
        return nullptr;
    return std::make_unique<FileTrace>(path);
}

void FileTrace::event(TraceDirection direction, std::string_view text) {
    SYSTEMTIME utc;
    GetSystemTime(&utc);
    char stamp[80];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.wYear, utc.wMonth,
                  utc.wDay, utc.wHour, utc.wMinute, utc.wSecond, utc.wMilliseconds);
    const char *arrow = direction == TraceDirection::Sent       ? " -> "
                        : direction == TraceDirection::Received ? " <- "
                                                                : " -- ";
    std::string line = stamp;
    line += arrow;
    line += text;
    line += '\n';

    const int size = MultiByteToWideChar(CP_UTF8, 0, path_.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path_.c_str(), -1, wide.data(), size);
    const HANDLE file = CreateFileW(wide.c_str(), FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    if (GetFileType(file) == FILE_TYPE_DISK) {
        DWORD written = 0;
        WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
    CloseHandle(file);
}

} // namespace vantelo
