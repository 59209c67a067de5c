// concert's command line and batch files, read into the requests to run.
// Everything here is checked before anything is sent: a bad argument or a bad
// batch line is refused whole (exit status 64).
#pragma once

#include "late_wait.h"
#include "line_framing.h"
#include "option_reader.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace concert_cli {

enum class RequestKind { Test, Debit, Credit, Cancel, Duplicate, Cheque };

std::string_view requestName(RequestKind kind);

struct Request {
    RequestKind kind = RequestKind::Test;
    long long amountCents = 0;
    int till = 1;
    char card = '1'; // the payment mode sent; cheque sends 'C' itself
    // The outcomes (VANTELO_OUTCOME_*) that meet the request's expectation;
    // empty: accepted. A test expects the library's 16.
    std::vector<std::int32_t> expected;
    // A batch line's "expect_late": the lab expects the terminal to accept
    // this request late (after a stop): that acceptance is money planned for.
    bool expectLate = false;
    // Where it was written: its batch file (empty: the command line) and its
    // line there, or its place among the arguments.
    std::string file;
    std::size_t line = 0;
    // The terminal it is for (a batch line's "device"); empty: every one.
    std::string device;
    // A batch line's "stop_after": stopped this long after it started, as
    // "Annuler" stops it.
    std::optional<long long> stopAfterMs;
    // A batch line {"pause": SECONDS}: no request, a wait before the next one.
    std::optional<long long> pauseMs;
    bool isPause() const { return pauseMs.has_value(); }
};

// A terminal the run talks to: a COM number, or a device path or URL.
struct Target {
    int port = 0;       // when no device is given
    std::string device; // opened directly when set
    // As lines name it: the device as given, or "COM3".
    std::string name() const;
    bool operator==(const Target &) const = default;
};

// The line: its COM number (portNumber, when no device is given) and framing.
struct LineSettings : vantelo::LineSettings {
    std::string device; // opened directly when set
};

// Why the library would refuse these settings (a speed not of its list, 1.5
// stop bits with 8 data bits...), or nothing.
std::optional<std::string> lineSettingsRefusal(const vantelo::LineSettings &line);

inline constexpr long long kDefaultLateWaitMs = concert::kLateAnswerWaitMs;

struct Settings {
    LineSettings line;
    bool json = false;
    bool stopOnFailure = false;
    std::string junit;                  // --junit: the report's path; empty: none
    std::string trace;                  // VANTELO_TRACE for this run; empty: as inherited
    std::string capture;                // VANTELO_CAPTURE for this run; empty: as inherited
    std::optional<long long> timeoutMs; // the answer timeout; empty: the library's own
    // After a last request that the terminal took but did not answer (stopped,
    // no answer), how long the link stays open for its late answer.
    long long lateWaitMs = kDefaultLateWaitMs;
    std::vector<Request> requests; // in order, batch files expanded
    // The terminals, each run in parallel with the requests for it: the
    // --device ones, then --ports, then the batch lines' "device", in order;
    // one (line's port or device) when none of them is given.
    std::vector<Target> targets;
    // True when a request needs the line (anything but test).
    bool needsLine() const;
    // The settings of one terminal's run: its line, and the requests for it.
    Settings forTarget(const Target &target) const;
};

struct ShowHelp {};
struct ShowVersion {};
// concert ports [--json]
struct ShowPorts {
    bool json = false;
};
struct Usage {
    std::string message; // why, for standard error
    std::string junit;   // the --junit path read before the refusal; empty: none
};

using ParseResult = std::variant<Settings, ShowHelp, ShowVersion, ShowPorts, Usage>;

// Reads the command line. Batch files are read here too ("-" is standard
// input), so that a bad line refuses the whole run before anything is sent.
ParseResult parseArguments(int argc, char **argv);

// The pieces, for the batch reader and the tests.
// "12.50", "12,50", "12", "0.5": at most two decimals, 0 to 999999.99.
// A whole number from min to max, digits only (no sign).
using concert_options::readWhole;
// 'text', for messages, its control characters escaped.
using concert_options::quoted;
std::optional<long long> readAmountCents(std::string_view text);
// A JSON number's text as an amount: every form of the number ("12.5",
// "1e2", "1250e-2", "12.500"), its value 0 to 999999.99 in whole cents.
std::optional<long long> readJsonAmountCents(std::string_view text);
std::optional<int> readTill(std::string_view text);            // 1..99
std::optional<char> readCard(std::string_view text);           // one card type character
std::optional<long long> readTimeoutMs(std::string_view text); // (0, 86400] seconds
// The refusals of values that concert, its spy and its replay read alike.
std::string timeoutRefusal(std::string_view text); // readTimeoutMs took nothing
std::string portRefusal(std::string_view text);    // not 1 to 99
inline constexpr const char *kFileNameMissing = "a file name is missing";
// The rows for an output file's name and for an answer timeout.
concert_options::Option fileOption(std::string_view name, std::string &file);
concert_options::Option timeoutOption(std::string_view name, std::chrono::milliseconds &timeout);
std::optional<long long> readSecondsMs(std::string_view text); // [0, 86400] seconds
// An outcome a request can end with, by its stable name ("refused", ...).
std::optional<std::int32_t> readExpectedOutcome(std::string_view name);

// The requests of a batch file: one JSON object a line,
// {"request":"debit","amount":12.5,"till":3,"card":"1","expect":"refused"};
// an error names the line.
std::variant<std::vector<Request>, Usage> readBatch(std::FILE *file, std::string_view name);

const char *helpText();

} // namespace concert_cli
