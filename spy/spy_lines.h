// concert spy's two lines: each side a device opened through the library's
// port layer (a path, a COM number through the ports files, or whatever else
// that layer accepts for a port), or a new pseudo-terminal the spy makes for a
// program that takes a device path.
#pragma once

#include "byte_stream.h"
#include "port.h"
#include "pseudo_terminal.h"
#include "serial_port.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace concert_spy {

struct SideChoice {
    std::string device;      // a path (or URL), opened through the port layer
    std::optional<int> port; // a COM number, when the side was given as one
    std::string link;        // a new pseudo-terminal, with a symbolic link here
    // What the side is, for messages: "COM3", the path, or "a new pseudo-terminal".
    std::string describe() const;
};

// One side's line. Reads wait in poll with no timer; another thread may call
// wake() (and write()) while a read waits.
class SpyLine {
public:
    virtual ~SpyLine() = default;
    // Waits until bytes come (Ok), wake() is called (Woken) or the line fails (Error).
    virtual vantelo::IoResult read(std::uint8_t *buffer, std::size_t size) = 0;
    // Writes all bytes, or fails (Error, with the count written).
    virtual vantelo::IoResult write(const std::uint8_t *bytes, std::size_t size) = 0;
    virtual void wake() = 0;
    // The device, for messages; for a new pseudo-terminal the path its peer opens.
    virtual std::string path() const = 0;
    // Why the last read or write failed.
    virtual std::string lastError() const = 0;
};

struct OpenedLine {
    std::unique_ptr<SpyLine> line;
    std::string error;     // why not, when line is empty
    bool settings = false; // the error is a line setting the port layer refuses
};

// Removes the symbolic link when it still names target (another spy may have
// taken the name since).
using concert_pty::removeLinkTo;

// The one place a side is opened, at start and when a lost line comes back.
// A device is opened for exclusive use with the settings.
OpenedLine openSide(const SideChoice &choice, const vantelo::LineSettings &settings);

} // namespace concert_spy
