#include "serial_device.h"

#include "line.h"
#include "serial_port.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace simulator {

void configureSerialDevice(int fd, const Options &options) {
    // The library's own framing, set as the library sets it: raw, no flow
    // control, any speed.
    const vantelo::LineFlags flags = vantelo::lineFlags(options.line);
    if (!vantelo::applyLineFlags(fd, flags))
        throw LineError(std::string("the device refuses these settings: ") + std::strerror(errno));
    vantelo::discardDeviceInput(fd);
}

} // namespace simulator
