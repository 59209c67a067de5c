// concert replay: plays a capture's cash register against a terminal. The
// cash register's chunks go out at their captured distance from the
// terminal's bytes they followed; each byte the terminal sends is compared
// with the capture's, and its time too where the link times it: a byte that
// came within T_ACK of what it follows in the capture must come within T_ACK
// now (a terminal's thinking, card and PIN, is not compared).
#include "replay_main.h"

#include "arguments.h"
#include "capture.h"
#include "frames.h"
#include "json_line.h"
#include "junit.h"
#include "line_options.h"
#include "link_timing.h"
#include "option_reader.h"
#include "port.h"
#include "serial_port.h"

#include <chrono>
#include <cstdio>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace concert_replay {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Exit statuses as the help lists them: 2 when any difference was reported, 1 when the capture or
// the line cannot be opened or the line fails during the replay, 64 for a bad argument, 74 when
// stdout or the --junit file cannot be written.
constexpr int kExitDifferent = 2;
constexpr int kExitLine = 1;
constexpr int kExitUsage = 64;
constexpr int kExitOutput = 74;
// The link's tolerances: T_ACK for a reply the link times, T_CHAR between the
// bytes of a chunk, and how long a terminal's thinking is waited for.
constexpr auto kAck = vantelo::T_ACK;
// T_CHAR bounds the gap between bytes of one terminal chunk once its first byte has come; the
// deadline for each byte adds one byte's line time to it.
constexpr auto kChar = vantelo::T_CHAR;

const char *kHelp =
    R"(Usage: concert replay FILE --device DEV [LINE OPTIONS] [--json] [--junit FILE]
                     [--timeout SECONDS]

Plays the cash register of a capture (the pcapng of concert --capture,
concert spy --capture, VANTELO_CAPTURE or terminal-simulator --capture)
against a terminal: the cash register's bytes go out at their captured
distance from the terminal's bytes they followed, and each byte of the
terminal is compared with the capture's. A difference is a line:
  differs     another byte came
  late        a byte that the capture has within T_ACK (1 s) of what it
              follows came later than T_ACK (a terminal's thinking, card and
              PIN, is not compared: what follows the cash register's EOT)
  missing     nothing came within --timeout; the replay stops there
  unexpected  a byte more than the capture has, within T_ACK of its end

Options:
  --device DEV   the terminal: a device path, socket://HOST:PORT or
                 rfc2217://HOST:PORT (as for concert --device)
  --port N       instead, COM number N (as for concert --port)
  --speed BAUDS --data-bits N --parity P --stop-bits S
                 the line settings (9600 8 even 1)
  --json         one JSON object a line: {"event":"replay-difference",...},
                 then {"event":"replay-end",...}
  --junit FILE   a JUnit XML report: one test case per exchange of the
                 capture (from the cash register's first ENQ after an EOT),
                 timed from that ENQ to its last byte, failed by its differences
  --timeout SECONDS
                 how long a byte of the terminal is waited for (180)

Exit status: 0 the terminal did as in the capture; 2 a difference; 1 the
line or the capture cannot be opened; 64 a bad argument; 74 the output or
the --junit file cannot be written.
)";

// Filled by parse. Exactly one of device and port ends up set; an empty junit means no report.
// answerTimeout starts at T_ANSWER, and --timeout replaces it.
struct Options {
    std::string capture;
    std::string device;
    std::optional<int> port;
    vantelo::LineSettings line; // 9600 8 even 1, as concert's requests
    bool json = false;
    std::string junit;
    std::chrono::milliseconds answerTimeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(vantelo::T_ANSWER);
};

// Returns an error text for the caller to print, or an empty text both on success and after
// --help; with help set, nothing else is checked. The line options are appended to the table so
// they are read like the others.
std::string parse(int argc, char **argv, Options &options, bool &help) {
    using concert_cli::quoted;
    using concert_cli::readWhole;
    using concert_options::Verdict;
    std::vector<std::string> positional;
    std::vector<concert_options::Option> table = {
        {"--help", false, [&](std::string_view) { return help = true, Verdict::stop(); }},
        {"--json", false,
         [&](std::string_view) {
             options.json = true;
             return Verdict::go();
         }},
        {"--device", true,
         [&](std::string_view value) {
             if (value.empty())
                 return Verdict::refuse("a device is missing");
             options.device = std::string(value);
             return Verdict::go();
         },
         "a device is missing"},
        {"--port", true,
         [&](std::string_view value) {
             // COM numbers are taken from 1 to 99; anything else is refused with portRefusal's
             // text.
             const auto n = readWhole(value, 1, 99);
             if (!n)
                 return Verdict::refuse(concert_cli::portRefusal(value));
             options.port = static_cast<int>(*n);
             return Verdict::go();
         }},
        concert_cli::fileOption("--junit", options.junit),
        concert_cli::timeoutOption("--timeout", options.answerTimeout),
    };
    for (auto &row : concert_options::lineOptions(options.line))
        table.push_back(std::move(row));
    const auto read = concert_options::read(
        argc, argv, table, {""},
        [&](std::string_view word, concert_options::Cursor &) -> std::optional<std::string> {
            positional.emplace_back(word);
            return std::nullopt;
        });
    if (help)
        return {};
    // A result from read means reading stopped early: a text result is the error, and any other
    // stop returns empty without checking the capture, the terminal or the line settings.
    if (read) {
        if (const auto *error = std::get_if<std::string>(&*read))
            return *error;
        return {};
    }
    if (positional.size() != 1)
        return positional.empty() ? "the capture FILE is missing" : "one capture FILE only";
    options.capture = positional.front();
    // The two sides are equal only when both are missing or both are given, e.g. --device
    // /dev/ttyS0 --port 3 makes both false, so exactly one of them is required.
    if (options.device.empty() == !options.port)
        return "give the terminal with --device DEV or --port N";
    if (auto why = concert_cli::lineSettingsRefusal(options.line))
        return std::move(*why);
    return {};
}

// One reported mismatch. expected is empty for unexpected and got is empty for missing; seconds
// and capturedSeconds stay -1 except for late, and -1 keeps the timing part out of both output
// forms.
struct Difference {
    std::string kind; // differs, late, missing, unexpected
    std::size_t offset = 0;
    std::optional<std::uint8_t> expected, got;
    double seconds = -1, capturedSeconds = -1; // for late: the gap now and in the capture
    int exchange = 0;
    bool hidden = false; // got is a byte that may be the card field's: never shown
};

// A late line reads like "difference (late) at terminal byte 12, exchange 2: expected X, got Y,
// after 1.234 s (0.200 s in the capture)", with X and Y as replayByteText renders them; a hidden
// byte is replaced by fixed words.
std::string humanLine(const Difference &d) {
    std::string line = "difference (" + d.kind + ") at terminal byte " + std::to_string(d.offset) +
                       ", exchange " + std::to_string(d.exchange);
    if (d.expected)
        line += ": expected " + vantelo::replayByteText(*d.expected);
    if (d.hidden)
        line += std::string(d.expected ? ", got " : ": got ") +
                "another byte (not shown: the card field's place)";
    else if (d.got)
        line += std::string(d.expected ? ", got " : ": got ") + vantelo::replayByteText(*d.got);
    else if (d.expected)
        line += ", nothing came";
    if (d.seconds >= 0) {
        char times[96];
        std::snprintf(times, sizeof times, ", after %.3f s (%.3f s in the capture)", d.seconds,
                      d.capturedSeconds);
        line += times;
    }
    return line;
}

// Carries the same fields as humanLine in one JSON object. Missing bytes become empty strings, not
// null, and a hidden byte becomes a fixed placeholder, so its value is never written.
std::string jsonLine(const Difference &d) {
    const auto q = [](const std::string &text) { return concert_json::quote(text); };
    std::string line =
        "{\"event\":\"replay-difference\",\"difference\":" + q(d.kind) +
        ",\"offset\":" + std::to_string(d.offset) + ",\"exchange\":" + std::to_string(d.exchange) +
        ",\"expected\":" + q(d.expected ? vantelo::replayByteText(*d.expected) : "") + ",\"got\":" +
        q(d.hidden ? "(card field, not shown)"
          : d.got  ? vantelo::replayByteText(*d.got)
                   : "");
    if (d.seconds >= 0) {
        char times[96];
        std::snprintf(times, sizeof times, ",\"seconds\":%.3f,\"captured_seconds\":%.3f", d.seconds,
                      d.capturedSeconds);
        line += times;
    }
    return line + "}";
}

// The terminal's bytes one at a time, from reads of any size.
class TerminalBytes {
public:
    explicit TerminalBytes(vantelo::Port &port) : port_(port) {}
    // Waits until a byte is buffered or the deadline passes. Each read takes up to 256 bytes,
    // which are handed out one at a time, so later calls may return without touching the port. A
    // port error throws runtime_error, and replayMain turns it into exit 1; any other non-Ok
    // status returns empty.
    std::optional<std::uint8_t> next(Clock::time_point deadline) {
        while (buffered_.empty()) {
            std::uint8_t buffer[256];
            const auto got = port_.read(buffer, sizeof buffer, deadline);
            if (got.status == vantelo::IoStatus::Error)
                throw std::runtime_error(port_.lastError());
            if (got.status != vantelo::IoStatus::Ok)
                return std::nullopt;
            buffered_.insert(buffered_.end(), buffer, buffer + got.count);
        }
        const auto byte = buffered_.front();
        buffered_.pop_front();
        return byte;
    }

private:
    vantelo::Port &port_;
    // Holds bytes read but not yet handed out. They carry over between chunks, so a byte that
    // arrives early is compared with the next expected byte rather than lost.
    std::deque<std::uint8_t> buffered_;
};

} // namespace

int replayMain(int argc, char **argv) {
    Options options;
    bool help = false;
    if (const auto error = parse(argc, argv, options, help); !error.empty()) {
        std::fprintf(stderr, "concert replay: %s (see concert replay --help)\n",
                     concert_json::printable(error).c_str());
        return kExitUsage;
    }
    if (help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    // The report file is opened before the capture and the line, so an unwritable path ends with
    // 74 before any byte reaches the terminal; the file is committed only at the end.
    std::optional<concert_cli::AtomicFile> junitFile;
    if (!options.junit.empty()) {
        if (const auto error = junitFile.emplace().open(options.junit)) {
            std::fprintf(stderr, "concert replay: the JUnit report cannot be written: %s\n",
                         concert_json::printable(*error).c_str());
            return kExitOutput;
        }
    }
    const vantelo::CaptureRead capture = vantelo::readCapture(options.capture);
    if (!capture.error.empty()) {
        std::fprintf(stderr, "concert replay: the capture %s cannot be read: %s\n",
                     concert_json::printable(options.capture).c_str(),
                     concert_json::printable(capture.error).c_str());
        return kExitLine;
    }
    // With --port the COM number goes into the settings for openPort to resolve; otherwise the
    // device text is passed on as given.
    vantelo::LineSettings settings = options.line;
    if (options.port)
        settings.portNumber = *options.port;
    vantelo::PortOpened opened =
        options.port ? vantelo::openPort(settings) : vantelo::openPort(settings, options.device);
    if (!opened.port) {
        std::fprintf(stderr, "concert replay: the line cannot be opened: %s%s%s\n",
                     concert_json::printable(opened.path).c_str(), opened.error.empty() ? "" : ": ",
                     concert_json::printable(opened.error).c_str());
        return kExitLine;
    }
    vantelo::Port &port = *opened.port;
    TerminalBytes terminal(port);
    // The terminal's long answer carries a card number: where the capture's
    // mask would hide a byte, its value is compared with nothing but '*' and
    // never shown.
    vantelo::CardFieldMask cardField;

    const auto started = Clock::now();
    std::vector<Difference> differences;
    // Each difference is printed and flushed as soon as it is found, so it appears while the
    // replay goes on. It is also kept for the count, the exit status and the JUnit failures of
    // each exchange.
    const auto report = [&](Difference d) {
        const std::string line = options.json ? jsonLine(d) : humanLine(d);
        std::fputs((concert_json::printable(line) + "\n").c_str(), stdout);
        std::fflush(stdout);
        differences.push_back(std::move(d));
    };
    // afterEot starts true so the capture's first ENQ opens exchange 1. sentEot starts true so a
    // terminal chunk before any cash-register byte counts as thinking and is not timed.
    int exchange = 0;
    bool afterEot = true; // the next ENQ of the cash register opens an exchange
    bool sentEot = true;  // the cash register's last byte was an EOT: the terminal thinks
    std::size_t sent = 0, compared = 0;
    bool stopped = false;
    // Each exchange's time: from its ENQ's write to the last byte either way.
    std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;
    // Extends the current exchange's span to now. It is called after every write and every
    // terminal byte, so a span ends at the last byte in either direction.
    const auto touched = [&] {
        if (!spans.empty())
            spans.back().second = Clock::now();
    };
    // anchorReal is the real moment the next chunk's captured gap counts from; anchorCaptured is
    // the capture's timestamp of the chunk before. Together they reproduce each gap.
    auto anchorReal = Clock::now();
    std::int64_t anchorCaptured = capture.chunks.empty() ? 0 : capture.chunks.front().micros;
    try {
        for (const auto &chunk : capture.chunks) {
            // The gap since the previous chunk in the capture, set to zero if the timestamps go
            // backwards: a previous chunk at 1,000,000 µs and this one at 1,250,000 µs give 250
            // ms.
            const auto captured =
                std::chrono::microseconds(std::max<std::int64_t>(0, chunk.micros - anchorCaptured));
            if (chunk.direction == vantelo::CaptureDirection::ToTerminal) {
                // The chunk is scanned before it is sent to update the exchange state; opens
                // records that it starts a new exchange, so the span begins at its write.
                bool opens = false;
                for (const char c : chunk.data) {
                    const auto byte = static_cast<std::uint8_t>(c);
                    if (byte == vantelo::ctl::ENQ && afterEot) {
                        ++exchange;
                        afterEot = false;
                        opens = true;
                    }
                    if (byte == vantelo::ctl::EOT)
                        afterEot = true;
                    sentEot = byte == vantelo::ctl::EOT;
                }
                // If the terminal answered later than in the capture, this moment has already
                // passed and the chunk goes out at once.
                std::this_thread::sleep_until(anchorReal + captured);
                if (opens)
                    spans.emplace_back(Clock::now(), Clock::now());
                const auto written = port.write(
                    reinterpret_cast<const std::uint8_t *>(chunk.data.data()), chunk.data.size());
                if (written.status != vantelo::IoStatus::Ok)
                    throw std::runtime_error(port.lastError());
                sent += chunk.data.size();
                // The next gap counts from when the chunk should have left the line: the port's
                // line time for its size is added to the moment the write returned.
                anchorReal = Clock::now() + port.lineTime(chunk.data.size());
                touched();
            } else {
                // A reply the link times, or the terminal's thinking: what it
                // sends after our EOT, or what came later than T_ACK in the
                // capture. Either is waited for up to --timeout; a timed reply
                // that comes later than T_ACK is late.
                const bool timed = captured <= kAck && !sentEot;
                // Example with --timeout 180: a reply captured 0.2 s after a chunk not ending in
                // EOT is timed, so its first byte is waited for until anchorReal plus 181 s. A 5 s
                // thinking gap is not timed and waits until anchorReal plus 185 s.
                auto deadline = anchorReal + (timed ? kAck : captured) + options.answerTimeout;
                bool first = true;
                for (const char c : chunk.data) {
                    const auto expected = static_cast<std::uint8_t>(c);
                    const auto got = terminal.next(deadline);
                    const auto now = Clock::now();
                    // Nothing before the deadline is reported once and ends the replay: the loop
                    // over chunks breaks, and the check for trailing bytes is skipped.
                    if (!got) {
                        report({"missing", compared, expected, std::nullopt, -1, -1, exchange});
                        stopped = true;
                        break;
                    }
                    // Every terminal byte goes through the mask in the order it came, including
                    // unexpected ones; any byte the mask does not pass is marked hidden and never
                    // printed.
                    const bool hidden =
                        cardField.feed(*got).verdict != vantelo::CardFieldMask::Verdict::Pass;
                    // Only a chunk's first byte is checked for lateness, measured from the anchor;
                    // later bytes are held to the per-byte deadline instead. A late byte is still
                    // compared, so it can also be reported as differs.
                    if (first && timed && now - anchorReal > kAck) {
                        report({"late", compared, expected, got,
                                std::chrono::duration<double>(now - anchorReal).count(),
                                std::chrono::duration<double>(captured).count(), exchange, hidden});
                    }
                    // A byte the capture masked matches whatever came.
                    const bool masked = hidden && expected == vantelo::kMaskedCharacter;
                    if (!masked && *got != expected)
                        report({"differs", compared, expected, got, -1, -1, exchange, hidden});
                    ++compared;
                    first = false;
                    touched();
                    // After the first byte, each next byte must come within T_CHAR plus one byte's
                    // line time of the byte before it.
                    deadline = now + kChar + port.lineTime(1);
                }
                if (stopped)
                    break;
                // The next cash-register chunk's gap counts from the end of the terminal's reply
                // as it was received.
                anchorReal = Clock::now();
            }
            // Moving this anchor at every chunk makes each gap relative to the chunk just before
            // it, so lateness in one reply does not shift the timing of later chunks.
            anchorCaptured = chunk.micros;
        }
        if (!stopped) {
            // Anything more the terminal says, soon after the capture's end.
            while (const auto more = terminal.next(Clock::now() + kAck)) {
                const bool hidden =
                    cardField.feed(*more).verdict != vantelo::CardFieldMask::Verdict::Pass;
                report({"unexpected", compared++, std::nullopt, more, -1, -1, exchange, hidden});
                touched();
            }
        }
    } catch (const std::runtime_error &error) {
        // Write failures and port read errors both end here with exit 1, and neither the summary
        // nor the JUnit report is written.
        std::fprintf(stderr, "concert replay: the line failed: %s\n",
                     concert_json::printable(error.what()).c_str());
        return kExitLine;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // The JSON summary leaves out the elapsed seconds that the human line prints.
    if (options.json)
        std::printf("{\"event\":\"replay-end\",\"cash_register_bytes\":%zu,\"terminal_bytes\":%zu,"
                    "\"differences\":%zu,\"exchanges\":%d}\n",
                    sent, compared, differences.size(), exchange);
    else
        std::printf("replay: %zu cash-register bytes sent, %zu terminal bytes compared, %zu "
                    "difference(s), %d exchange(s), %.2f s\n",
                    sent, compared, differences.size(), exchange, seconds);
    // A failed flush of stdout returns 74 before the JUnit report is committed, so in that case
    // the report is not written.
    if (std::fflush(stdout) != 0)
        return kExitOutput;

    if (junitFile) {
        concert_cli::JUnitSuite suite;
        suite.name = "concert replay";
        suite.seconds = seconds;
        // One test case for each counted exchange, named by its number and the capture path. A
        // case gets a duration only if a span exists at its index, and it fails with its
        // differences' human lines, one per line.
        for (int n = 1; n <= exchange; ++n) {
            concert_cli::JUnitCase test;
            test.name = "exchange " + std::to_string(n) + " of " + options.capture;
            if (static_cast<std::size_t>(n) <= spans.size()) {
                const auto &[from, to] = spans[static_cast<std::size_t>(n) - 1];
                test.seconds = std::chrono::duration<double>(to - from).count();
            }
            std::string text;
            for (const auto &d : differences)
                if (d.exchange == n)
                    text += (text.empty() ? "" : "\n") + humanLine(d);
            if (!text.empty()) {
                test.failure = text;
                test.failureType = "replay-difference";
            }
            suite.cases.push_back(std::move(test));
        }
        if (const auto error = junitFile->commit(concert_cli::junitXml(suite))) {
            std::fprintf(stderr, "concert replay: the JUnit report cannot be written: %s\n",
                         concert_json::printable(*error).c_str());
            return kExitOutput;
        }
    }
    // 0 only when no difference at all was reported; the kind of difference does not change the
    // status.
    return differences.empty() ? 0 : kExitDifferent;
}

} // namespace concert_replay
