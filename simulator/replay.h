// The simulator playing a capture's terminal: for each byte the cash register
// sends, the capture's byte is expected; the terminal's chunks go out after
// the cash register's bytes they followed in the capture, at their captured
// distance in time (scaled). Each byte of the cash register that differs from
// the capture is one JSON line.
#pragma once

#include "capture.h"
#include "line.h"

#include <vector>

namespace simulator {

// Plays the chunks, then serves the line (a byte more from the cash register
// is a difference too) until a stop signal. Throws Stopped, LineError.
void runReplay(const std::vector<vantelo::CapturedChunk> &chunks, double speed, Line &line);

} // namespace simulator
