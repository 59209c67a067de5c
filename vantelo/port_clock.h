// What the ports (serial and TCP, on either system) share about time: how
// long a write may overrun its line time, and a deadline as the milliseconds
// a system wait takes (poll on Linux, WaitFor... on Windows).
#pragma once

#include "byte_stream.h"

#include <algorithm>
#include <chrono>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace vantelo {

// How long a write may take beyond its line time before the port counts as stuck.
inline constexpr Duration kWriteMargin = std::chrono::seconds(1);
// One system wait is at most this long; a longer deadline is waited for in steps.
inline constexpr long long kLongestWaitMs = 60'000;

#if defined(_WIN32)
using WaitMilliseconds = DWORD;
inline constexpr WaitMilliseconds kWaitForever = INFINITE;
#else
using WaitMilliseconds = int;
inline constexpr WaitMilliseconds kWaitForever = -1; // poll's "no timeout"
#endif

// Milliseconds until the deadline, rounded up so that a wait does not end
// just before it and spin; 0 once it has passed. No deadline: the wait ends
// only for the line or a wake.
inline WaitMilliseconds millisecondsUntil(TimePoint deadline) {
    if (deadline == TimePoint::max())
        return kWaitForever;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero())
        return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<WaitMilliseconds>(std::min<long long>(ms, kLongestWaitMs));
}

} // namespace vantelo
