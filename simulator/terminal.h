// The terminal's side of the exchange: acknowledges the cash register's
// request, then answers it, with the faults the options ask for.
#pragma once

#include "frames.h"
#include "line.h"
#include "options.h"

#include <optional>

namespace simulator {

// A made-up card number for the long answer's 55-character field; it must
// never reach the cash register's traces.
inline constexpr std::string_view kFakeCardNumber = "4970101234567890";

class Terminal {
public:
    Terminal(const Options &options, Line &line) : options_(options), line_(line) {}

    // Serves requests until a stop signal (Stopped) or a line failure (LineError).
    void run();

private:
    void receiveRequest();
    // After the request's ACK: the cash register ends its turn with EOT.
    void waitForEot();
    void answer(const vantelo::Request &request);
    // False when the cash register started a new request instead (the ENQ is kept).
    bool think();
    bool sendEnquiry();
    // Sends count bytes of control-byte noise (--noise).
    void sendNoise(long long count, const char *where);
    std::optional<std::uint8_t> nextByte(Clock::duration within);

    Options options_; // its counters are used up as faults happen
    Line &line_;
    std::optional<std::uint8_t> pending_; // a byte read and not handled yet
    bool toldNoAnswer_ = false;
};

} // namespace simulator
