// Which device a COM port number names. Shared by the library and the tool
// (which shows it to the operator), so that both say the same.
#pragma once

#include <string>
#include <vector>

namespace vantelo {

// The two ports files, in the order they are read.
struct PortsFiles {
    std::string user;   // empty when there is none (no usable XDG_CONFIG_HOME or HOME)
    std::string system; // /etc/vantelo/ports.conf
};

// $XDG_CONFIG_HOME/vantelo/ports.conf (only an absolute XDG_CONFIG_HOME counts),
// else $HOME/.config/vantelo/ports.conf; then /etc/vantelo/ports.conf.
PortsFiles defaultPortsFiles();

struct DeviceLookup {
    std::string path;
    // The ports files' lines that were ignored, and files that could not be
    // read, one note each ("<file>:<line>: ...") for the trace.
    std::vector<std::string> notes;
};

// A number outside 1..99 names no device (an empty path, nothing read).
// COM<n> is the device VANTELO_COM<n> names when set and not empty; else the
// first of the files that maps COM<n>; else /dev/ttyS<n-1>. On Windows there
// are no ports files: VANTELO_COM<n>, else \\.\COM<n>. A file maps one
// port per line, "COM<n>=<absolute device path>" (or a socket:// or
// rfc2217:// URL), blanks around '=' allowed, '#' starting a comment; any
// other line is ignored and noted. A UTF-8 byte-order mark at the start of a
// file is skipped. A file is read
// only when the ones before it do not name the port, and only if it is a
// regular file of at most kMaxPortsFileSize bytes.
DeviceLookup lookUpDevice(int portNumber, const PortsFiles &files);
DeviceLookup lookUpDevice(int portNumber); // with defaultPortsFiles()

// One place that names a port's device.
struct PortSetting {
    int portNumber = 0;
    std::string device;
    std::string source; // "environment VANTELO_COM1", or the ports file's path
    int lineNumber = 0; // in the ports file; 0 for the environment
};

// Every port the environment and the ports files name, by port number and,
// for each port, in the order that decides: the first one is the one used.
// Nothing is opened but the ports files; their ignored lines go to notes.
std::vector<PortSetting> portSettings(const PortsFiles &files,
                                      std::vector<std::string> *notes = nullptr);

// lookUpDevice(portNumber).path
std::string devicePath(int portNumber);

inline constexpr long kMaxPortsFileSize = 64 * 1024;

} // namespace vantelo
