// How long the tool and concert keep the link open, after a request that
// was stopped or got no answer in time, for the terminal's late answer to
// it: long enough for a customer still typing a PIN, short enough for an
// operator who is closing. One value for both programs (concert's
// --late-wait default).
#pragma once

namespace concert {

inline constexpr long long kLateAnswerWaitMs = 5000;

} // namespace concert
