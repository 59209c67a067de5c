// The link's timings, one definition for the cash register's session, the
// simulator's terminal side and concert spy's rule checker.
#pragma once

#include "byte_stream.h"
#include "frames.h"

#include <chrono>
#include <cstddef>
#include <functional>

namespace vantelo {

// For ACK, NAK and EOT, and the first byte of a frame.
inline constexpr Duration T_ACK = std::chrono::seconds(1);
// The longest gap between two characters of a frame.
inline constexpr Duration T_CHAR = std::chrono::seconds(1);
// For the terminal's ENQ once the request is sent (the cash register's default).
inline constexpr Duration T_ANSWER = std::chrono::seconds(180);
inline constexpr int kTries = 3; // ENQ, request frames, answer frames

// How long size characters take on a given line.
using LineTimeOf = std::function<Duration(std::size_t)>;

// T_FRAME: how long a frame may take once its STX has come, T_ACK plus twice
// the line time of the longest frame; bytes closer than T_CHAR do not extend it.
inline Duration frameTime(const LineTimeOf &lineTime) {
    return T_ACK + 2 * lineTime(kLongAnswerLength);
}

} // namespace vantelo
