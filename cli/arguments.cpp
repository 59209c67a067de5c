/*
 * Turns the concert command line into Settings, or into ShowHelp, ShowVersion or a Usage refusal,
 * and reads batch files of one JSON object a line into the same Request records. Command-line
 * words are read in order: a request word takes the next word as its amount, and --till, --card
 * and --expect attach to the last request that takes an amount, tracked by its index in
 * settings.requests. Batch lines go through batchRequest, which applies the same kind rules member
 * by member. Once every argument is read, the terminals are gathered from --device, --ports and
 * the batch lines' "device" members, and conflicts with --port are refused. The amount, till, card
 * and seconds readers are shared by both paths.
 */
#include "arguments.h"

#include "frames.h"
#include "json_line.h"
#include "line_framing.h"
#include "line_options.h"
#include "option_reader.h"
#include "outcomes.h"
#include "serial_port.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

namespace concert_cli {

namespace {

// Bounds a batch: each request is a few bytes, the file is read whole first.
constexpr std::size_t kMaxBatchRequests = 100'000;
// 99'999'999 cents is 999999.99 euros, the top of amountRule; readJsonAmountCents relies on it
// being eight digits long.
constexpr long long kMaxAmountCents = 99'999'999;

// Compares the word with requestName of each of the six kinds, so parsing and messages use the
// same words. Any other word gives nullopt, "batch" included, which is why the words lambda checks
// "batch" before calling this.
std::optional<RequestKind> requestKind(std::string_view name) {
    for (const auto kind : {RequestKind::Test, RequestKind::Debit, RequestKind::Credit,
                            RequestKind::Cancel, RequestKind::Duplicate, RequestKind::Cheque})
        if (requestName(kind) == name)
            return kind;
    return std::nullopt;
}

// Every kind but Test carries an amount. The batch reader also uses this to allow "till",
// "stop_after", "device", "expect" and "expect_late", and the command line uses it to decide
// whether a request becomes the current one for --till, --card and --expect.
bool takesAmount(RequestKind kind) {
    return kind != RequestKind::Test;
}
// Test and Cheque take no card. On the command line a cheque then gets its own refusal for --card;
// in a batch line its "card" falls through to "does not go with".
bool takesCard(RequestKind kind) {
    return kind != RequestKind::Test && kind != RequestKind::Cheque;
}

// Shared by the batch and command-line refusals, so both state the same rule.
const char *amountRule = "an amount from 0 to 999999.99 with at most two decimals, as 12.50";

// The names an expectation may use, for messages.
std::string expectedOutcomeNames() {
    // Keeps only the kOutcomes names that readExpectedOutcome accepts, in table order and joined
    // by commas, so the message lists exactly the names an expectation may use.
    std::string names;
    for (const auto &row : vantelo::kOutcomes) {
        if (!readExpectedOutcome(row.name))
            continue;
        if (!names.empty())
            names += ", ";
        names += row.name;
    }
    return names;
}

// A list of outcome names into codes; an empty text when all are good.
std::string readExpectation(const std::vector<std::string> &names, Request &request) {
    // An empty list is refused. expected is cleared before it is filled, so a later --expect or
    // "expect" replaces the earlier one instead of adding to it. The first unknown name stops the
    // reading.
    if (names.empty())
        return "names no outcome";
    request.expected.clear();
    for (const auto &name : names) {
        const auto code = readExpectedOutcome(name);
        if (!code)
            return concert_json::quote(name) + " is not an outcome of a request (" +
                   expectedOutcomeNames() + ")";
        request.expected.push_back(*code);
    }
    return {};
}

// One batch line's object into a request; an empty text when it is good.
std::string batchRequest(const concert_json::Object &object, Request &request) {
    using Kind = concert_json::Value::Kind;
    // A line with no "request" member but with "pause" is a pause. When "request" is present the
    // line is read as a request, and a "pause" member on it is refused as not going with it.
    const auto *name = object.find("request");
    if (!name && object.find("pause")) {
        // The request is reset first, so nothing from an earlier use of the same object survives;
        // line keeps the JSON line number for later messages.
        request = Request{};
        request.line = object.line;
        for (const auto &[member, value] : object.members) {
            if (member != "pause")
                return concert_json::quote(member) + " does not go with \"pause\"";
            // The JSON number's text goes through readSecondsMs, so only the forms it reads, whole
            // seconds with up to three decimals, are accepted; a string "2" is refused because the
            // kind must be Number.
            const auto ms = value.kind == Kind::Number ? readSecondsMs(value.text) : std::nullopt;
            if (!ms)
                return "\"pause\" must be a number of seconds from 0 to 86400, as 2 or 0.5";
            request.pauseMs = *ms;
        }
        return {};
    }
    // The request word must be a JSON string: {"request":1} is refused as missing.
    if (!name || name->kind != Kind::String)
        return "\"request\" is missing (test, debit, credit, cancel, duplicate or cheque)";
    const auto kind = requestKind(name->text);
    if (!kind)
        return "\"request\" " + concert_json::quote(name->text) +
               " is not test, debit, credit, cancel, duplicate or cheque";
    request = Request{};
    request.kind = *kind;
    request.line = object.line;
    bool hasAmount = false;
    // Members can come in any order. Each one must fit the kind, and anything else ends in the
    // final else, so {"request":"test","till":3} is refused with "\"till\" does not go with
    // \"test\"".
    for (const auto &[member, value] : object.members) {
        if (member == "request")
            continue;
        if (member == "amount" && takesAmount(*kind)) {
            // A JSON number in any of its forms, or a string that may use a comma.
            const auto cents = value.kind == Kind::Number   ? readJsonAmountCents(value.text)
                               : value.kind == Kind::String ? readAmountCents(value.text)
                                                            : std::nullopt;
            // A number such as 1250e-2 gives 1250 cents through readJsonAmountCents; a string such
            // as "12,50" gives 1250 through readAmountCents.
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
            // The card must be a quoted character: {"card":1} is refused because a number is not a
            // String, while {"card":"1"} passes.
            const auto card = value.kind == Kind::String ? readCard(value.text) : std::nullopt;
            if (!card)
                return "\"card\" must be one card type character in quotes (0-9 A C F M O P X)";
            request.card = *card;
        } else if (member == "stop_after" && takesAmount(*kind)) {
            const auto ms = value.kind == Kind::Number ? readSecondsMs(value.text) : std::nullopt;
            if (!ms)
                return "\"stop_after\" must be a number of seconds from 0 to 86400, as 2 or 0.5";
            request.stopAfterMs = *ms;
        } else if (member == "device" && takesAmount(*kind)) {
            // An empty string is refused here. A non-empty device later becomes a target of its
            // own in parseArguments.
            if (value.kind != Kind::String || value.text.empty())
                return "\"device\" must be a device path or URL in quotes, as \"/dev/ttyUSB0\"";
            request.device = value.text;
        } else if (member == "expect" && takesAmount(*kind)) {
            std::vector<std::string> names;
            // A single string is taken as a list of one, so "refused" and ["refused"] read the
            // same.
            if (value.kind == Kind::String)
                names.push_back(value.text);
            else if (value.kind == Kind::List)
                names = value.items;
            else
                return "\"expect\" must be an outcome name or a list of them, as \"refused\" or "
                       "[\"refused\",\"no-answer\"]";
            if (auto why = readExpectation(names, request); !why.empty())
                return "\"expect\": " + why;
        } else if (member == "expect_late" && takesAmount(*kind)) {
            // Only the literals true and false are accepted; 1 or "true" is refused.
            if (value.kind != Kind::True && value.kind != Kind::False)
                return "\"expect_late\" must be true or false";
            request.expectLate = value.kind == Kind::True;
        } else {
            return concert_json::quote(member) + " does not go with " +
                   concert_json::quote(name->text);
        }
    }
    // Checked after the loop because "amount" may come after the other members; a test line needs
    // none.
    if (takesAmount(*kind) && !hasAmount)
        return "\"amount\" is missing";
    return {};
}

} // namespace

// Each name here is the word that requestKind reads back, so both directions stay in step.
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
    // The fallback for a value outside the six enumerators, where the switch matched none.
    return "test";
}

// Example: {port 3, device ""} is named "COM3", and {0, "/dev/ttyUSB1"} is named by its path.
std::string Target::name() const {
    return device.empty() ? "COM" + std::to_string(port) : device;
}

// Builds the settings of one terminal's run: the line points at that target alone, and only the
// requests with no device, or with this target's device, are kept. A COM target has an empty
// device, so it keeps only the requests without one; {0, "/dev/ttyUSB1"} also keeps the batch
// lines naming "/dev/ttyUSB1".
Settings Settings::forTarget(const Target &target) const {
    Settings one = *this;
    one.line.portNumber = target.port;
    one.line.device = target.device;
    one.targets = {target};
    one.requests.clear();
    for (const auto &request : requests)
        if (request.device.empty() || request.device == target.device)
            one.requests.push_back(request);
    return one;
}

// False when every request is a test or a pause, so such a run needs no line at all.
bool Settings::needsLine() const {
    for (const auto &request : requests)
        if (request.kind != RequestKind::Test && !request.isPause())
            return true;
    return false;
}

// The first point or comma splits euros from cents, and the fraction must have one or two digits.
// Examples: "12.5" gives 12 euros and "5", which is one digit and so 50 cents, for 1250; "12,05"
// gives 1205; "12." and "1.234" are refused.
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
        // One decimal is tenths: "5" means 50 cents, while "05" means 5.
        cents = fraction.size() == 1 ? *digits * 10 : *digits;
    }
    const long long total = *euros * 100 + cents;
    if (total > kMaxAmountCents)
        return std::nullopt;
    return total;
}

// Collects the integer and fraction digits into one string, counts the fraction digits and reads
// the exponent, then shifts by exponent minus fraction plus two to get cents. Example: "1250e-2"
// gives digits "1250", fraction 0, exponent -2 and shift 0, so 1250 cents. "12.5" gives "125" with
// shift 1, so "1250". "0.125" gives shift -1 on a trailing 5, which is refused as a fraction of a
// cent.
std::optional<long long> readJsonAmountCents(std::string_view text) {
    // -?digits[.digits][(e|E)[+-]digits], as the JSON reader let it through.
    std::size_t i = 0;
    // The minus sign is read only so that -0 in any form can pass as zero; a non-zero negative is
    // refused once the digits are known.
    if (i < text.size() && text[i] == '-')
        ++i;
    std::string digits;
    long long fraction = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        digits += text[i];
    if (digits.empty())
        return std::nullopt;
    if (i < text.size() && text[i] == '.') {
        const auto start = ++i;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
            digits += text[i];
        fraction = static_cast<long long>(i - start);
        if (fraction == 0)
            return std::nullopt;
    }
    long long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            negative = text[i++] == '-';
        const auto start = i;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
            if (exponent < 100'000)
                exponent = exponent * 10 + (text[i] - '0');
        if (i == start)
            return std::nullopt;
        if (negative)
            exponent = -exponent;
    }
    // Any character left over, such as a second point or a trailing letter, refuses the whole
    // text.
    if (i != text.size())
        return std::nullopt;
    // Leading zeros are dropped so the size check counts only significant digits: "007.50" is read
    // as "750".
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    if (digits.empty())
        return 0; // zero in any form, -0 included
    if (text[0] == '-')
        return std::nullopt;
    // The value is digits x 10^(exponent - fraction); in cents, two places more.
    long long shift = exponent - fraction + 2;
    // Trailing zeros may be dropped to cover a negative shift: "1.230" gives "1230" with shift -1,
    // which becomes "123", that is 1.23 euros. The loop stops at a non-zero digit before digits
    // can empty, because leading zeros were stripped.
    while (shift < 0) {
        if (digits.back() != '0')
            return std::nullopt; // a fraction of a cent
        digits.pop_back();
        ++shift;
    }
    // Eight digits hold at most 99999999 cents. Example: "1e6" is digit "1" with shift 8, nine
    // digits, so it is refused before the zeros are appended.
    if (static_cast<long long>(digits.size()) + shift > 8)
        return std::nullopt;
    digits.append(static_cast<std::size_t>(shift), '0');
    return readWhole(digits, 0, kMaxAmountCents);
}

// Till numbers run from 1 to 99; the narrowing to int is within range after readWhole's bounds.
std::optional<int> readTill(std::string_view text) {
    const auto till = readWhole(text, 1, 99);
    if (!till)
        return std::nullopt;
    return static_cast<int>(*till);
}

// Exactly one character, and one that isCardType allows: "10" and "" are refused.
std::optional<char> readCard(std::string_view text) {
    if (text.size() != 1 || !vantelo::isCardType(text[0]))
        return std::nullopt;
    return text[0];
}

// Same reading as readSecondsMs, but zero is refused, so "0" and "0.000" are not timeouts while
// --late-wait still accepts 0.
std::optional<long long> readTimeoutMs(std::string_view text) {
    const auto ms = readSecondsMs(text);
    if (!ms || *ms == 0)
        return std::nullopt;
    return ms;
}

std::string timeoutRefusal(std::string_view text) {
    return quoted(text) + " is not a number of seconds above 0, at most 86400, as 180 or 2.5";
}

std::string portRefusal(std::string_view text) {
    return quoted(text) + " is not a COM number from 1 to 99";
}

// The handler writes into the referenced string, so that string must outlive the option table. An
// empty value is refused with kFileNameMissing.
concert_options::Option fileOption(std::string_view name, std::string &file) {
    return {name, true,
            [&file](std::string_view text) {
                if (text.empty())
                    return concert_options::Verdict::refuse(kFileNameMissing);
                file = std::string(text);
                return concert_options::Verdict::go();
            },
            kFileNameMissing};
}

// Writes the parsed duration into the referenced timeout; the refusal text comes from
// timeoutRefusal, so it matches --timeout.
concert_options::Option timeoutOption(std::string_view name, std::chrono::milliseconds &timeout) {
    return {name, true, [&timeout](std::string_view text) {
                const auto ms = readTimeoutMs(text);
                if (!ms)
                    return concert_options::Verdict::refuse(timeoutRefusal(text));
                timeout = std::chrono::milliseconds(*ms);
                return concert_options::Verdict::go();
            }};
}

// Example: "2.5" gives 2 seconds, 2000 ms, plus "5" scaled twice by ten to 500, for 2500 ms.
// "0.05" gives 50 ms. "1.2345" is refused for its four decimals.
std::optional<long long> readSecondsMs(std::string_view text) {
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
    // The whole part alone allows 86400, so "86400.5" reaches 86400500 ms and is refused here.
    if (ms > 86'400'000)
        return std::nullopt;
    return ms;
}

// Looks up the row by name and accepts only outcomes a transaction call can end with: the codes
// from Accepted to Busy, which relies on the enum's order, plus InternalError, AcceptedOtherAmount
// and HeldBack.
std::optional<std::int32_t> readExpectedOutcome(std::string_view name) {
    for (const auto &row : vantelo::kOutcomes) {
        if (row.name != name)
            continue;
        // What a transaction call can end with: not the open's faults.
        using vantelo::OutcomeCode;
        const auto code = row.code;
        if ((code >= OutcomeCode::Accepted && code <= OutcomeCode::Busy) ||
            code == OutcomeCode::InternalError || code == OutcomeCode::AcceptedOtherAmount ||
            code == OutcomeCode::HeldBack)
            return static_cast<std::int32_t>(code);
        // A known name with any other code is refused just like an unknown name, which is how
        // expectedOutcomeNames leaves it out of its list.
        return std::nullopt;
    }
    return std::nullopt;
}

// Each object goes through batchRequest; only good ones are kept, each tagged with the file's
// name. The callback's message goes back to readObjects, and any error it reports becomes a Usage
// prefixed with the name, as "jobs.jsonl: ...".
std::variant<std::vector<Request>, Usage> readBatch(std::FILE *file, std::string_view name) {
    std::vector<Request> requests;
    const auto error = concert_json::readObjects(file, kMaxBatchRequests, [&](const auto &object) {
        Request request;
        auto why = batchRequest(object, request);
        if (why.empty()) {
            request.file = std::string(name);
            requests.push_back(request);
        }
        return why;
    });
    if (error)
        return Usage{std::string(name) + ": " + *error, {}};
    return requests;
}

namespace {

// The arguments after "ports" (argv[0] is "ports").
ParseResult parsePorts(int argc, char **argv) {
    using concert_options::Verdict;
    // argv[0] here is "ports" itself, so the options start at argv[1].
    ShowPorts ports;
    bool help = false;
    const concert_options::Option options[] = {
        {"--json", false,
         [&](std::string_view) {
             ports.json = true;
             return Verdict::go();
         }},
        {"--help", false, [&](std::string_view) { return help = true, Verdict::stop(); }},
        {"-h", false, [&](std::string_view) { return help = true, Verdict::stop(); }},
    };
    // The ports command takes no words: any word that is not an option is refused.
    const auto words = [](std::string_view word,
                          concert_options::Cursor &) -> std::optional<std::string> {
        return "ports: " + quoted(word) + " is not --json";
    };
    const auto read = concert_options::read(argc, argv, options, {"ports: "}, words);
    // Help wins over any refusal read before or after it.
    if (help)
        return ShowHelp{};
    if (read)
        return Usage{std::get<std::string>(*read), {}};
    return ports;
}

} // namespace

// "ports" is a command only as the first argument; anywhere else it is read as a request word and
// refused as unknown.
ParseResult parseArguments(int argc, char **argv) {
    // concert ports [--json]: a command of its own, without requests.
    if (argc >= 2 && std::string_view(argv[1]) == "ports")
        return parsePorts(argc - 1, argv + 1);
    Settings settings;
    bool portGiven = false;
    // Kept in the order given so the targets keep that order; batch-line devices are appended
    // later, without repeats.
    std::vector<std::string> devices;         // --device, in order
    std::optional<std::pair<int, int>> ports; // --ports FIRST-LAST
    std::vector<std::string_view> given;      // the options that take one value, once read
    bool stdinUsed = false;
    bool help = false;
    bool version = false;
    // Only reported when no request at all was gathered; a batch that held none next to other
    // requests is accepted.
    std::string emptyBatch;   // the last batch file that held no request
    std::string batchRefusal; // the first bad batch line's message
    // The request that --till, --card and --expect belong to, if it takes them.
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    // An index, not a pointer, because pushing more requests may reallocate the vector while an
    // index stays valid. It is kNone after a test or a batch, so "test --till 3" and "batch f
    // --card 1" are refused.
    std::size_t current = kNone;

    using concert_options::Verdict;
    // Makes the handler of an option without a value that only sets the referenced bool.
    auto flag = [](bool &out) {
        return [&out](std::string_view) {
            out = true;
            return Verdict::go();
        };
    };
    // --till, --card and --expect: the request before them must take them.
    auto ofRequest = [&](const char *name, auto read) {
        // The handler reads the current request at the moment the option is met, so an option
        // always goes to the latest request that takes it.
        return [&settings, &current, name, read](std::string_view text) {
            if (current == kNone)
                return Verdict::refuse(std::string("goes after a request that takes it, as debit "
                                                   "12.50 ") +
                                       name + " 3");
            return read(settings.requests[current], text);
        };
    };
    // An option meant once: a second one is refused rather than taken over the first.
    auto once = [&given](std::string_view name, auto read) {
        // The name is recorded on first use, and any second use is refused even with the same
        // value.
        return [&given, name, read](std::string_view text) {
            if (std::find(given.begin(), given.end(), name) != given.end())
                return Verdict::refuse("given twice: give it once");
            given.push_back(name);
            return read(text);
        };
    };
    // Wraps a ready-made row's handler in once, keeping its name and the rest of the row.
    auto onceOption = [&once](concert_options::Option row) {
        row.apply = once(row.name, std::move(row.apply));
        return row;
    };
    // The cap counts command-line and batch requests together against kMaxBatchRequests.
    auto requests = [&](std::size_t more) -> std::optional<std::string> {
        if (settings.requests.size() + more > kMaxBatchRequests)
            return "more than " + std::to_string(kMaxBatchRequests) + " requests";
        return std::nullopt;
    };

    std::vector<concert_options::Option> options = {
        {"--help", false, [&](std::string_view) { return help = true, Verdict::stop(); }},
        {"-h", false, [&](std::string_view) { return help = true, Verdict::stop(); }},
        {"--version", false, [&](std::string_view) { return version = true, Verdict::stop(); }},
        {"--till", true,
         ofRequest("--till",
                   [](Request &request, std::string_view text) {
                       const auto till = readTill(text);
                       if (!till)
                           return Verdict::refuse(quoted(text) +
                                                  " is not a till number from 1 to 99");
                       request.till = *till;
                       return Verdict::go();
                   })},
        {"--card", true,
         ofRequest("--card",
                   [](Request &request, std::string_view text) {
                       // Checked before the card text is read, so a cheque gets this refusal
                       // whatever the value.
                       if (request.kind == RequestKind::Cheque)
                           return Verdict::refuse("does not go with cheque (a cheque sends C)");
                       const auto card = readCard(text);
                       if (!card)
                           return Verdict::refuse(
                               quoted(text) +
                               " is not a card type (one of 0-9 A C F M O P X; 1 is a bank card)");
                       request.card = *card;
                       return Verdict::go();
                   })},
        {"--expect", true,
         ofRequest("--expect",
                   [](Request &request, std::string_view text) {
                       // One name, or several with commas.
                       std::vector<std::string> names;
                       // Example: "refused,no-answer" gives two names. "refused," gives "refused"
                       // and an empty name, which readExpectation refuses, as it does an empty
                       // value.
                       for (;;) {
                           const auto comma = text.find(',');
                           names.emplace_back(text.substr(0, comma));
                           if (comma == std::string_view::npos)
                               break;
                           text.remove_prefix(comma + 1);
                       }
                       if (auto why = readExpectation(names, request); !why.empty())
                           return Verdict::refuse(why);
                       return Verdict::go();
                   })},
        {"--port", true,
         once("--port", [&](std::string_view text) {
             const auto port = readWhole(text, 1, 99);
             if (!port)
                 return Verdict::refuse(portRefusal(text));
             settings.line.portNumber = static_cast<int>(*port);
             portGiven = true;
             return Verdict::go();
         })},
        {"--device", true,
         [&](std::string_view text) {
             // Repeated: one terminal more, each run in parallel.
             if (text.empty())
                 return Verdict::refuse("a path is missing");
             // The same path twice is refused, so each terminal runs once.
             if (std::find(devices.begin(), devices.end(), text) != devices.end())
                 return Verdict::refuse(quoted(text) + " given twice: a terminal is named once");
             devices.emplace_back(text);
             return Verdict::go();
         },
         "a path is missing"},
        {"--ports", true,
         once("--ports", [&](std::string_view text) {
             // FIRST-LAST, or one number.
             const auto dash = text.find('-');
             // "3" gives 3 to 3, a single port; "1-8" gives eight ports; "8-1" is refused since
             // last is below first.
             const auto first = readWhole(text.substr(0, dash), 1, 99);
             const auto last =
                 dash == std::string_view::npos ? first : readWhole(text.substr(dash + 1), 1, 99);
             if (!first || !last || *last < *first)
                 return Verdict::refuse(quoted(text) +
                                        " is not a range of COM numbers from 1 to 99, as 1-8");
             ports = {static_cast<int>(*first), static_cast<int>(*last)};
             return Verdict::go();
         })},
        {"--json", false, flag(settings.json)},
        {"--stop-on-failure", false, flag(settings.stopOnFailure)},
        onceOption(fileOption("--junit", settings.junit)),
        onceOption(fileOption("--trace", settings.trace)),
        fileOption("--capture", settings.capture),
        {"--late-wait", true,
         once("--late-wait", [&](std::string_view text) {
             // Zero is allowed here, meaning the link closes at once, unlike --timeout.
             const auto ms = readSecondsMs(text);
             if (!ms)
                 return Verdict::refuse(quoted(text) +
                                        " is not a number of seconds from 0 to 86400, as 2 or 0.5");
             settings.lateWaitMs = *ms;
             return Verdict::go();
         })},
        {"--timeout", true,
         once("--timeout", [&](std::string_view text) {
             const auto ms = readTimeoutMs(text);
             if (!ms)
                 return Verdict::refuse(timeoutRefusal(text));
             settings.timeoutMs = *ms;
             return Verdict::go();
         })},
    };

    // The line's rows, each meant once as the options above.
    for (auto &row : concert_options::lineOptions(settings.line))
        options.push_back(onceOption(std::move(row)));

    // The request grammar: a request word, its amount, then its own options.
    auto words = [&](std::string_view arg,
                     concert_options::Cursor &cursor) -> std::optional<std::string> {
        const std::string name(arg);
        if (arg == "batch") {
            const auto path = cursor.next();
            if (!path || path->empty())
                return "batch: a file name (or - for standard input) is missing";
            // The owning pointer closes an opened file when the lambda returns on any path.
            // Standard input is not owned and stays open.
            std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(nullptr, &std::fclose);
            std::FILE *in = stdin;
            if (*path == "-") {
                // Standard input can only be read once, so a second "batch -" is refused.
                if (stdinUsed)
                    return "batch -: standard input can be read only once";
                stdinUsed = true;
            } else {
                file.reset(std::fopen(std::string(*path).c_str(), "r"));
                if (!file)
                    return "batch: " + std::string(*path) + ": " + std::strerror(errno);
                in = file.get();
            }
            auto batch = readBatch(in, *path == "-" ? "standard input" : *path);
            if (const auto *usage = std::get_if<Usage>(&batch)) {
                // The rest is read on, so that a --junit after the batch still
                // gets the report of the refusal; the first refusal is said.
                if (batchRefusal.empty())
                    batchRefusal = usage->message;
                // After a refused batch nothing is current, so a following --till is refused
                // rather than attached to an earlier request.
                current = kNone;
                return std::nullopt;
            }
            const auto &read = std::get<std::vector<Request>>(batch);
            // Only the last empty batch is remembered, for the message given when no request was
            // gathered at all.
            if (read.empty())
                emptyBatch = *path == "-" ? "standard input" : std::string(*path);
            // The cap is checked before the insert, so a batch is added whole or not at all.
            if (auto tooMany = requests(read.size()))
                return tooMany;
            settings.requests.insert(settings.requests.end(), read.begin(), read.end());
            current = kNone;
            return std::nullopt;
        }
        const auto kind = requestKind(arg);
        if (!kind)
            return "unknown request " + quoted(arg) +
                   " (test, debit, credit, cancel, duplicate, cheque or batch)";
        Request request;
        request.kind = *kind;
        // A command-line request takes the cursor's index where a batch request takes its JSON
        // line number.
        request.line = static_cast<std::size_t>(cursor.index());
        if (takesAmount(*kind)) {
            const auto text = cursor.next();
            // Example: "debit" as the last word gives "debit: the amount is missing".
            if (!text)
                return name + ": the amount is missing";
            const auto cents = readAmountCents(*text);
            if (!cents)
                return name + ": " + quoted(*text) + " is not " + amountRule;
            request.amountCents = *cents;
        }
        if (auto tooMany = requests(1))
            return tooMany;
        settings.requests.push_back(request);
        // Only a request that takes an amount becomes current; a test clears it.
        current = takesAmount(*kind) ? settings.requests.size() - 1 : kNone;
        return std::nullopt;
    };

    const auto read = concert_options::read(argc, argv, options, {""}, words);
    // Help comes first, then version, then the first batch refusal, then the reader's refusal.
    // Each Usage carries settings.junit, which may have been read after the batch because reading
    // went on past the refusal.
    if (help)
        return ShowHelp{};
    if (version)
        return ShowVersion{};
    if (!batchRefusal.empty())
        return Usage{batchRefusal, settings.junit};
    if (read)
        return Usage{std::get<std::string>(*read), settings.junit};
    // The terminals: --device, --ports, then the batch lines' own, in order.
    const bool deviceGiven = !devices.empty();
    for (const auto &device : devices)
        settings.targets.push_back({0, device});
    if (ports)
        for (int n = ports->first; n <= ports->second; ++n)
            settings.targets.push_back({n, {}});
    // Batch lines naming a device not given with --device add one target each, after the --device
    // and --ports ones.
    for (const auto &request : settings.requests)
        if (!request.device.empty() &&
            std::find(devices.begin(), devices.end(), request.device) == devices.end()) {
            devices.push_back(request.device);
            settings.targets.push_back({0, request.device});
        }
    // --port names one line, so it cannot go with any other target. Example: "--port 2 --ports
    // 1-4" is refused, naming --ports.
    if (portGiven && !settings.targets.empty()) {
        const std::string other = deviceGiven ? "--device"
                                  : ports     ? "--ports"
                                              : "a batch line's \"device\"";
        return Usage{"--port and " + other + " name the line twice: give one of them (--device, "
                     "--ports or a batch line's \"device\" for several terminals)",
                     settings.junit};
    }
    // With no target named, the run uses the line's port: the default or the one --port set.
    if (settings.targets.empty())
        settings.targets.push_back({settings.line.portNumber, {}});
    // With one target the line itself points at it; with several, the line is left for forTarget
    // to set per terminal.
    if (settings.targets.size() == 1) {
        settings.line.portNumber = settings.targets[0].port;
        settings.line.device = settings.targets[0].device;
    }
    // The message naming the empty batch is chosen over the generic one when no request was
    // gathered.
    if (settings.requests.empty() && !emptyBatch.empty())
        return Usage{"batch: " + emptyBatch + " holds no request", settings.junit};
    if (settings.requests.empty())
        return Usage{"no request given (test, debit, credit, cancel, duplicate, cheque or batch)", settings.junit};
    return settings;
}

const char *helpText() {
    // The help text returned for --help and -h on the main command.
    return R"(Usage: concert [LINE OPTIONS] [--json] [--junit FILE] [--trace FILE]
               [--capture FILE] [--timeout SECONDS] [--late-wait SECONDS] [--stop-on-failure]
               REQUEST ...
       concert ports [--json]
       concert spy --cash-register DEV --terminal DEV [LINE OPTIONS] ...
       concert replay FILE --device DEV [LINE OPTIONS] [--json] [--junit FILE]

Sends requests to a card payment terminal through libVantelo.so, one after
the other on one link, and prints one line per request.

Requests:
  test                       the library's self-test (needs no line)
  debit AMOUNT [--till N] [--card C] [--expect OUTCOMES]
  credit AMOUNT [--till N] [--card C] [--expect OUTCOMES]
  cancel AMOUNT [--till N] [--card C] [--expect OUTCOMES]
  duplicate AMOUNT [--till N] [--card C] [--expect OUTCOMES]
  cheque AMOUNT [--till N] [--expect OUTCOMES]
  batch FILE|-               the requests of FILE (- for standard input), one
                             JSON object a line:
                             {"request":"debit","amount":12.5,"till":3,"card":"1"}
                             {"request":"credit","amount":5,"expect":"refused"}
                             {"request":"debit","amount":1,
                              "expect":["no-answer","not-delivered"]}
                             {"request":"debit","amount":1e2,"stop_after":2,
                              "expect":"stopped"}  (stopped as Annuler does)
                             {"pause":5}  (waits 5 s before the next line)
                             {"request":"debit","amount":3,"device":"/dev/ttyUSB1"}
                             (that terminal only; a line without runs on all)
                             {"request":"debit","amount":2,"expect":"stopped",
                              "expect_late":true}  (its late acceptance
                             is planned for)
                             The whole file is read and checked before anything
                             is sent; "amount" is a JSON number in any form
                             (12.5, 1250e-2) or a string.
  AMOUNT is in euros, 0 to 999999.99, at most two decimals, with a point or a
  comma (12.50, 12,5). --till N: 1 to 99 (1). --card C: the card type sent,
  one of 0-9 A C F M O P X (1, a bank card). --expect: the outcomes that meet
  the request's expectation, with commas (refused,no-answer); accepted when
  not given. A test expects the library's 16.

Other commands:
  concert ports [--json]     the COM numbers the environment and the ports
                             files name (for each the first one decides), and
                             the serial devices present; opens none of them
  concert spy ...            sits between a cash register and a terminal,
                             forwards the bytes both ways and prints each event
                             (see concert spy --help)
  concert replay FILE ...    plays the cash register of a capture (--capture)
                             against a terminal and reports where the terminal
                             differs (see concert replay --help)

The line:
  --port N          COM number 1 to 99 (1): the device VANTELO_COM<N> names,
                    else the COM<N> line of ~/.config/vantelo/ports.conf, then
                    of /etc/vantelo/ports.conf, else /dev/ttyS<N-1>
  --device PATH     this device instead of a COM number; or a terminal behind
                    a serial device server: socket://HOST:PORT (raw TCP) or
                    rfc2217://HOST:PORT (Telnet, the server's line set by RFC 2217).
                    Given again: one more terminal, all run at once
  --ports FIRST-LAST
                    the COM ports FIRST to LAST (--ports 1-8), all run at once
                    with the --device ones; each output line then names its
                    terminal, the JUnit report has a suite for each, and the
                    exit status is the worst of them
  --speed BAUDS     9600; one of 110 300 600 1200 2400 4800 9600 14400 19200
                    38400 56000 57600 115200 128000 256000
  --data-bits N     5 to 8 (8)
  --parity P        even, odd, none, mark or space (even)
  --stop-bits S     1, 1.5 or 2 (1)

Output and run:
  --json            one JSON object a line instead of a line for people; a
                    line that cannot be opened gives {"request":"open",
                    "device":...,"result":7,"outcome":...,"text":...}
  --junit FILE      write a JUnit XML report of the run to FILE (one test
                    case per request), whole or not at all, also when a
                    signal stops the run
  --trace FILE      append the library's trace of the line to FILE
  --capture FILE    append every byte of the line, both ways, and the
                    library's notes to FILE, a pcapng capture (Wireshark,
                    tshark); the card field of a long answer is masked
  --timeout SECONDS how long a request waits for the answer (the library's
                    180 s, or VANTELO_ANSWER_TIMEOUT)
  --late-wait SECONDS
                    when the last request was stopped or got no answer, how
                    long the link stays open for the terminal's late answer
                    (5; 0 closes at once; a second Ctrl+C ends the wait)
  --stop-on-failure stop at the first request that misses its expectation,
                    or once the terminal moved money that was not asked for
  --help, --version

An answer the terminal sent after its request had ended (a late answer) is
printed on its own line, before the next request and at the end:
"late answer: accepted, 12.50 EUR, ..." or {"event":"late-answer",...}.

The text form ends with a summary line: requests, met, not met, not run,
late answers, money not asked for, time. An option that takes one value is
refused when given twice.

Ctrl+C, SIGTERM or SIGHUP asks the terminal to stop the request under way:
it ends as "stopped" and no further request starts. While the requests are
read (batch -), it ends concert with 7 and nothing sent.

Exit status:
  0   every request met its expectation
  2-7 the result of the first request that did not (7 also when a signal
      stopped the run before its last request)
  9   the first request that did not was accepted though a failure was
      expected
  8   the terminal moved money the run did not ask for: a late acceptance,
      or an acceptance for another amount or currency (before 1 to 7 and 9)
  1   the line cannot be opened, or the self-test did not answer 16
  64  a bad argument or batch line (nothing is sent; the --junit file then
      holds the refusal)
  74  standard output or the --junit file cannot be written, or the --junit
      path is not a missing file or a regular file of the user (before all
      the others; checked before anything is sent; no request is sent after
      a failure)

Examples:
  concert --port 1 debit 12.50
  concert --device /dev/ttyUSB0 --json credit 5,00 --till 3 --card M
  concert --timeout 30 --junit report.xml batch certification.jsonl
  concert --ports 1-4 --junit lab.xml batch certification.jsonl
)";
}

// Returns nothing when checkLineSettings finds the line settings good, otherwise the text
// lineSettingsText gives for that fault.
std::optional<std::string> lineSettingsRefusal(const vantelo::LineSettings &line) {
    const auto fault = vantelo::checkLineSettings(line);
    if (fault == vantelo::InitResult::Ok)
        return std::nullopt;
    return vantelo::lineSettingsText(fault, line);
}

} // namespace concert_cli
