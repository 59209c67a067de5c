// Machine-readable output: one JSON object per line on standard output,
// flushed at once so that a test sees each line as soon as it happens.
#pragma once

#include "frames.h"

#include <string>

namespace simulator {

void printReady(const std::string &devicePath);
void printRequest(const vantelo::Request &request);
void printHangup();
// The answer begins: its first ENQ has been written to the line.
void printAnswering();

} // namespace simulator
