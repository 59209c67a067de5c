#pragma once
// The port settings as one value: what the settings file keeps (the port number and
// the four lists' selected indexes, -1 for no selection) and the arguments of the
// link opening that they give.

#include "tables.h"

#include <QString>

#include <cstdint>

namespace concert {

struct PortSettings {
    int32_t portNumber = 1;
    int32_t speedIndex = indexIn(speedList, 9600);
    int32_t dataBitsIndex = indexIn(dataBitsList, 8);
    int32_t parityIndex = parityEven;
    int32_t stopBitsIndex = stopBitsOne;

    bool operator==(const PortSettings &) const = default;
};

// The settings kept in the file at `path`: each key missing from the file (or the
// file, or its section) or not a whole number keeps its default, and a port number
// outside 1..99 becomes 1. The file is read once; a file that cannot be
// read, or is too large, gives the defaults.
PortSettings readPortSettings(const QString &path);

// Writes the five keys into the file at `path`, keeping its other lines. Throws
// IniWriteError ("Impossible d'écrire dans <path>") when the file cannot be written;
// the file is then unchanged.
void writePortSettings(const QString &path, const PortSettings &settings);

// What InitialiseConcert is called with for these settings: an index without an
// entry gives 9600, 8 data bits, even parity and one stop bit.
struct LinkArguments {
    int32_t portNumber;
    int32_t speed;
    int32_t dataBits;
    int32_t parity;
    int32_t stopBits;
};
LinkArguments linkArgumentsFor(const PortSettings &settings);

} // namespace concert
