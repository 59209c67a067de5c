#include "options.h"

#include <charconv>
#include <string_view>

namespace simulator {

namespace {

std::optional<long long> readInteger(std::string_view text) {
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

bool isPrintable(char c) {
    return c >= 0x20 && c <= 0x7E;
}

// 'text', for messages (built by appending: GCC 12 warns wrongly on "'" + string).
std::string quoted(std::string_view text) {
    std::string out = "'";
    out += text;
    out += '\'';
    return out;
}

} // namespace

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
                       removed at exit. Example: --link /tmp/com1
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

A script for a whole run:
  --script FILE        one JSON object a line, one line a request received,
                       each choosing that request's answer and faults with the
                       names above ("status", "card_type", "think",
                       "long_answer", "other_till", "ignore_enq", "silent",
                       "no_answer", "nak_requests", "corrupt_answers",
                       "no_eot", "hangup_mid_request"): characters in quotes,
                       counts and milliseconds as numbers, flags true or false.
                       What a line leaves out is the default (accepted, no
                       fault), and its counts hold for that request only (a
                       request ends after three ignored ENQs). After the last
                       line the options above apply. A bad line is refused at
                       start with its number. Example file:
                         {"status":"7"}
                         {"card_type":"M","think":2000}
                         {"nak_requests":1}

  --help               show this text
  --version            show the version

Exit status: 0 after SIGTERM or SIGINT, 2 on bad arguments or a bad script,
1 when the line cannot be opened or fails.
)";
}

ParseResult parseOptions(int argc, char **argv) {
    Options options;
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
        auto bad = [&](const std::string &why) {
            return BadArguments{"option " + name + ": " + why};
        };
        auto count = [&](int &out, long long min, long long max) -> std::optional<BadArguments> {
            const auto text = value();
            if (!text)
                return bad("a value is missing");
            const auto n = readInteger(*text);
            if (!n || *n < min || *n > max)
                return bad(quoted(*text) + " is not a whole number from " + std::to_string(min) +
                           " to " + std::to_string(max));
            out = static_cast<int>(*n);
            return std::nullopt;
        };
        auto character = [&]() -> std::variant<char, BadArguments> {
            const auto text = value();
            if (!text)
                return bad("a value is missing");
            if (text->size() != 1 || !isPrintable((*text)[0]))
                return bad(quoted(*text) + " is not one printable character");
            return (*text)[0];
        };
        auto flag = [&](bool &out) -> std::optional<BadArguments> {
            if (inlineValue)
                return bad("takes no value");
            out = true;
            return std::nullopt;
        };

        std::optional<BadArguments> error;
        if (name == "--help" || name == "-h") {
            return ShowHelp{};
        } else if (name == "--version") {
            return ShowVersion{};
        } else if (name == "--link" || name == "--device" || name == "--script") {
            const auto text = value();
            if (!text || text->empty())
                return bad("a path is missing");
            (name == "--link"     ? options.link
             : name == "--device" ? options.device
                                  : options.script) = std::string(*text);
        } else if (name == "--speed") {
            error = count(options.speed, 1, 4'000'000);
        } else if (name == "--data-bits") {
            error = count(options.dataBits, 5, 8);
        } else if (name == "--parity") {
            const auto text = value();
            if (!text)
                return bad("a value is missing");
            const auto parity = vantelo::parityNamed(*text);
            if (!parity)
                return bad(quoted(*text) + " is not even, odd, none, mark or space");
            options.parity = *parity;
        } else if (name == "--stop-bits") {
            const auto text = value();
            if (!text)
                return bad("a value is missing");
            const auto stopBits = vantelo::stopBitsNamed(*text);
            if (!stopBits)
                return bad(quoted(*text) + " is not 1, 1.5 or 2");
            options.stopBits = *stopBits;
        } else if (name == "--status" || name == "--card-type") {
            const auto c = character();
            if (const auto *e = std::get_if<BadArguments>(&c))
                return *e;
            if (name == "--status")
                options.status = std::get<char>(c);
            else
                options.cardType = std::get<char>(c);
        } else if (name == "--think") {
            error = count(options.thinkMs, 0, 3'600'000);
        } else if (name == "--ignore-enq") {
            error = count(options.ignoreEnq, 0, 1'000'000);
        } else if (name == "--nak-requests") {
            error = count(options.nakRequests, 0, 1'000'000);
        } else if (name == "--corrupt-answers") {
            error = count(options.corruptAnswers, 0, 1'000'000);
        } else if (name == "--silent") {
            error = flag(options.silent);
        } else if (name == "--no-answer") {
            error = flag(options.noAnswer);
        } else if (name == "--no-eot") {
            error = flag(options.noEot);
        } else if (name == "--long-answer") {
            error = flag(options.longAnswer);
        } else if (name == "--other-till") {
            error = flag(options.otherTill);
        } else if (name == "--hangup-mid-request") {
            error = flag(options.hangupMidRequest);
        } else if (name == "--pace") {
            error = flag(options.pace);
        } else if (name == "--keep-stale-enq") {
            error = flag(options.keepStaleEnq);
        } else if (name == "--noise") {
            const auto text = value();
            if (!text)
                return bad("a value is missing");
            const auto colon = text->find(':');
            const auto where = text->substr(0, colon);
            // -1 when absent or not a number (an optional here makes GCC 12 warn wrongly).
            const long long bytes = colon == std::string_view::npos
                                        ? -1
                                        : readInteger(text->substr(colon + 1)).value_or(-1);
            long long *target = where == "before-ack"      ? &options.noiseBeforeAck
                                : where == "before-answer" ? &options.noiseBeforeAnswer
                                : where == "before-eot"    ? &options.noiseBeforeEot
                                                           : nullptr;
            if (!target)
                return bad(quoted(*text) +
                           " does not start with before-ack:, before-answer: or before-eot:");
            if (bytes < 1 || bytes > (1LL << 32))
                return bad(quoted(*text) + ": the byte count is not a whole number from 1 to " +
                           std::to_string(1LL << 32));
            *target = bytes;
        } else {
            return BadArguments{"unknown option " + quoted(argv[i])};
        }
        if (error)
            return *error;
    }
    if (!options.link.empty() && !options.device.empty())
        return BadArguments{"--link makes a link to a pseudo-terminal: it cannot go with --device"};
    if (!vantelo::stopBitsFit(options.stopBits, options.dataBits))
        return BadArguments{options.stopBits == StopBits::OneAndHalf
                                ? "one and a half stop bits exist only with 5 data bits"
                                : "two stop bits need 6 to 8 data bits"};
    return options;
}

long long characterNanoseconds(const Options &options) {
    return vantelo::lineNanoseconds(options.speed, options.dataBits, options.parity,
                                    options.stopBits, 1);
}

} // namespace simulator
