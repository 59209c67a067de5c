/*
 * Turns a Win32 or Winsock error code into the system's message text, or "error <n>" when the
 * system has none.
 */
#include "win32_error.h"

#include <type_traits>

#include <windows.h>

namespace vantelo {

static_assert(std::is_same_v<DWORD, unsigned long>, "win32_error.h takes a DWORD");

std::string win32ErrorText(unsigned long error) {
    char *text = nullptr;
    const DWORD size = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<char *>(&text), 0, nullptr);
    std::string out = size && text ? std::string(text, size) : "error " + std::to_string(error);
    LocalFree(text);
    // Trims in a loop, so a text ending in ".\r\n" loses all three characters.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.'))
        out.pop_back();
    return out;
}

} // namespace vantelo
