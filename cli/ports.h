// concert ports: the COM numbers the environment and the ports files name,
// and the serial devices present, without opening any.
#pragma once

#include "port_names.h"

#include <string>
#include <vector>

namespace concert_cli {

struct PortsListing {
    std::vector<vantelo::PortSetting> configured;
    std::vector<std::string> notes; // the ports files' ignored lines
    struct Device {
        std::string path;
        std::string target; // where a /dev/serial/by-id link points; empty otherwise
    };
    std::vector<Device> present;
};

// Reads the environment, the ports files and the device directories.
PortsListing listPorts(const vantelo::PortsFiles &files, const std::string &deviceRoot = "/dev");

// The listing as text, or as one JSON object a line.
std::string portsText(const PortsListing &listing, bool json);

} // namespace concert_cli
