/*
 * Turns the command line into an Options value, or into a request for help or the version, or into
 * a refusal with its reason. parseOptions builds a table of option rows, each a name, whether it
 * takes a value and a small handler that checks the value and writes it into one Options field,
 * then hands the table to concert_options::read. The N:VALUE faults go through setCountedFault,
 * which the script reader also calls, so a script line and the command line accept the same texts.
 * Checks that span several options run after reading.
 */
#include "options.h"

#include "json_line.h"
#include "line_options.h"
#include "option_reader.h"
#include "serial_port.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <vector>

namespace simulator {

namespace {

// Accepts only text that is wholly a base-10 integer: from_chars takes no leading spaces or '+',
// so "+5", " 5" and "5x" give nullopt, as do empty text and a value beyond long long; "-5" gives
// -5 and is left to the caller's range check.
std::optional<long long> readInteger(std::string_view text) {
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Printable ASCII, space to tilde; where char is signed, bytes from 0x80 up are negative and so
// fail too.
bool isPrintable(char c) {
    return c >= 0x20 && c <= 0x7E;
}

// 'text', for messages: a value given on the command line or in a script
// never reaches the terminal raw.
using concert_options::quoted;

// The "N:VALUE" faults, by their option names without dashes.
constexpr std::string_view kCountedFaults[] = {"late-answers", "other-amount", "other-currency",
                                               "drip-answers", "drip-before-enq"};

} // namespace

// Used by the script reader to tell an N:VALUE name from the others once its underscores are
// dashes.
bool isCountedFault(std::string_view name) {
    return std::find(std::begin(kCountedFaults), std::end(kCountedFaults), name) !=
           std::end(kCountedFaults);
}

// Splits text at its first colon into a count N and a value, then checks the value by fault: three
// digits for other-currency, cents for other-amount, milliseconds for the three others. Options
// changes only when the whole text is right, and then both the count and its value are set.
// Example: "1:500" for late-answers gives lateAnswers 1 and lateByMs 500; "500" alone has no colon
// and is refused.
std::optional<std::string> setCountedFault(Options &options, std::string_view name,
                                           std::string_view text) {
    const auto colon = text.find(':');
    const auto count =
        colon == std::string_view::npos ? std::nullopt : readInteger(text.substr(0, colon));
    // Capping the count at 1000000 keeps the static_cast to int below exact.
    if (!count || *count < 0 || *count > 1'000'000)
        return quoted(text) + " does not start with a count from 0 to 1000000 and ':'";
    const std::string_view value = text.substr(colon + 1);
    const int n = static_cast<int>(*count);
    // The currency is kept as text, so a code with leading zeros such as "036" keeps them; it is
    // checked before the value would be read as a number.
    if (name == "other-currency") {
        if (value.size() != 3 ||
            !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return quoted(text) + ": the currency is not three digits, as 840";
        options.otherCurrencies = n;
        options.otherCurrency = std::string(value);
        return std::nullopt;
    }
    const auto number = readInteger(value);
    if (name == "other-amount") {
        if (!number || *number < 0 || *number > 99'999'999)
            return quoted(text) + ": the amount is not a number of cents from 0 to 99999999";
        options.otherAmounts = n;
        options.otherAmountCents = *number;
        return std::nullopt;
    }
    // Reached for late-answers, drip-answers and drip-before-enq; the cap of one hour keeps the
    // milliseconds within int.
    if (!number || *number < 0 || *number > 3'600'000)
        return quoted(text) + ": the milliseconds are not a whole number from 0 to 3600000";
    const int ms = static_cast<int>(*number);
    if (name == "late-answers") {
        options.lateAnswers = n;
        options.lateByMs = ms;
    } else if (name == "drip-answers") {
        options.dripAnswers = n;
        options.dripAnswerMs = ms;
    } else {
        options.dripBeforeEnq = n;
        options.dripBeforeEnqMs = ms;
    }
    return std::nullopt;
}

// A raw string literal has static storage, so the pointer stays valid for the whole run; main
// writes it out unchanged with fputs.
const char *helpText() {
    return R"(Usage: terminal-simulator [options]

Plays a card payment terminal on a serial line: acknowledges each request,
then answers it. Runs until SIGTERM or SIGINT.

Standard output carries one JSON object per line:
  {"event":"ready","device":"/dev/pts/3"}       the line is open
  {"event":"request","till":1,"amount_cents":1250,"payment_mode":"1","type":"0"}
  {"event":"hangup"}                            the line was closed (a new
                                                "ready" line follows)
Messages for people go to standard error.

The line (a new pseudo-terminal by default):
  --link PATH          make a symbolic link PATH to the pseudo-terminal,
                       removed at exit, in a folder of your own (in /tmp
                       another user could take the name first). Example:
                       --link "$XDG_RUNTIME_DIR/com1"
  --device PATH        use this serial device instead of a pseudo-terminal.
                       Example: --device /dev/ttyUSB0
  --speed N            speed in bauds, any positive value (default 9600); for a
                       pseudo-terminal it only sets the pace of --pace.
                       Example: --speed 19200
  --data-bits N        5 to 8 (default 8). Example: --data-bits 7
  --parity P           even, odd, none, mark or space (default even).
                       Example: --parity none
  --stop-bits S        1, 1.5 or 2 (default 1). Example: --stop-bits 2
  --pace               give every byte its line time at the speed, in both
                       directions (a debit at 9600 bauds takes 74.5 ms).
                       Example: --pace --speed 9600
  --capture FILE       append every byte of the line, both ways, to FILE, a
                       pcapng capture for Wireshark or tshark (the card field
                       of a long answer masked; a file that cannot be written
                       refuses the start, status 2). Example: --capture sim.pcapng

The answer:
  --status C           status character of the answer (default 0: accepted;
                       7: not completed). Example: --status 7
  --card-type C        payment mode of the answer (default: the request's).
                       Example: --card-type M
  --think MS           milliseconds between the request and the answer
                       (default 0). Example: --think 500
  --long-answer        send the 80-character answer, with a made-up card
                       number in its 55-character field
  --other-till         answer for another till number than the request's

Faults (a count N applies to the first N occurrences over the simulator's
life; later requests on the same line are served normally):
  --ignore-enq N       ignore the first N ENQ received. Example: --ignore-enq 2
  --silent             never send anything
  --no-answer          acknowledge requests but never answer them
  --nak-requests N     refuse (NAK) the first N good request frames.
                       Example: --nak-requests 3
  --corrupt-answers N  send the first N answer frames with a wrong check byte.
                       Example: --corrupt-answers 1
  --unreadable-answers N
                       send the first N answer frames with a till field that
                       is not digits (two spaces) and a good check byte, as
                       two bit errors in one position would.
                       Example: --unreadable-answers 1
  --no-eot             do not send EOT after an acknowledged answer
  --hangup-mid-request once a whole request frame has arrived, close the line
                       instead of acknowledging it (the cash register is then
                       waiting for the ACK); a new line is opened at once (a
                       new pseudo-terminal, the --link moved to it). Applies to
                       every request
  --noise WHERE:BYTES  send BYTES bytes of control-byte noise (control codes
                       other than ENQ, ACK, NAK and EOT, STX and ETX among them)
                       at WHERE, for every request: before-ack (before the ACK
                       of the request frame), before-answer (before the ENQ of
                       the answer, after --think), before-eot (after the cash
                       register's ACK of the answer). Repeat for several places.
                       Example: --noise before-answer:4194304
  --keep-stale-enq     when the cash register never acknowledges the answer's
                       ENQ, leave those ENQs in its input (otherwise they are
                       taken back, which a real line cannot do)

Faults of the answer with a count and a value (N:VALUE: the first N answers):
  --late-answers N:MS  answer MS milliseconds after the request (instead of
                       --think), after the cash register has given up, and
                       insist: a new request's ENQ meanwhile does not drop the
                       answer; the terminal sends its own ENQ, and its answer
                       goes first. Example: --late-answers 1:500
  --other-amount N:CENTS
                       answer for CENTS cents instead of the request's amount.
                       Example: --other-amount 1:100
  --other-currency N:CODE
                       answer in the currency CODE (three digits) instead of
                       978. Example: --other-currency 1:840
  --drip-answers N:MS  send the answer frames one byte every MS milliseconds.
                       Example: --drip-answers 1:990
  --drip-before-enq N:MS
                       before the answer's ENQ, send a frame begun and never
                       ended (STX and 80 printable characters) one byte every MS
                       milliseconds. Example: --drip-before-enq 1:990

Replaying a capture (the pcapng of concert --capture, concert spy --capture,
VANTELO_CAPTURE or --capture):
  --replay FILE        play the capture's terminal instead: each byte the cash
                       register sends is compared with the capture's, and the
                       terminal's bytes go out after the cash register's bytes
                       they followed, at their captured distance in time. One
                       line {"event":"replay-difference","difference":D,
                       "offset":N,"expected":...,"got":...} for each byte of
                       the cash register that differs from the capture (D:
                       "differs"; "missing", none came within 10 s of its
                       captured time, and the replay stops; "unexpected", a
                       byte past the capture's end), then, once played,
                       {"event":"replay-end","cash_register_bytes":N,
                       "differences":N,"unplayed_chunks":N}.
                       Example: --replay field.pcapng
  --replay-speed X     scale the captured times by X (default 1; 0 sends the
                       terminal's bytes at once). Example: --replay-speed 0

A script for a whole run:
  --script FILE        one JSON object a line, one line a request received,
                       each choosing that request's answer and faults with the
                       names above ("status", "card_type", "think",
                       "long_answer", "other_till", "ignore_enq", "silent",
                       "no_answer", "nak_requests", "corrupt_answers",
                       "unreadable_answers",
                       "no_eot", "hangup_mid_request", "late_answers",
                       "other_amount", "other_currency", "drip_answers",
                       "drip_before_enq"): characters in quotes, counts and
                       milliseconds as numbers, flags true or false, the
                       N:VALUE faults as their text in quotes ("1:500").
                       What a line leaves out is the default (accepted, no
                       fault), and its counts hold for that request only (a
                       request ends after three ignored ENQs). After the last
                       line the options above apply. A UTF-8 byte-order mark
                       at the start of the file is skipped. A bad line is
                       refused at start with its number (its names shown
                       with control characters escaped). Example file:
                         {"status":"7"}
                         {"card_type":"M","think":2000}
                         {"nak_requests":1}
                         {"other_amount":"1:100","late_answers":"1:500"}

  --help               show this text
  --version            show the version

Exit status: 0 after SIGTERM or SIGINT, 2 on bad arguments or a bad script,
1 when the line cannot be opened or fails.
)";
}

// Every handler holds references to options, help and version, which are locals of this call, so
// the table is only used within it.
ParseResult parseOptions(int argc, char **argv) {
    Options options;
    bool help = false;
    bool version = false;
    using concert_options::Verdict;

    // count, character, flag and path each make a handler bound to one field. For count with min 0
    // and max 3600000, "500" stores 500, while "-1" and "3600001" are refused with the range in
    // the message.
    auto count = [](int &out, long long min, long long max) {
        return [&out, min, max](std::string_view text) {
            const auto n = readInteger(text);
            if (!n || *n < min || *n > max)
                return Verdict::refuse(quoted(text) + " is not a whole number from " +
                                       std::to_string(min) + " to " + std::to_string(max));
            out = static_cast<int>(*n);
            return Verdict::go();
        };
    };
    // Takes auto& so it also fills std::optional<char>, as for --card-type, where assigning a char
    // makes the optional hold it.
    auto character = [](auto &out) {
        return [&out](std::string_view text) {
            if (text.size() != 1 || !isPrintable(text[0]))
                return Verdict::refuse(quoted(text) + " is not one printable character");
            out = text[0];
            return Verdict::go();
        };
    };
    // Flags take no value; the handler only sets its field, so a flag given twice is the same as
    // once.
    auto flag = [](bool &out) {
        return [&out](std::string_view) {
            out = true;
            return Verdict::go();
        };
    };
    // An empty value is refused with the same words as kPathMissing.
    auto path = [](std::string &out) {
        return [&out](std::string_view text) {
            if (text.empty())
                return Verdict::refuse("a path is missing");
            out = std::string(text);
            return Verdict::go();
        };
    };
    constexpr const char *kPathMissing = "a path is missing";
    // name is a view into kCountedFaults, which has static storage, so the handler may keep it
    // after this call.
    auto counted = [&options](std::string_view name) {
        return [&options, name](std::string_view text) {
            if (const auto why = setCountedFault(options, name, text))
                return Verdict::refuse(*why);
            return Verdict::go();
        };
    };

    // Rows are a name, whether a value follows, the handler and, for paths, the kPathMissing text.
    // --help and -h both set help, and these two rows and --version return stop instead of go.
    std::vector<concert_options::Option> table = {
        {"--help", false, [&](std::string_view) { return help = true, Verdict::stop(); }},
        {"-h", false, [&](std::string_view) { return help = true, Verdict::stop(); }},
        {"--version", false, [&](std::string_view) { return version = true, Verdict::stop(); }},
        {"--link", true, path(options.link), kPathMissing},
        {"--device", true, path(options.device), kPathMissing},
        {"--script", true, path(options.script), kPathMissing},
        {"--capture", true, path(options.capture), kPathMissing},
        {"--replay", true, path(options.replay), kPathMissing},
        {"--replay-speed", true,
         [&options](std::string_view text) {
             // Copied into a std::string because strtod needs a null-terminated string. The empty
             // test matters: on "" strtod stops at the start, which is also the end, so the end
             // check alone would pass it. !(speed >= 0) rejects NaN as well as negatives, since
             // any comparison with NaN is false, and "inf" fails the 1000 cap. Example: "0.5"
             // gives 0.5.
             const std::string value(text);
             char *end = nullptr;
             const double speed = std::strtod(value.c_str(), &end);
             if (value.empty() || end != value.c_str() + value.size() || !(speed >= 0) ||
                 speed > 1000)
                 return Verdict::refuse(quoted(text) + " is not a factor from 0 to 1000, as 0.5");
             options.replaySpeed = speed;
             return Verdict::go();
         }},
        {"--status", true, character(options.status)},
        {"--card-type", true, character(options.cardType)},
        {"--think", true, count(options.thinkMs, 0, 3'600'000)},
        {"--ignore-enq", true, count(options.ignoreEnq, 0, 1'000'000)},
        {"--nak-requests", true, count(options.nakRequests, 0, 1'000'000)},
        {"--corrupt-answers", true, count(options.corruptAnswers, 0, 1'000'000)},
        {"--unreadable-answers", true, count(options.unreadableAnswers, 0, 1'000'000)},
        {"--silent", false, flag(options.silent)},
        {"--no-answer", false, flag(options.noAnswer)},
        {"--no-eot", false, flag(options.noEot)},
        {"--long-answer", false, flag(options.longAnswer)},
        {"--other-till", false, flag(options.otherTill)},
        {"--hangup-mid-request", false, flag(options.hangupMidRequest)},
        {"--pace", false, flag(options.pace)},
        {"--keep-stale-enq", false, flag(options.keepStaleEnq)},
        {"--noise", true,
         [&](std::string_view text) {
             // Splits at the first colon; with no colon, substr(0, npos) makes where the whole
             // text, which matches no place and is refused. Example: "before-answer:4194304" sets
             // noiseBeforeAnswer to 4194304. The place is checked before the count, so a text
             // wrong in both reports the place.
             const auto colon = text.find(':');
             const auto where = text.substr(0, colon);
             // -1 when absent or not a number (an optional here makes GCC 12 warn wrongly).
             const long long bytes = colon == std::string_view::npos
                                         ? -1
                                         : readInteger(text.substr(colon + 1)).value_or(-1);
             long long *target = where == "before-ack"      ? &options.noiseBeforeAck
                                 : where == "before-answer" ? &options.noiseBeforeAnswer
                                 : where == "before-eot"    ? &options.noiseBeforeEot
                                                            : nullptr;
             if (!target)
                 return Verdict::refuse(
                     quoted(text) +
                     " does not start with before-ack:, before-answer: or before-eot:");
             // The count must be 1 to 2^32 (4294967296); a missing or non-numeric count arrives as
             // -1 and fails the lower bound.
             if (bytes < 1 || bytes > (1LL << 32))
                 return Verdict::refuse(quoted(text) +
                                        ": the byte count is not a whole number from 1 to " +
                                        std::to_string(1LL << 32));
             *target = bytes;
             return Verdict::go();
         }},
    };
    // The rows for the line's framing come from lineOptions and write into options.line.
    for (auto &row : concert_options::lineOptions(options.line))
        table.push_back(std::move(row));
    // The counted faults, N:VALUE, one row each.
    std::vector<std::string> countedNames;
    // Reserving the full size up front keeps each name string at one address while the vector
    // fills, which matters if a row keeps a view of countedNames.back(); countedNames outlives the
    // read below.
    countedNames.reserve(std::size(kCountedFaults));
    for (const auto name : kCountedFaults) {
        countedNames.push_back("--" + std::string(name));
        // Each row's name is "--" followed by the fault's name, as in --late-answers.
        table.push_back({countedNames.back(), true, counted(name)});
    }
    const auto read = concert_options::read(argc, argv, table, {"option "});
    // Help and version are tested before the read's result, so they win over a refusal it may
    // return.
    if (help)
        return ShowHelp{};
    if (version)
        return ShowVersion{};
    if (read)
        return BadArguments{std::get<std::string>(*read)};
    // These checks span several options, so they run only after every option has been read.
    if (!options.link.empty() && !options.device.empty())
        return BadArguments{"--link makes a link to a pseudo-terminal: it cannot go with --device"};
    // Stop bits and data bits arrive in separate options, so they are checked together here; the
    // message comes from the shared line-settings text.
    if (!vantelo::stopBitsFit(options.line.stopBits, options.line.dataBits))
        return BadArguments{vantelo::lineSettingsText(vantelo::InitResult::BadStopBits, options.line)};
    return options;
}

// The last argument is one character; at 9600 bauds, 8 data bits, even parity and 1 stop bit, that
// character is 11 bits, about 1145833 nanoseconds.
long long characterNanoseconds(const Options &options) {
    const auto &line = options.line;
    return vantelo::lineNanoseconds(line.speed, line.dataBits, line.parity, line.stopBits, 1);
}

} // namespace simulator
