#include "port_names.h"

#include <cstdlib>

namespace vantelo {

std::string devicePath(int portNumber) {
    const std::string name = "VANTELO_COM" + std::to_string(portNumber);
    if (const char *path = std::getenv(name.c_str()); path && *path)
        return path;
#if defined(_WIN32)
    // The device namespace name: COM10 and above are reachable only this way.
    return "\\\\.\\COM" + std::to_string(portNumber);
#else
    return "/dev/ttyS" + std::to_string(portNumber - 1);
#endif
}

} // namespace vantelo
