// Configures a serial device for the simulator (raw, given framing, any speed).
#pragma once

#include "options.h"

namespace simulator {

// Throws LineError when the device refuses the settings.
void configureSerialDevice(int fd, const Options &options);

} // namespace simulator
