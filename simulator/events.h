// Machine-readable output: one JSON object per line on standard output,
// written as soon as it can be so that a test sees each line as it happens.
// The lines go through a bounded queue to a thread of their own: a reader
// that stops reading (a pipe nobody reads) holds that thread, never the line
// nor the stop. While the reader keeps up, a line is written before the
// simulator goes on (a request line before its answer). A line that finds the
// queue full is dropped, and the next line that gets in says how many were:
// "lines_dropped":N.
#pragma once

#include "frames.h"

#include <chrono>
#include <string>

namespace simulator {

void printReady(const std::string &devicePath);
void printRequest(const vantelo::Request &request);
void printHangup();
// The answer begins: its first ENQ has been written to the line.
void printAnswering();

// At the end: waits until the lines queued are written, at most `bound`; a
// reader that has stopped (no line out for 100 ms) loses them.
void finishEvents(std::chrono::milliseconds bound = std::chrono::milliseconds(500));

} // namespace simulator
