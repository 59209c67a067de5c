// Which device a COM port number names. Shared by the library and the tool
// (which shows it to the operator), so that both say the same.
#pragma once

#include <string>

namespace vantelo {

// VANTELO_COM<n> when set, else /dev/ttyS<n-1> (on Windows \\.\COM<n>).
std::string devicePath(int portNumber);

} // namespace vantelo
