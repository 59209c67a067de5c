// The file is opened for appending with every kind of sharing (an editor or a
// second process may have it open), and only a disk file is kept: a pipe or a
// device could block a write.
#include "trace_file.h"

#include <windows.h>

namespace vantelo::trace_file {

Handle open(const std::string &path) {
    const int size =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, nullptr, 0);
    if (size <= 0)
        return kNone;
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, wide.data(), size);
    const HANDLE file = CreateFileW(wide.c_str(), FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return kNone;
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        return kNone;
    }
    return reinterpret_cast<Handle>(file);
}

bool write(Handle file, std::string_view line) {
    DWORD written = 0;
    return WriteFile(reinterpret_cast<HANDLE>(file), line.data(), static_cast<DWORD>(line.size()),
                     &written, nullptr) &&
           written == line.size();
}

void close(Handle file) {
    CloseHandle(reinterpret_cast<HANDLE>(file));
}

} // namespace vantelo::trace_file
