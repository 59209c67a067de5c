// concert's command line and batch files, read into the requests to run.
// Everything here is checked before anything is sent: a bad argument or a bad
// batch line is refused whole (exit status 64).
#pragma once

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
};

struct LineSettings {
    int port = 1;       // COM number, when no device is given
    std::string device; // opened directly when set
    int speed = 9600;
    int dataBits = 8;
    int parityCode = 1;   // the library's codes: 1 even, 2 odd, 3 none, 4 mark, 5 space
    int stopBitsCode = 1; // 1 one, 2 one and a half, 3 two
};

struct Settings {
    LineSettings line;
    bool json = false;
    bool stopOnFailure = false;
    std::string trace;                  // VANTELO_TRACE for this run; empty: as inherited
    std::optional<long long> timeoutMs; // the answer timeout; empty: the library's own
    std::vector<Request> requests;      // in order, batch files expanded
    // True when a request needs the line (anything but test).
    bool needsLine() const;
};

struct ShowHelp {};
struct ShowVersion {};
// concert ports [--json]
struct ShowPorts {
    bool json = false;
};
struct Usage {
    std::string message; // why, for standard error
};

using ParseResult = std::variant<Settings, ShowHelp, ShowVersion, ShowPorts, Usage>;

// Reads the command line. Batch files are read here too ("-" is standard
// input), so that a bad line refuses the whole run before anything is sent.
ParseResult parseArguments(int argc, char **argv);

// The pieces, for the batch reader and the tests.
// "12.50", "12,50", "12", "0.5": at most two decimals, 0 to 999999.99.
std::optional<long long> readAmountCents(std::string_view text);
std::optional<int> readTill(std::string_view text);            // 1..99
std::optional<char> readCard(std::string_view text);           // one card type character
std::optional<long long> readTimeoutMs(std::string_view text); // (0, 86400] seconds

// The requests of a batch file: one JSON object a line,
// {"request":"debit","amount":12.5,"till":3,"card":"1"}; an error names the line.
std::variant<std::vector<Request>, Usage> readBatch(std::FILE *file, std::string_view name);

const char *helpText();

} // namespace concert_cli
