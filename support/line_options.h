// The line's options, one row each, for concert, concert spy, concert replay
// and the simulator: --speed, --data-bits, --parity and --stop-bits, read into
// the library's line settings.
#pragma once

#include "line_framing.h"
#include "option_reader.h"

#include <array>
#include <string>

namespace concert_options {

// The four rows, writing into line (its port is not theirs). --speed takes a
// whole number of bauds from 1 to 4000000: a program that opens the line with
// the library checks the settings against its speeds once all are read.
std::array<Option, 4> lineOptions(vantelo::LineSettings &line);

// "even, odd, none, mark or space", "1, 1.5 or 2": the names the rows take.
std::string parityChoices();
std::string stopBitsChoices();

} // namespace concert_options
