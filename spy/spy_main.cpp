// concert spy's I/O: per side a reader, waiting in poll with no timer, and a
// writer; what a side sends goes at once to the other side's writer, so that
// a side that does not read never holds the reading of the other (what it
// cannot take, past a bounded backlog, is dropped and counted); the main
// thread decodes and prints behind them, so that output never slows the line. Each chunk is queued, with its time, before it is forwarded: the
// queue's order is the line's causal order.
#include "spy_main.h"

#include "arguments.h"
#include "capture.h"
#include "json_line.h"
#include "junit.h"
#include "report.h"
#include "line_framing.h"
#include "line_options.h"
#include "option_reader.h"
#include "outcomes.h"
#include "spy_lines.h"
#include "spy_report.h"
#include "spy_watch.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace concert_spy {

namespace {

constexpr int kExitUsage = 64;
constexpr int kExitLine = 1;
constexpr int kExitOutput = 74;
// Bytes waiting to be decoded beyond which chunks are forwarded but not decoded
// (an output that does not keep up must not hold the line, nor fill memory).
constexpr std::size_t kMaxQueuedBytes = 8u << 20;
constexpr auto kReopenPause = std::chrono::seconds(1);
constexpr auto kDecodeDelay = std::chrono::milliseconds(5);
// Bytes waiting for a side to take them beyond which what comes for it is
// dropped (counted as not delivered): a side that does not read costs this
// much memory at most, and never stops the spy reading the other side.
constexpr std::size_t kMaxBacklogBytes = 64u << 10;
// How long the end waits for a forwarder still writing.
constexpr auto kJoinWait = std::chrono::milliseconds(400);

const char *kHelp = R"(Usage: concert spy --cash-register DEV --terminal DEV [LINE OPTIONS]
                  [--json] [--junit FILE] [--capture FILE] [--time wall] [--hex]
                  [--answer-timeout SECONDS]

Sits between a cash register and a terminal: forwards every byte both ways as
it comes and prints each event with its time (seconds since start) and
direction: control codes by name, frames field by field with their check
byte, and a NOTE where either side breaks the link's rules (late-ack,
frame-resent, char-gap, frame-too-long, bad-check-byte, bad-frame,
enq-unanswered, other-till, other-amount, late-answer, eot-missing, noise,
out-of-sequence). Stray bytes (outside a frame, or from the side that does
not hold the line: a frame starts only with an STX where the holder of the
line may send one) are counted and noted once an exchange; a whole frame
where the exchange had no place for one is decoded all the same. The long
answer's card field is never shown or written.

The sides (each opened for exclusive use, by its own name):
  --cash-register DEV      the line to the cash register: a device path, a
  --terminal DEV           serial device server's socket://HOST:PORT or
                           rfc2217://HOST:PORT, or a COM number 1 to 99
                           (VANTELO_COM<N>, then the ports files, as for
                           concert --port)
  --cash-register-link PATH  instead, a new pseudo-terminal for that side, with
  --terminal-link PATH       a symbolic link PATH to it for the program to open
                             (removed at exit)
  --speed BAUDS --data-bits N --parity P --stop-bits S
                           the line settings, as for the requests (9600 8 even 1)

Output:
  --json                   one JSON object per event; the first line is
                           {"event":"ready",...}, the last {"event":"summary",...}
  --junit FILE             a JUnit XML report: each request seen a test case
                           that passes when no rule was broken (written whole
                           at the end, also after a signal; a path that cannot
                           be written, or is not a missing file or a regular
                           file of the user, refuses the spy at start)
  --time wall              events timed on the wall clock, UTC to the
                           millisecond (2026-12-17T17:30:01.123Z; a string "t"
                           with --json) instead of seconds since the start
  --hex                    after stray bytes or a bad frame, a HEX line with
                           its bytes, each in hex and as a character ('.' for
                           a control code; '*' where a long answer's card
                           field may be; at most 64 bytes, then the count)
  --capture FILE           append every byte both ways, as it came, with the
                           NOTEs and each answer's outcome, to FILE: a pcapng
                           capture for Wireshark or tshark (the card field of
                           a long answer masked; a path that cannot be
                           written refuses the spy at start)
  --answer-timeout SECONDS how long the cash register waits for an answer, to
                           tell a late answer (180; as concert --timeout, or
                           VANTELO_ANSWER_TIMEOUT, for the library)

Ctrl+C, SIGTERM or SIGHUP ends it within a second with a summary: requests
seen, notes by kind, bytes a side did not take (a second signal ends it at
once, without the summary). A side whose
line is lost is said so; the other side is kept, and the lost one opened
again once a second until it is back.

Exit status: 0 after a signal; 1 when a line cannot be opened at start; 64 for
a bad argument; 74 when the JUnit report or the capture cannot be written;
128 + the signal
after a second one.
)";

struct Options {
    SideChoice cashRegister;
    SideChoice terminal;
    vantelo::LineSettings line; // 9600 8 even 1, as concert's requests
    bool json = false;
    std::string junit;
    std::string capture;
    bool wallTime = false; // --time wall
    bool hex = false;      // --hex
    std::chrono::milliseconds answerTimeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(vantelo::T_ANSWER);
};

using concert_cli::quoted;
using concert_cli::readWhole;

// An error text, or empty. Read by concert's option reader: one row per option,
// so that unknown options and missing values read as in concert.
std::string parse(int argc, char **argv, Options &options, bool &help) {
    using concert_options::Verdict;
    const auto side = [&](SideChoice &choice) {
        return [&choice](std::string_view value) {
            if (value.empty())
                return Verdict::refuse("a device is missing");
            choice.device.clear();
            choice.port.reset();
            if (const auto n = readWhole(value, 1, 99))
                choice.port = static_cast<int>(*n);
            else
                choice.device = std::string(value);
            return Verdict::go();
        };
    };
    const auto link = [&](SideChoice &choice) {
        return [&choice](std::string_view value) {
            if (value.empty())
                return Verdict::refuse("a path is missing");
            choice.link = std::string(value);
            return Verdict::go();
        };
    };
    std::vector<concert_options::Option> table = {
        {"--help", false, [&](std::string_view) { return help = true, Verdict::stop(); }},
        {"-h", false, [&](std::string_view) { return help = true, Verdict::stop(); }},
        {"--json", false,
         [&](std::string_view) {
             options.json = true;
             return Verdict::go();
         }},
        {"--cash-register", true, side(options.cashRegister), "a device is missing"},
        {"--terminal", true, side(options.terminal), "a device is missing"},
        {"--cash-register-link", true, link(options.cashRegister), "a path is missing"},
        {"--terminal-link", true, link(options.terminal), "a path is missing"},
        concert_cli::fileOption("--junit", options.junit),
        {"--hex", false,
         [&](std::string_view) {
             options.hex = true;
             return Verdict::go();
         }},
        {"--time", true,
         [&](std::string_view value) {
             if (value != "wall" && value != "start")
                 return Verdict::refuse(quoted(value) + " is not wall or start");
             options.wallTime = value == "wall";
             return Verdict::go();
         }},
        concert_cli::fileOption("--capture", options.capture),
        // Read as concert's --timeout: the same value the library is given.
        concert_cli::timeoutOption("--answer-timeout", options.answerTimeout),
    };
    for (auto &row : concert_options::lineOptions(options.line))
        table.push_back(std::move(row));
    const auto read = concert_options::read(argc, argv, table, {""});
    if (help)
        return {};
    if (read)
        return std::get<std::string>(*read);
    for (const auto *each : {&options.cashRegister, &options.terminal}) {
        const char *which = each == &options.cashRegister ? "--cash-register" : "--terminal";
        const bool device = each->port || !each->device.empty();
        if (device && !each->link.empty())
            return std::string(which) + " and " + which + "-link name that side twice: give one";
        if (!device && each->link.empty())
            return std::string(which) + " is missing";
    }
    if (auto why = concert_cli::lineSettingsRefusal(options.line))
        return std::move(*why);
    return {};
}

struct Item {
    TimePoint at;
    Side side;
    std::string bytes;     // a chunk as read; empty for a line event
    std::string lineEvent; // "line-lost" / "line-back"
    std::string text;
};

struct Slot {
    SideChoice choice;
    // Guards the pointer only: the other side's thread takes a copy to write
    // through, so that a write that waits never holds it.
    std::mutex mutex;
    std::shared_ptr<SpyLine> line;
    // What came for this side and its writer has not written yet (queued,
    // or in the write under way), at most kMaxBacklogBytes.
    std::mutex backlogMutex;
    std::condition_variable backlogChanged;
    std::deque<std::string> backlog;
    std::atomic<std::size_t> backlogBytes{0};
};

struct Shared {
    std::mutex mutex;
    std::condition_variable changed; // the decoder waits on it
    std::condition_variable stopped; // a side's reopening waits on it
    std::deque<Item> queue;
    std::size_t queuedBytes = 0;
    std::uint64_t undecodedBytes = 0;
    std::uint64_t undeliveredBytes = 0;
    bool stop = false;
    bool decoderWaiting = false; // the decoder sleeps on changed: wake it
    int forwardersDone = 0;      // each forwarder counts itself out
};

class Spy {
public:
    Spy(const Options &options) : options_(options) {
        slots_[0].choice = options.cashRegister;
        slots_[1].choice = options.terminal;
        // A write goes in pieces of about 100 ms of line time, the stop looked
        // at between them: a side that does not read holds a stop that long,
        // plus the port's own write deadline for the piece.
        const auto perByte = vantelo::lineTime(options.line, 1);
        piece_ = std::clamp<std::size_t>(
            perByte.count() > 0 ? static_cast<std::size_t>(kWritePiece / perByte) : 4096, 1, 4096);
    }

    std::string open() {
        for (auto &slot : slots_) {
            auto opened = openSide(slot.choice, options_.line);
            if (!opened.line)
                return opened.error;
            noteLink(slot, *opened.line);
            slot.line = std::move(opened.line);
        }
        return {};
    }

    // The links this spy made, removed when it cannot end in order (a
    // second signal): a link left behind would name a dead line.
    void removeLinks() {
        std::lock_guard lock(linksMutex_);
        for (const auto &[link, target] : links_)
            removeLinkTo(link, target);
    }
    std::string path(Side side) { return slot(side).line->path(); }

    void start() {
        for (const Side side : {Side::CashRegister, Side::Terminal}) {
            forwarders_.emplace_back([this, side] { forward(side); });
            forwarders_.emplace_back([this, side] { writeSide(side); });
        }
    }

    void stop() {
        {
            std::lock_guard lock(shared_.mutex);
            shared_.stop = true;
        }
        shared_.changed.notify_all();
        shared_.stopped.notify_all();
        for (auto &slot : slots_) {
            {
                std::lock_guard lock(slot.backlogMutex); // a writer between its test and its wait
            }
            slot.backlogChanged.notify_all();
            std::shared_ptr<SpyLine> line;
            {
                std::lock_guard lock(slot.mutex);
                line = slot.line;
            }
            if (line)
                line->wake();
        }
    }

    // Waits for both forwarders until the deadline; true when they ended (and
    // were joined). Else they are left to the process's end, and the bytes
    // they still held are counted as not delivered.
    bool joinUntil(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(shared_.mutex);
        if (!shared_.changed.wait_until(lock, deadline, [this] {
                return shared_.forwardersDone == static_cast<int>(forwarders_.size());
            })) {
            for (auto &slot : slots_)
                shared_.undeliveredBytes += slot.backlogBytes.exchange(0);
            for (auto &thread : forwarders_)
                thread.detach();
            return false;
        }
        lock.unlock();
        for (auto &thread : forwarders_)
            thread.join();
        return true;
    }

    Shared &shared() { return shared_; }

private:
    Slot &slot(Side side) { return slots_[side == Side::CashRegister ? 0 : 1]; }

    void push(Item item) {
        {
            std::lock_guard lock(shared_.mutex);
            item.at = std::chrono::steady_clock::now();
            shared_.queue.push_back(std::move(item));
        }
        shared_.changed.notify_one();
    }

    template <typename Work> void counted(Work work) {
        work();
        {
            std::lock_guard lock(shared_.mutex);
            ++shared_.forwardersDone;
        }
        shared_.changed.notify_all();
    }
    void forward(Side side) {
        counted([&] { forwardSide(side); });
    }
    void writeSide(Side side) {
        counted([&] { writeBacklog(slot(side)); });
    }

    bool stopping() {
        std::lock_guard lock(shared_.mutex);
        return shared_.stop;
    }

    // Hands what came to the other side's writer, never waiting for it: what
    // does not fit in its backlog (a side that does not read) is dropped.
    void deliver(Slot &out, const std::uint8_t *bytes, std::size_t size) {
        std::size_t taken = 0;
        {
            std::lock_guard lock(out.backlogMutex);
            const auto held = out.backlogBytes.load();
            taken = held < kMaxBacklogBytes ? std::min(size, kMaxBacklogBytes - held) : 0;
            if (taken > 0) {
                out.backlog.emplace_back(reinterpret_cast<const char *>(bytes), taken);
                out.backlogBytes += taken;
            }
        }
        if (taken > 0)
            out.backlogChanged.notify_one();
        if (taken < size) {
            std::lock_guard sharedLock(shared_.mutex);
            shared_.undeliveredBytes += size - taken;
        }
    }

    // A side's writer: writes what came for it in pieces, each within the
    // line's write deadline; a piece not taken in time is dropped with the
    // rest of its chunk. Once the spy stops, what is left is dropped. The
    // count not delivered goes to the summary.
    void writeBacklog(Slot &out) {
        for (;;) {
            std::string chunk;
            {
                std::unique_lock lock(out.backlogMutex);
                out.backlogChanged.wait(lock, [&] { return !out.backlog.empty() || stopping(); });
                if (out.backlog.empty() || stopping()) {
                    out.backlog.clear();
                    const auto left = out.backlogBytes.exchange(0);
                    lock.unlock();
                    std::lock_guard sharedLock(shared_.mutex);
                    shared_.undeliveredBytes += left;
                    return;
                }
                chunk = std::move(out.backlog.front());
                out.backlog.pop_front();
            }
            std::shared_ptr<SpyLine> line;
            {
                std::lock_guard lock(out.mutex);
                line = out.line;
            }
            const auto *bytes = reinterpret_cast<const std::uint8_t *>(chunk.data());
            const std::size_t size = chunk.size();
            std::size_t sent = 0;
            while (line && sent < size && !stopping()) {
                const auto n = std::min(piece_, size - sent);
                const auto wrote = line->write(bytes + sent, n);
                sent += wrote.count;
                if (wrote.count < n)
                    break;
            }
            // Taken off the backlog only now: the bound holds the write under way.
            std::size_t held = out.backlogBytes.load();
            while (!out.backlogBytes.compare_exchange_weak(held, held - std::min(held, size))) {
            }
            // (Bytes the end already counted, as left behind, are not counted twice.)
            const std::size_t mine = std::min(held, size);
            if (sent < mine) {
                std::lock_guard sharedLock(shared_.mutex);
                shared_.undeliveredBytes += mine - sent;
            }
        }
    }

    void forwardSide(Side side) {
        auto &in = slot(side);
        auto &out = slot(side == Side::CashRegister ? Side::Terminal : Side::CashRegister);
        std::uint8_t buffer[4096];
        for (;;) {
            SpyLine *line = nullptr;
            {
                std::lock_guard lock(in.mutex);
                line = in.line.get(); // only this thread replaces it
            }
            if (!line) {
                if (!reopen(side, in))
                    return;
                continue;
            }
            const auto got = line->read(buffer, sizeof buffer);
            if (got.status == vantelo::IoStatus::Ok) {
                bool wakeDecoder = false;
                {
                    std::lock_guard lock(shared_.mutex);
                    wakeDecoder = shared_.decoderWaiting;
                    if (shared_.queuedBytes + got.count <= kMaxQueuedBytes) {
                        Item item{std::chrono::steady_clock::now(),
                                  side,
                                  std::string(reinterpret_cast<char *>(buffer), got.count),
                                  {},
                                  {}};
                        shared_.queuedBytes += got.count;
                        shared_.queue.push_back(std::move(item));
                    } else {
                        shared_.undecodedBytes += got.count;
                    }
                }
                deliver(out, buffer, got.count);
                // Once the bytes are on their way: waking the decoder costs a
                // system call, and its work competes with the line for a core.
                if (wakeDecoder)
                    shared_.changed.notify_one();
                // A side that keeps sending does not keep the spy from ending.
                if (stopping())
                    return;
                continue;
            }
            if (got.status == vantelo::IoStatus::Woken ||
                got.status == vantelo::IoStatus::Timeout) {
                std::lock_guard lock(shared_.mutex);
                if (shared_.stop)
                    return;
                continue;
            }
            const auto why = line->lastError();
            {
                std::lock_guard lock(in.mutex);
                in.line.reset();
            }
            push({{}, side, {}, "line-lost", in.choice.describe() + ": " + why});
        }
    }

    // Opens the lost side again once a second; false when the spy stops first.
    bool reopen(Side side, Slot &in) {
        for (;;) {
            {
                std::unique_lock lock(shared_.mutex);
                if (shared_.stopped.wait_for(lock, kReopenPause, [this] { return shared_.stop; }))
                    return false;
            }
            auto opened = openSide(in.choice, options_.line);
            if (!opened.line)
                continue;
            const auto path = opened.line->path();
            noteLink(in, *opened.line);
            {
                std::lock_guard lock(in.mutex);
                in.line = std::move(opened.line);
            }
            push({{}, side, {}, "line-back", path});
            return true;
        }
    }

    void noteLink(const Slot &slot, const SpyLine &line) {
        if (slot.choice.link.empty())
            return;
        std::lock_guard lock(linksMutex_);
        std::erase_if(links_, [&](const auto &known) { return known.first == slot.choice.link; });
        links_.emplace_back(slot.choice.link, line.path());
    }

    static constexpr auto kWritePiece = std::chrono::milliseconds(100);
    std::size_t piece_ = 4096;
    const Options &options_;
    // Its own mutex: a side's mutex may be held by a write that waits.
    std::mutex linksMutex_;
    std::vector<std::pair<std::string, std::string>> links_; // link, pseudo-terminal
    Slot slots_[2];
    Shared shared_;
    std::vector<std::thread> forwarders_;
};

// Each line written at once, whole or not at all (a piece a file took is cut
// off again); the first failure is said on standard error, and forwarding goes on.
void print(const std::string &line) {
    static bool failed = false;
    const auto written = concert_cli::writeLine(STDOUT_FILENO, concert_json::printable(line) + "\n");
    if (written == concert_cli::LineWritten::Whole || failed)
        return;
    failed = true;
    std::fprintf(stderr, "concert spy: the output cannot be written: %s; forwarding goes on%s\n",
                 std::strerror(errno),
                 written == concert_cli::LineWritten::Piece
                     ? " (a piece of a line was written)"
                 : written == concert_cli::LineWritten::Cut
                     ? " (the piece of a line it took was cut off again)"
                     : "");
}

std::string isoNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return text;
}

double secondsBetween(TimePoint a, TimePoint b) {
    return std::chrono::duration<double>(b - a).count();
}

// The bytes of one side since its last event, for --hex: masked as a capture
// masks them, a byte that may be the card field's kept as '*', at most
// kShown kept, the rest counted.
class HexView {
public:
    static constexpr std::size_t kShown = 64;

    void add(std::uint8_t byte) {
        const auto verdict = mask_.feed(byte).verdict;
        ++count_;
        if (shown_.size() < kShown)
            shown_ += verdict == vantelo::CardFieldMask::Verdict::Pass
                          ? static_cast<char>(byte)
                          : vantelo::kMaskedCharacter;
    }
    void clear() {
        shown_.clear();
        count_ = 0;
    }
    // Forgets the first `bytes` of them, keeping those after.
    void drop(std::size_t bytes) {
        shown_.erase(0, std::min(bytes, shown_.size()));
        count_ -= std::min(bytes, count_);
    }
    // "HEX 3 bytes: 1B 41 05 | .A." or {"event":"hex",...}: the first
    // `bytes` of them (the byte that ended a run of stray bytes is not one).
    std::string line(bool json, const SpyTime &clock, TimePoint at, Side side,
                     std::size_t bytes) const {
        const std::size_t count = std::min(bytes, count_);
        const std::string_view shown = std::string_view(shown_).substr(0, count);
        std::string hex, text;
        for (const char c : shown) {
            char two[4];
            std::snprintf(two, sizeof two, "%02X", static_cast<unsigned char>(c));
            hex += (hex.empty() ? "" : " ") + std::string(two);
            text += c >= 0x20 && c < 0x7F ? c : '.';
        }
        const std::string more =
            count > shown.size() ? " (" + std::to_string(count - shown.size()) + " more)" : "";
        if (json)
            return "{\"t\":" + clock.json(at) + ",\"from\":" +
                   concert_json::quote(sideName(side)) + ",\"event\":\"hex\",\"bytes\":" +
                   std::to_string(count) + ",\"hex\":" + concert_json::quote(hex) +
                   ",\"text\":" + concert_json::quote(text) + "}";
        return clock.human(at) +
               (side == Side::CashRegister ? " cash register > terminal  " : " terminal > cash register  ") +
               "HEX " + std::to_string(count) + " bytes: " + hex + " | " + text + more;
    }

private:
    vantelo::CardFieldMask mask_;
    std::string shown_;
    std::size_t count_ = 0;
};

} // namespace

// The spy's end. A forwarder left writing still uses the spy: the process
// ends here, its links removed, rather than through the spy's destruction.
int leave(Spy &spy, bool joined, int status) {
    if (joined)
        return status;
    spy.removeLinks();
    std::fflush(stdout);
    _exit(status);
}

int spyMain(int argc, char **argv) {
    Options options;
    bool help = false;
    if (const auto error = parse(argc, argv, options, help); !error.empty()) {
        std::fprintf(stderr, "concert spy: %s (see concert spy --help)\n",
                     concert_json::printable(error).c_str());
        return kExitUsage;
    }
    if (help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    // The report's file is made first: a path that cannot be written refuses
    // the spy before anything is forwarded.
    std::optional<concert_cli::AtomicFile> junitFile;
    if (!options.junit.empty()) {
        if (const auto error = junitFile.emplace().open(options.junit)) {
            std::fprintf(stderr, "concert spy: the JUnit report cannot be written: %s\n",
                         concert_json::printable(*error).c_str());
            return kExitOutput;
        }
    }
    // Before any thread: the signals taken by one thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // SIGPIPE and SIGXFSZ are ignored (concert_process::ignoreWriteSignals)
    // by concert's main before it comes here.

    Spy spy(options);
    if (const auto error = spy.open(); !error.empty()) {
        std::fprintf(stderr, "concert spy: the line cannot be opened: %s\n",
                     concert_json::printable(error).c_str());
        return kExitLine;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto startedAt = isoNow();
    // Written by this thread as it decodes, never by the forwarding threads:
    // the file's writes stay off the line's path. The chunks' steady times
    // are put on the wall clock from one reading of both.
    std::unique_ptr<vantelo::CaptureFile> capture;
    const auto wallStart = vantelo::CaptureClock::now();
    const auto wall = [&](TimePoint at) {
        return wallStart + std::chrono::duration_cast<vantelo::CaptureClock::duration>(at - start);
    };
    if (!options.capture.empty()) {
        std::string why;
        capture = vantelo::CaptureFile::open(options.capture, "concert spy", options.line, &why);
        if (!capture) {
            std::fprintf(stderr, "concert spy: the capture %s cannot be written: %s\n",
                         concert_json::printable(options.capture).c_str(),
                         concert_json::printable(why).c_str());
            spy.removeLinks();
            return kExitOutput;
        }
    }
    const SpyTime clock = options.wallTime ? SpyTime(start, wallStart) : SpyTime(start);
    const auto captureFailure = [&] {
        if (const auto failure = capture->failure())
            std::fprintf(stderr, "concert spy: %s\n", concert_json::printable(*failure).c_str());
    };
    const auto crPath = spy.path(Side::CashRegister);
    const auto termPath = spy.path(Side::Terminal);
    if (options.json)
        print("{\"event\":\"ready\",\"cash_register\":" + concert_json::quote(crPath) +
              ",\"terminal\":" + concert_json::quote(termPath) + "}");
    else
        print("concert spy: cash register on " + crPath + ", terminal on " + termPath +
              "; Ctrl+C ends with a summary");
    std::fflush(stdout);

    spy.start();
    // The first signal ends the spy with its summary. A second one ends it at
    // once: an output that no longer takes lines (a pipe nobody reads) must
    // not keep it running.
    // The report's temporary file goes too (finishing guarded by ending).
    std::mutex ending;
    bool finishing = false;
    std::thread watcher([&spy, &ending, &finishing, &junitFile, signals] {
        int got = 0;
        sigwait(&signals, &got);
        spy.stop();
        sigwait(&signals, &got);
        std::lock_guard lock(ending);
        if (finishing)
            return;
        junitFile.reset();
        spy.removeLinks();
        static const char why[] = "concert spy: ended at a second signal, without its summary\n";
        [[maybe_unused]] const auto n = write(STDERR_FILENO, why, sizeof why - 1);
        _exit(128 + got);
    });

    vantelo::LineSettings line = options.line;
    SpyWatch watch(timingsFor([&line](std::size_t n) { return vantelo::lineTime(line, n); },
                              options.answerTimeout));
    auto &shared = spy.shared();
    // With --hex, each side's bytes since its last event: stray bytes and a
    // bad or cut-short frame are followed by a HEX line of theirs, whichever
    // way the event came (a byte, a timer, the end).
    HexView hexViews[2];
    const auto hexAfter = [&](const SpyEvent &event) {
        if (!options.hex || event.kind == SpyEvent::Kind::Note)
            return;
        HexView &view = hexViews[event.from == Side::CashRegister ? 0 : 1];
        if (event.kind == SpyEvent::Kind::Noise) {
            // The byte that ended a run of stray bytes is not one of them.
            print(view.line(options.json, clock, event.at, event.from, event.length));
            view.drop(event.length);
            return;
        }
        if (event.kind == SpyEvent::Kind::Frame && !event.good)
            print(view.line(options.json, clock, event.at, event.from, std::string::npos));
        view.clear();
    };
    const auto show = [&](const std::vector<SpyEvent> &events) {
        for (const auto &event : events) {
            print(options.json ? jsonLine(event, clock) : humanLine(event, clock));
            hexAfter(event);
            if (!capture)
                continue;
            if (event.kind == SpyEvent::Kind::Note)
                capture->note(std::string(noteName(event.note)) + ": " + event.text,
                              wall(event.at));
            else if (event.kind == SpyEvent::Kind::Frame && event.answerFields)
                capture->note("outcome: " + answerSummary(*event.answerFields), wall(event.at));
        }
    };
    std::deque<Item> batch;
    for (bool stopping = false; !stopping;) {
        {
            std::unique_lock lock(shared.mutex);
            const auto ready = [&] { return !shared.queue.empty() || shared.stop; };
            shared.decoderWaiting = true;
            if (const auto deadline = watch.deadline())
                shared.changed.wait_until(lock, *deadline, ready);
            else
                shared.changed.wait(lock, ready); // idle: no timer
            shared.decoderWaiting = false;
            if (!shared.queue.empty() && !shared.stop) {
                // Bytes come in bursts (an exchange is a dozen of them within
                // a millisecond): decoded a little later, in one go, so that
                // decoding and printing stay off the line's path.
                lock.unlock();
                std::this_thread::sleep_for(kDecodeDelay);
                lock.lock();
            }
            batch.swap(shared.queue);
            shared.queuedBytes = 0;
            stopping = shared.stop && batch.empty();
        }
        for (auto &item : batch) {
            if (capture) {
                if (item.lineEvent.empty())
                    capture->bytes(item.side == Side::CashRegister
                                       ? vantelo::CaptureDirection::ToTerminal
                                       : vantelo::CaptureDirection::ToCashRegister,
                                   reinterpret_cast<const std::uint8_t *>(item.bytes.data()),
                                   item.bytes.size(), wall(item.at));
                else
                    capture->note(item.lineEvent + ": " + std::string(sideName(item.side)) +
                                      ": " + item.text,
                                  wall(item.at));
                captureFailure();
            }
            if (item.lineEvent.empty()) {
                if (!options.hex) {
                    watch.feed(item.at, item.side,
                               reinterpret_cast<const std::uint8_t *>(item.bytes.data()),
                               item.bytes.size());
                    show(watch.takeEvents());
                    continue;
                }
                // Byte by byte, so that each event knows the bytes it came from:
                // what the time until this byte brought (a frame cut short)
                // is told before the byte joins its side's bytes.
                HexView &view = hexViews[item.side == Side::CashRegister ? 0 : 1];
                watch.tick(item.at);
                show(watch.takeEvents());
                for (const char c : item.bytes) {
                    const auto byte = static_cast<std::uint8_t>(c);
                    view.add(byte);
                    watch.feed(item.at, item.side, &byte, 1);
                    show(watch.takeEvents());
                }
                continue;
            }
            watch.tick(item.at);
            show(watch.takeEvents());
            const std::string text = item.lineEvent == "line-lost"
                                         ? "lost: " + item.text + "; the other side is kept"
                                         : "back: " + item.text;
            print(lineEventLine(options.json, item.lineEvent, item.at, clock, item.side, text));
        }
        batch.clear();
        watch.tick(std::chrono::steady_clock::now());
        show(watch.takeEvents());
    }
    // The first signal ends the spy within a second, whatever the sides do:
    // a forwarder still writing to a side that does not read is left behind.
    const bool joined = spy.joinUntil(std::chrono::steady_clock::now() + kJoinWait);
    {
        std::lock_guard lock(ending);
        finishing = true;
    }
    pthread_kill(watcher.native_handle(), SIGTERM); // its second wait
    watcher.join();

    const auto end = std::chrono::steady_clock::now();
    watch.finish(end);
    show(watch.takeEvents());
    capture.reset(); // what it held back, written
    std::uint64_t notDelivered = 0;
    {
        std::lock_guard lock(shared.mutex);
        notDelivered = shared.undeliveredBytes;
        if (shared.undecodedBytes > 0 || shared.undeliveredBytes > 0)
            std::fprintf(stderr,
                         "concert spy: %llu bytes forwarded but not decoded (the output did not "
                         "keep up), %llu bytes not delivered (a side was lost or did not read)\n",
                         static_cast<unsigned long long>(shared.undecodedBytes),
                         static_cast<unsigned long long>(shared.undeliveredBytes));
    }
    print(options.json ? jsonSummary(watch, notDelivered) : humanSummary(watch, notDelivered));
    std::fflush(stdout);

    if (!options.junit.empty()) {
        concert_cli::JUnitSuite suite;
        suite.name = "concert spy";
        suite.seconds = secondsBetween(start, end);
        suite.timestamp = startedAt;
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        const auto &settings = options.line;
        suite.properties = {
            {"cash_register", crPath},
            {"terminal", termPath},
            {"line", std::to_string(settings.speed) + " " + std::to_string(settings.dataBits) + " " +
                         std::string(vantelo::parityName(settings.parity)) + " " +
                         std::string(vantelo::stopBitsName(settings.stopBits))},
            {"host", host},
        };
        for (const auto &c : watch.cases()) {
            concert_cli::JUnitCase test;
            test.name = std::to_string(c.number) + ": " + c.name;
            test.seconds = secondsBetween(c.start, c.end);
            if (!c.failures.empty()) {
                std::string text;
                for (const auto &f : c.failures)
                    text += (text.empty() ? "" : "\n") + f;
                test.failure = text;
                test.failureType = std::string(noteName(c.firstNote));
            }
            test.systemOut = c.answer.empty() ? "no answer seen" : "answer: " + c.answer;
            suite.cases.push_back(std::move(test));
        }
        if (const auto error = junitFile->commit(concert_cli::junitXml(suite))) {
            std::fprintf(stderr, "concert spy: the JUnit report cannot be written: %s\n",
                         concert_json::printable(*error).c_str());
            return leave(spy, joined, kExitOutput);
        }
    }
    return leave(spy, joined, 0);
}

} // namespace concert_spy
