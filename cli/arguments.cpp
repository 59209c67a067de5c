#include "arguments.h"

#include "card_names.h"
#include "json_line.h"
#include "line_framing.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

namespace concert_cli {

namespace {

// Bounds a batch: each request is a few bytes, the file is read whole first.
constexpr std::size_t kMaxBatchRequests = 100'000;
constexpr long long kMaxAmountCents = 99'999'999;

std::optional<long long> readWhole(std::string_view text, long long min, long long max) {
    long long value = 0;
    if (text.empty() || text[0] == '+' || text[0] == '-')
        return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < min || value > max)
        return std::nullopt;
    return value;
}

std::string quoted(std::string_view text) {
    std::string out = "'";
    out += text;
    out += '\'';
    return out;
}

std::optional<RequestKind> requestKind(std::string_view name) {
    for (const auto kind : {RequestKind::Test, RequestKind::Debit, RequestKind::Credit,
                            RequestKind::Cancel, RequestKind::Duplicate, RequestKind::Cheque})
        if (requestName(kind) == name)
            return kind;
    return std::nullopt;
}

bool takesAmount(RequestKind kind) {
    return kind != RequestKind::Test;
}
bool takesCard(RequestKind kind) {
    return kind != RequestKind::Test && kind != RequestKind::Cheque;
}

const char *amountRule = "an amount from 0 to 999999.99 with at most two decimals, as 12.50";

// One batch line's object into a request; an empty text when it is good.
std::string batchRequest(const concert_json::Object &object, Request &request) {
    using Kind = concert_json::Value::Kind;
    const auto *name = object.find("request");
    if (!name || name->kind != Kind::String)
        return "\"request\" is missing (test, debit, credit, cancel, duplicate or cheque)";
    const auto kind = requestKind(name->text);
    if (!kind)
        return "\"request\" " + concert_json::quote(name->text) +
               " is not test, debit, credit, cancel, duplicate or cheque";
    request = Request{};
    request.kind = *kind;
    bool hasAmount = false;
    for (const auto &[member, value] : object.members) {
        if (member == "request")
            continue;
        if (member == "amount" && takesAmount(*kind)) {
            // A JSON number, or a string that may use a comma.
            const auto cents = value.kind == Kind::Number || value.kind == Kind::String
                                   ? readAmountCents(value.text)
                                   : std::nullopt;
            if (!cents)
                return std::string("\"amount\" must be ") + amountRule;
            request.amountCents = *cents;
            hasAmount = true;
        } else if (member == "till" && takesAmount(*kind)) {
            const auto till = concert_json::wholeNumber(value, 1, 99);
            if (!till)
                return "\"till\" must be a whole number from 1 to 99";
            request.till = static_cast<int>(*till);
        } else if (member == "card" && takesCard(*kind)) {
            const auto card = value.kind == Kind::String ? readCard(value.text) : std::nullopt;
            if (!card)
                return "\"card\" must be one card type character in quotes (0-9 A C F M O P X)";
            request.card = *card;
        } else {
            return "\"" + member + "\" does not go with \"" + name->text + "\"";
        }
    }
    if (takesAmount(*kind) && !hasAmount)
        return "\"amount\" is missing";
    return {};
}

} // namespace

std::string_view requestName(RequestKind kind) {
    switch (kind) {
    case RequestKind::Test:
        return "test";
    case RequestKind::Debit:
        return "debit";
    case RequestKind::Credit:
        return "credit";
    case RequestKind::Cancel:
        return "cancel";
    case RequestKind::Duplicate:
        return "duplicate";
    case RequestKind::Cheque:
        return "cheque";
    }
    return "test";
}

bool Settings::needsLine() const {
    for (const auto &request : requests)
        if (request.kind != RequestKind::Test)
            return true;
    return false;
}

std::optional<long long> readAmountCents(std::string_view text) {
    const auto separator = text.find_first_of(".,");
    const auto whole = text.substr(0, separator);
    std::string_view fraction;
    if (separator != std::string_view::npos) {
        fraction = text.substr(separator + 1);
        if (fraction.empty() || fraction.size() > 2)
            return std::nullopt;
    }
    // Six digits at most before the separator, leading zeros aside.
    const auto euros = whole.size() <= 12 ? readWhole(whole, 0, 999'999) : std::nullopt;
    if (!euros)
        return std::nullopt;
    long long cents = 0;
    if (!fraction.empty()) {
        const auto digits = readWhole(fraction, 0, 99);
        if (!digits)
            return std::nullopt;
        cents = fraction.size() == 1 ? *digits * 10 : *digits;
    }
    const long long total = *euros * 100 + cents;
    if (total > kMaxAmountCents)
        return std::nullopt;
    return total;
}

std::optional<int> readTill(std::string_view text) {
    const auto till = readWhole(text, 1, 99);
    if (!till)
        return std::nullopt;
    return static_cast<int>(*till);
}

std::optional<char> readCard(std::string_view text) {
    if (text.size() != 1 || !concert::isCardType(text[0]))
        return std::nullopt;
    return text[0];
}

std::optional<long long> readTimeoutMs(std::string_view text) {
    // Whole seconds with up to three decimals, read without the locale.
    const auto separator = text.find('.');
    const auto whole = readWhole(text.substr(0, separator), 0, 86'400);
    if (!whole)
        return std::nullopt;
    long long ms = *whole * 1000;
    if (separator != std::string_view::npos) {
        const auto fraction = text.substr(separator + 1);
        if (fraction.empty() || fraction.size() > 3)
            return std::nullopt;
        const auto digits = readWhole(fraction, 0, 999);
        if (!digits)
            return std::nullopt;
        long long scaled = *digits;
        for (auto n = fraction.size(); n < 3; ++n)
            scaled *= 10;
        ms += scaled;
    }
    if (ms <= 0 || ms > 86'400'000)
        return std::nullopt;
    return ms;
}

std::variant<std::vector<Request>, Usage> readBatch(std::FILE *file, std::string_view name) {
    std::vector<Request> requests;
    const auto error = concert_json::readObjects(file, kMaxBatchRequests, [&](const auto &object) {
        Request request;
        auto why = batchRequest(object, request);
        if (why.empty())
            requests.push_back(request);
        return why;
    });
    if (error)
        return Usage{std::string(name) + ": " + *error};
    return requests;
}

ParseResult parseArguments(int argc, char **argv) {
    // concert ports [--json]: a command of its own, without requests.
    if (argc >= 2 && std::string_view(argv[1]) == "ports") {
        ShowPorts ports;
        for (int i = 2; i < argc; ++i) {
            if (std::string_view(argv[i]) != "--json")
                return Usage{"ports: " + quoted(argv[i]) + " is not --json"};
            ports.json = true;
        }
        return ports;
    }
    Settings settings;
    bool portGiven = false;
    bool stdinUsed = false;
    std::string emptyBatch; // the last batch file that held no request
    // The request that --till and --card belong to, if it takes them.
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t current = kNone;

    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::optional<std::string_view> inlineValue;
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            inlineValue = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        const std::string name(arg);
        auto value = [&]() -> std::optional<std::string_view> {
            if (inlineValue)
                return inlineValue;
            if (i + 1 < argc)
                return std::string_view(argv[++i]);
            return std::nullopt;
        };
        auto bad = [&](const std::string &why) { return Usage{name + ": " + why}; };
        auto flag = [&](bool &out) -> std::optional<Usage> {
            if (inlineValue)
                return bad("takes no value");
            out = true;
            return std::nullopt;
        };

        if (!arg.starts_with("-") || arg == "-") {
            const auto kind = requestKind(arg);
            if (arg == "batch") {
                const auto path = value();
                if (!path || path->empty())
                    return Usage{"batch: a file name (or - for standard input) is missing"};
                std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(nullptr, &std::fclose);
                std::FILE *in = stdin;
                if (*path == "-") {
                    if (stdinUsed)
                        return Usage{"batch -: standard input can be read only once"};
                    stdinUsed = true;
                } else {
                    file.reset(std::fopen(std::string(*path).c_str(), "r"));
                    if (!file)
                        return Usage{"batch: " + std::string(*path) + ": " + std::strerror(errno)};
                    in = file.get();
                }
                auto batch = readBatch(in, *path == "-" ? "standard input" : *path);
                if (const auto *usage = std::get_if<Usage>(&batch))
                    return *usage;
                const auto &read = std::get<std::vector<Request>>(batch);
                if (read.empty())
                    emptyBatch = *path == "-" ? "standard input" : std::string(*path);
                if (settings.requests.size() + read.size() > kMaxBatchRequests)
                    return Usage{"more than " + std::to_string(kMaxBatchRequests) + " requests"};
                settings.requests.insert(settings.requests.end(), read.begin(), read.end());
                current = kNone;
                continue;
            }
            if (!kind)
                return Usage{"unknown request " + quoted(arg) +
                             " (test, debit, credit, cancel, duplicate, cheque or batch)"};
            Request request;
            request.kind = *kind;
            if (takesAmount(*kind)) {
                if (i + 1 >= argc)
                    return Usage{name + ": the amount is missing"};
                const std::string_view text = argv[++i];
                const auto cents = readAmountCents(text);
                if (!cents)
                    return Usage{name + ": " + quoted(text) + " is not " + amountRule};
                request.amountCents = *cents;
            }
            if (settings.requests.size() >= kMaxBatchRequests)
                return Usage{"more than " + std::to_string(kMaxBatchRequests) + " requests"};
            settings.requests.push_back(request);
            if (takesAmount(*kind))
                current = settings.requests.size() - 1;
            else
                current = kNone;
            continue;
        }

        std::optional<Usage> error;
        if (name == "--help" || name == "-h") {
            return ShowHelp{};
        } else if (name == "--version") {
            return ShowVersion{};
        } else if (name == "--till" || name == "--card") {
            if (current == kNone)
                return bad("goes after a request that takes it, as debit 12.50 " + name + " 3");
            auto &request = settings.requests[current];
            const auto text = value();
            if (!text)
                return bad("a value is missing");
            if (name == "--till") {
                const auto till = readTill(*text);
                if (!till)
                    return bad(quoted(*text) + " is not a till number from 1 to 99");
                request.till = *till;
            } else {
                if (request.kind == RequestKind::Cheque)
                    return bad("does not go with cheque (a cheque sends C)");
                const auto card = readCard(*text);
                if (!card)
                    return bad(quoted(*text) +
                               " is not a card type (one of 0-9 A C F M O P X; 1 is a bank card)");
                request.card = *card;
            }
        } else if (name == "--port") {
            const auto text = value();
            const auto port = text ? readWhole(*text, 1, 99) : std::nullopt;
            if (!port)
                return bad(text ? quoted(*text) + " is not a COM number from 1 to 99"
                                : "a value is missing");
            settings.line.port = static_cast<int>(*port);
            portGiven = true;
        } else if (name == "--device") {
            const auto text = value();
            if (!text || text->empty())
                return bad("a path is missing");
            settings.line.device = std::string(*text);
        } else if (name == "--speed") {
            // The library knows the list of speeds: it refuses others before opening.
            const auto text = value();
            const auto speed = text ? readWhole(*text, 1, 4'000'000) : std::nullopt;
            if (!speed)
                return bad(text ? quoted(*text) + " is not a speed in bauds, as 9600"
                                : "a value is missing");
            settings.line.speed = static_cast<int>(*speed);
        } else if (name == "--data-bits") {
            const auto text = value();
            const auto bits = text ? readWhole(*text, 5, 8) : std::nullopt;
            if (!bits)
                return bad(text ? quoted(*text) + " is not 5, 6, 7 or 8" : "a value is missing");
            settings.line.dataBits = static_cast<int>(*bits);
        } else if (name == "--parity") {
            const auto text = value();
            if (!text)
                return bad("a value is missing");
            const auto parity = vantelo::parityNamed(*text);
            if (!parity)
                return bad(quoted(*text) + " is not even, odd, none, mark or space");
            settings.line.parityCode = static_cast<int>(*parity);
        } else if (name == "--stop-bits") {
            const auto text = value();
            if (!text)
                return bad("a value is missing");
            const auto stopBits = vantelo::stopBitsNamed(*text);
            if (!stopBits)
                return bad(quoted(*text) + " is not 1, 1.5 or 2");
            settings.line.stopBitsCode = static_cast<int>(*stopBits);
        } else if (name == "--json") {
            error = flag(settings.json);
        } else if (name == "--stop-on-failure") {
            error = flag(settings.stopOnFailure);
        } else if (name == "--trace") {
            const auto text = value();
            if (!text || text->empty())
                return bad("a file name is missing");
            settings.trace = std::string(*text);
        } else if (name == "--timeout") {
            const auto text = value();
            const auto ms = text ? readTimeoutMs(*text) : std::nullopt;
            if (!ms)
                return bad(text ? quoted(*text) +
                                      " is not a number of seconds above 0, at most 86400, as 30 "
                                      "or 2.5"
                                : "a value is missing");
            settings.timeoutMs = *ms;
        } else {
            return Usage{"unknown option " + quoted(argv[i])};
        }
        if (error)
            return *error;
    }
    if (portGiven && !settings.line.device.empty())
        return Usage{"--port and --device name the line twice: give one of them"};
    if (settings.requests.empty() && !emptyBatch.empty())
        return Usage{"batch: " + emptyBatch + " holds no request"};
    if (settings.requests.empty())
        return Usage{"no request given (test, debit, credit, cancel, duplicate, cheque or batch)"};
    return settings;
}

const char *helpText() {
    return R"(Usage: concert [LINE OPTIONS] [--json] [--trace FILE] [--timeout SECONDS]
               [--stop-on-failure] REQUEST ...

Sends requests to a card payment terminal through libVantelo.so, one after
the other on one link, and prints one line per request.

Requests:
  test                       the library's self-test (needs no line)
  debit AMOUNT [--till N] [--card C]
  credit AMOUNT [--till N] [--card C]
  cancel AMOUNT [--till N] [--card C]
  duplicate AMOUNT [--till N] [--card C]
  cheque AMOUNT [--till N]
  batch FILE|-               the requests of FILE (- for standard input), one
                             JSON object a line:
                             {"request":"debit","amount":12.5,"till":3,"card":"1"}
                             The whole file is read and checked before anything
                             is sent.
  AMOUNT is in euros, 0 to 999999.99, at most two decimals, with a point or a
  comma (12.50, 12,5). --till N: 1 to 99 (1). --card C: the card type sent,
  one of 0-9 A C F M O P X (1, a bank card).

Other command:
  concert ports [--json]     the COM numbers the environment and the ports
                             files name (for each the first one decides), and
                             the serial devices present; opens none of them

The line:
  --port N          COM number 1 to 99 (1): the device VANTELO_COM<N> names,
                    else the COM<N> line of ~/.config/vantelo/ports.conf, then
                    of /etc/vantelo/ports.conf, else /dev/ttyS<N-1>
  --device PATH     this device instead of a COM number; or a terminal behind
                    a serial device server: socket://HOST:PORT (raw TCP) or
                    rfc2217://HOST:PORT (Telnet, the server's line set by RFC 2217)
  --speed BAUDS     9600; one of 110 300 600 1200 2400 4800 9600 14400 19200
                    38400 56000 57600 115200 128000 256000
  --data-bits N     5 to 8 (8)
  --parity P        even, odd, none, mark or space (even)
  --stop-bits S     1, 1.5 or 2 (1)

Output and run:
  --json            one JSON object a line instead of a line for people; a
                    line that cannot be opened gives {"request":"open",
                    "device":...,"result":7,"outcome":...,"text":...}
  --trace FILE      append the library's trace of the line to FILE
  --timeout SECONDS how long a request waits for the answer (the library's
                    180 s, or VANTELO_ANSWER_TIMEOUT)
  --stop-on-failure stop at the first request that is not accepted
  --help, --version

Ctrl+C or SIGTERM asks the terminal to stop the request under way: it ends as
"stopped" and concert exits with status 7.

Exit status: 0 when every request was accepted; else the result of the first
one that was not (2 to 7); 64 for a bad argument or batch line (nothing is
sent); 1 when the line cannot be opened.

Examples:
  concert --port 1 debit 12.50
  concert --device /dev/ttyUSB0 --json credit 5,00 --till 3 --card M
  concert --timeout 30 --stop-on-failure batch certification.jsonl
)";
}

} // namespace concert_cli
