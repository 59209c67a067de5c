// concert spy's output: one line per event, for people or as one JSON object.
#pragma once

#include "spy_watch.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace concert_spy {

// How an event's time is written: seconds since the start (the default), or,
// with wall set, the wall clock in UTC to the millisecond
// ("2026-12-17T17:30:01.123Z"), from one reading of both clocks at the start.
struct SpyTime {
    SpyTime(TimePoint startAt) : start(startAt) {} // NOLINT: a start point is the default form
    SpyTime(TimePoint startAt, std::chrono::system_clock::time_point wallStart)
        : start(startAt), wall(wallStart) {}
    // "%10.4f" seconds or the UTC time, for people; a number or a string in JSON.
    std::string human(TimePoint at) const;
    std::string json(TimePoint at) const;

    TimePoint start;
    std::optional<std::chrono::system_clock::time_point> wall;
};

// "  0.0123 cash-register  <ENQ>", times in seconds since start.
std::string humanLine(const SpyEvent &event, const SpyTime &time);
// {"t":0.012345,"from":"cash-register","event":"control","code":"ENQ"}; with
// the wall clock "t" is "2026-12-17T17:30:01.123Z".
std::string jsonLine(const SpyEvent &event, const SpyTime &time);

// A side's line lost or back (event "line-lost" or "line-back"), in the
// same two forms.
std::string lineEventLine(bool json, std::string_view event, TimePoint at, const SpyTime &time,
                          Side side, std::string_view text);

// The summary printed at the end: requests seen, notes by kind.
// notDelivered: the bytes read from a side that the other did not take (lost,
// not reading, or the spy ended first).
std::string humanSummary(const SpyWatch &watch, std::uint64_t notDelivered = 0);
std::string jsonSummary(const SpyWatch &watch, std::uint64_t notDelivered = 0);

} // namespace concert_spy
