// The terminal's side of the exchange: acknowledges the cash register's
// request, then answers it, with the faults the options ask for.
#pragma once

#include "frames.h"
#include "line.h"
#include "options.h"
#include "script.h"

#include <optional>

namespace simulator {

// A made-up card number for the long answer's 55-character field; it must
// never reach the cash register's traces.
inline constexpr std::string_view kFakeCardNumber = "4970101234567890";

class Terminal {
public:
    Terminal(const Options &options, Line &line) : options_(options), line_(line) {}
    // Serves the script's steps first, one a request, then as the options say.
    Terminal(const Options &options, Script script, Line &line)
        : options_(options), line_(line), commandLine_(options), script_(std::move(script)) {}

    // Serves requests until a stop signal (Stopped) or a line failure (LineError).
    void run();

private:
    void receiveRequest();
    // After the request's ACK: the cash register ends its turn with EOT.
    void waitForEot();
    void answer(const vantelo::Request &request);
    // False when the cash register started a new request instead (the ENQ is kept).
    bool think();
    // insist: a late answer, which a new request's ENQ does not drop.
    bool sendEnquiry(bool insist = false);
    // Waits the late answer's delay; the cash register's ENQ meanwhile is left
    // unanswered (the terminal's own ENQ will meet it).
    void waitLate();
    // Writes bytes one at a time, every interval.
    void drip(std::string_view bytes, std::chrono::milliseconds interval, const char *what);
    // Sends count bytes of control-byte noise (--noise).
    void sendNoise(long long count, const char *where);
    std::optional<std::uint8_t> nextByte(Clock::duration within);
    // The next byte between requests; the wait never ends without one.
    std::optional<std::uint8_t> nextRequestByte();
    // A request begins with its first ENQ and ends once it has been served or
    // given up: each takes the script's next step.
    void beginRequest();
    void endRequest();
    void enquiryIgnored();

    Options options_; // its counters are used up as faults happen
    Line &line_;
    std::optional<std::uint8_t> pending_; // a byte read and not handled yet
    bool toldNoAnswer_ = false;

    const Options commandLine_;
    const Script script_;
    std::size_t nextStep_ = 0;
    bool inRequest_ = false;
    bool scripted_ = false;    // the request under way follows a script step
    int enquiriesIgnored_ = 0; // within a scripted request
};

} // namespace simulator
