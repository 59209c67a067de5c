// The system's text for a Win32 or Winsock error code, for the ports' reasons.
#pragma once

#if defined(_WIN32)

#include <string>

namespace vantelo {

// FormatMessage's text without its trailing line break and full stop;
// "error <n>" when the system has none.
std::string win32ErrorText(unsigned long error);

} // namespace vantelo

#endif
