// concert spy's output: one line per event, for people or as one JSON object.
#pragma once

#include "spy_watch.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace concert_spy {

// "  0.0123 cash-register  <ENQ>", times in seconds since start.
std::string humanLine(const SpyEvent &event, TimePoint start);
// {"t":0.012345,"from":"cash-register","event":"control","code":"ENQ"}
std::string jsonLine(const SpyEvent &event, TimePoint start);

// A side's line lost or back (event "line-lost" or "line-back"), in the
// same two forms.
std::string lineEventLine(bool json, std::string_view event, TimePoint at, TimePoint start,
                          Side side, std::string_view text);

// The summary printed at the end: requests seen, notes by kind.
// notDelivered: the bytes read from a side that the other did not take (lost,
// not reading, or the spy ended first).
std::string humanSummary(const SpyWatch &watch, std::uint64_t notDelivered = 0);
std::string jsonSummary(const SpyWatch &watch, std::uint64_t notDelivered = 0);

} // namespace concert_spy
