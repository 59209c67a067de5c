// concert: sends requests to a card payment terminal from the command line,
// through libVantelo.so, and prints one line per request.
#include "arguments.h"
#include "json_line.h"
#include "junit.h"
#include "line_framing.h"
#include "outcomes.h"
#include "ports.h"
#include "report.h"
#include "replay_main.h"
#include "serial_port.h"
#include "spy_main.h"
#include "summary.h"
#include "trace_file.h"
#include "vantelo.h"
#include "write_signals.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifndef CONCERT_VERSION
#define CONCERT_VERSION "unknown"
#endif

namespace {

using namespace concert_cli;
using concert_json::oneLine;
using concert_json::printable;
using Clock = std::chrono::steady_clock;

std::string lastOutcomeText() {
    std::string text(256, '\0');
    auto length = GetLastOutcomeText(text.data(), static_cast<int32_t>(text.size()));
    if (length >= static_cast<int32_t>(text.size())) {
        text.resize(static_cast<std::size_t>(length) + 1);
        length = GetLastOutcomeText(text.data(), static_cast<int32_t>(text.size()));
    }
    text.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    return text;
}

// SIGINT, SIGTERM and SIGHUP (the terminal closed, an ssh session dropped)
// are blocked in every thread (the library's included) and taken by one
// thread with sigwait, which asks the library to stop: the request under way
// then ends as a stopped one, the frame under way finished and EOT sent,
// however many times the signal comes.
class StopSignals {
public:
    // Held back from here on, for the watcher to take once it runs.
    static sigset_t block() {
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        sigaddset(&signals, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        return signals;
    }
    StopSignals() {
        signals_ = block();
        watcher_ = std::thread([this] {
            for (;;) {
                int signal = 0;
                if (sigwait(&signals_, &signal) != 0)
                    continue;
                if (finishing_.load())
                    return;
                // Counted before the stop reaches the library: the request it
                // ends must find the run stopped, or the next one would start.
                {
                    std::lock_guard lock(mutex_);
                    ++count_;
                }
                StopTransac();
                changed_.notify_all();
            }
        });
    }
    ~StopSignals() {
        finishing_.store(true);
        pthread_kill(watcher_.native_handle(), SIGTERM);
        watcher_.join();
    }
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    bool stopped() const { return count() > 0; }
    // How many stop signals came; a second one also ends the wait for a
    // late answer.
    int count() const {
        std::lock_guard lock(mutex_);
        return count_;
    }
    // Waits up to the timeout for another signal; the count after it.
    int waitFor(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        const int before = count_;
        changed_.wait_for(lock, timeout, [&] { return count_ != before; });
        return count_;
    }

private:
    sigset_t signals_{};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
    std::atomic<bool> finishing_{false};
    std::thread watcher_;
};

// While a request waits, a line on standard error (a terminal only) that
// tells how long it has waited, once a second after the first; and a planned
// stop ("stop_after"), asked from here as the tool's "Annuler" asks it: from
// inside the request's wait, so that it can never reach another request.
struct Progress {
    Clock::time_point start;
    long shownSeconds = 0;
    bool show = false;
    std::optional<Clock::time_point> stopAt;
    bool stopAsked = false;

    static Progress &current() {
        static Progress progress;
        return progress;
    }
    static void onWait() {
        auto &p = current();
        const auto now = Clock::now();
        if (p.stopAt && !p.stopAsked && now >= *p.stopAt) {
            p.stopAsked = true;
            StopTransac();
        }
        if (!p.show)
            return;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - p.start).count();
        if (seconds >= 1 && seconds != p.shownSeconds) {
            p.shownSeconds = static_cast<long>(seconds);
            std::fprintf(stderr, "\rwaiting for the terminal… %ld s, Ctrl+C stops", p.shownSeconds);
            std::fflush(stderr);
        }
    }
    void begin(const Request &request) {
        start = Clock::now();
        shownSeconds = 0;
        stopAsked = false;
        stopAt.reset();
        if (request.stopAfterMs)
            stopAt = start + std::chrono::milliseconds(*request.stopAfterMs);
    }
    void end() {
        if (shownSeconds > 0) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
        }
    }
};

RequestReport run(const Request &request) {
    RequestReport report;
    report.request = request;
    char card = request.card;
    // Exact: a number of cents over 100 is the nearest double to the amount,
    // which the library sends rounded to cents.
    const double amount = static_cast<double>(request.amountCents) / 100.0;
    const auto start = Clock::now();
    switch (request.kind) {
    case RequestKind::Test:
        report.result = TestNoDll();
        break;
    case RequestKind::Debit:
        report.result = DebitCB(request.till, amount, &card);
        break;
    case RequestKind::Credit:
        report.result = CreditCB(request.till, amount, &card);
        break;
    case RequestKind::Cancel:
        report.result = AnnulationCB(request.till, amount, &card);
        break;
    case RequestKind::Duplicate:
        report.result = DuplicataCB(request.till, amount, &card);
        break;
    case RequestKind::Cheque:
        report.result = Cheque(request.till, amount);
        card = 'C';
        break;
    }
    report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (request.kind != RequestKind::Test) {
        report.outcome = GetLastOutcome();
        report.outcomeText = lastOutcomeText();
        report.cardType = card;
    } else {
        report.outcome = report.result == 16 ? VANTELO_OUTCOME_OK : VANTELO_OUTCOME_INTERNAL_ERROR;
    }
    return report;
}

// A COM number whose VANTELO_COM<n> is unset, for --device: the library opens
// ports by number, and that variable names the device of one.
int unusedPortNumber() {
    for (int n = 99; n >= 1; --n)
        if (!std::getenv(("VANTELO_COM" + std::to_string(n)).c_str()))
            return n;
    return 99;
}

// Writes the whole text to a descriptor; false with errno on a failure.
bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const auto n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Standard output, written unbuffered and checked line by line. Once a write
// fails, standard error says so, the lines that could not be printed go there
// too (a result is never lost), and the run sends no further request.
class Output {
public:
    // In a run of several terminals, each line names its own: a JSON line
    // gets a "device" member first, a line for people the name in front.
    void nameTerminal(std::string name, bool json) {
        terminal_ = std::move(name);
        json_ = json;
    }
    bool line(const std::string &text) { return write(named(text) + "\n"); }
    bool write(const std::string &text) {
        if (!failed_) {
            const auto written = concert_cli::writeLine(STDOUT_FILENO, printable(text));
            if (written == concert_cli::LineWritten::Whole)
                return true;
            failed_ = true;
            std::fprintf(stderr,
                         "concert: standard output cannot be written: %s; no further request is "
                         "sent%s\n",
                         std::strerror(errno),
                         written == concert_cli::LineWritten::Piece
                             ? " (a piece of the line below was written)"
                         : written == concert_cli::LineWritten::Cut
                             ? " (the piece of the line below it took was cut off again)"
                             : "");
        }
        std::fprintf(stderr, "concert: not printed: %s%s", printable(text).c_str(),
                     text.ends_with('\n') ? "" : "\n");
        return false;
    }
    bool failed() const { return failed_; }

private:
    std::string named(const std::string &text) const {
        if (terminal_.empty())
            return text;
        // A line that names its device itself (a line that cannot be opened) keeps its own.
        if (json_ && text.starts_with('{') && text.find("\"device\":") != std::string::npos)
            return text;
        if (json_ && text.starts_with('{'))
            return "{\"device\":" + concert_json::quote(terminal_) +
                   (text.starts_with("{}") ? "" : ",") + text.substr(1);
        return terminal_ + ": " + text;
    }
    bool failed_ = false;
    std::string terminal_;
    bool json_ = false;
};

// A descriptor 0, 1 or 2 that is closed gets /dev/null, so that no file the
// run opens (the line itself) can take its number and receive its output.
// Standard output gets it read-only: writes to it fail, as they should.
// Returns false when standard output was closed.
bool holdStandardDescriptors() {
    bool outputOpen = true;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (fd == STDOUT_FILENO)
            outputOpen = false;
        const int held = open("/dev/null", (fd == STDERR_FILENO ? O_WRONLY : O_RDONLY));
        if (held >= 0 && held != fd) {
            dup2(held, fd);
            close(held);
        }
    }
    return outputOpen;
}

std::optional<Answer> lastAnswer() {
    Answer answer;
    char currency[4] = {};
    if (GetLastAnswer(&answer.till, &answer.status, &answer.amountCents, currency,
                      &answer.cardType) != 1)
        return std::nullopt;
    currency[3] = '\0';
    answer.currency = currency;
    return answer;
}

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One terminal's run among several in parallel (a child process): its name,
// and the pipe that takes its result and its JUnit suite to the parent.
struct Lane {
    std::string name;
    int resultFd = -1;
};

// The loaded library's file, as the dynamic linker found it
// ("/usr/lib/x86_64-linux-gnu/libVantelo.so.1.0.0"); empty when unknown.
std::string libraryFile() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&TestNoDll), &info) == 0 || !info.dli_fname)
        return {};
    char real[PATH_MAX];
    return realpath(info.dli_fname, real) ? std::string(real) : std::string(info.dli_fname);
}

// What a JUnit suite says of its run: where it went and with what.
std::vector<std::pair<std::string, std::string>> runProperties(const Settings &settings) {
    const auto &line = settings.line;
    std::string lineText = std::to_string(line.speed) + " " + std::to_string(line.dataBits);
    lineText += " " + std::string(vantelo::parityName(line.parity));
    lineText += " " + std::string(vantelo::stopBitsName(line.stopBits));
    const std::string file = libraryFile();
    const auto so = file.rfind(".so.");
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return {
        {"device", settings.targets.empty() ? Target{line.portNumber, line.device}.name()
                                            : settings.targets[0].name()},
        {"line", lineText},
        {"concert.version", CONCERT_VERSION},
        {"library", file},
        {"library.version", so == std::string::npos ? "" : file.substr(so + 4)},
        {"host", host},
    };
}

int runAll(const Settings &settings, Output &output, const Lane *lane = nullptr) {
    // A stop signal from here on stops the run in order (its report written).
    StopSignals::block();
    const auto startedAtMs = nowMs();
    const auto started = Clock::now();
    // The report's file is made first: a path that cannot be written refuses
    // the run before anything is sent.
    AtomicFile junitFile;
    if (!settings.junit.empty() && !lane) {
        if (const auto error = junitFile.open(settings.junit)) {
            std::fprintf(stderr, "concert: the JUnit report cannot be written: %s\n",
                         printable(*error).c_str());
            return kExitOutput;
        }
    }

    // The environment first: the library reads it, and no thread runs yet.
    if (!settings.trace.empty())
        setenv("VANTELO_TRACE", settings.trace.c_str(), 1);
    if (!settings.capture.empty())
        setenv("VANTELO_CAPTURE", settings.capture.c_str(), 1);
    if (settings.timeoutMs) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%lld.%03lld", *settings.timeoutMs / 1000,
                      *settings.timeoutMs % 1000);
        setenv("VANTELO_ANSWER_TIMEOUT", seconds, 1);
    }
    int port = settings.line.portNumber;
    if (!settings.line.device.empty()) {
        port = unusedPortNumber();
        setenv(("VANTELO_COM" + std::to_string(port)).c_str(), settings.line.device.c_str(), 1);
    }

    // A trace that cannot be written is skipped by the library without a word;
    // the person who asked for it is told once.
    // It is checked as the library opens it: never through a link, only a
    // regular file of this user.
    // The same for a trace asked for through VANTELO_TRACE.
    const char *inherited = std::getenv("VANTELO_TRACE");
    const std::string tracePath =
        !settings.trace.empty() ? settings.trace : (inherited ? inherited : "");
    if (!tracePath.empty() && !lane) {
        if (const std::string why = vantelo::trace_file::refusal(tracePath); !why.empty())
            std::fprintf(stderr,
                         "concert: the trace %s cannot be written: %s; going on without it\n",
                         printable(tracePath).c_str(), oneLine(why).c_str());
    }

    // The capture is opened by the same rules.
    const char *capturePath = std::getenv("VANTELO_CAPTURE");
    if (capturePath && *capturePath) {
        if (const std::string why = vantelo::trace_file::refusal(capturePath); !why.empty())
            std::fprintf(stderr,
                         "concert: the capture %s cannot be written: %s; going on without it\n",
                         printable(capturePath).c_str(), printable(why).c_str());
    }

    StopSignals signals;
    RunStatus status;
    JunitReport junit;
    RunSummary summary;
    const bool line = settings.needsLine();

    // The requests that ran, in order.
    std::vector<const Request *> ran;
    // The request a late answer answers: the last one that ran with its till
    // and its amount; none when no request matches.
    auto answeredBy = [&ran](const LateAnswer &late) -> const Request * {
        for (auto it = ran.rbegin(); it != ran.rend(); ++it)
            if ((*it)->kind != RequestKind::Test && (*it)->till == late.answer.till &&
                (*it)->amountCents == late.answer.amountCents)
                return *it;
        return nullptr;
    };

    // The late answers the library kept, each printed on its own line.
    // Takes and prints the kept late answers; true when one of them is for
    // `awaited` (its till and its amount).
    auto takeLateAnswers = [&](const Request *awaited = nullptr) {
        bool awaitedCame = false;
        // Bounded, in case a line floods the library with answers: the rest
        // are taken at the next call.
        for (int n = 0; n < 1000; ++n) {
            LateAnswer late;
            char currency[4] = {};
            if (TakeLateAnswer(&late.receivedAtMs, &late.answer.till, &late.answer.status,
                               &late.answer.amountCents, currency, &late.answer.cardType) != 1)
                break;
            currency[3] = '\0';
            late.answer.currency = currency;
            const Request *answers = answeredBy(late);
            output.line(settings.json ? lateAnswerJsonLine(late, answers)
                                      : lateAnswerHumanLine(late));
            ++summary.lateAnswers;
            if (movedOtherMoney(late, answers))
                ++summary.moneyNotAsked;
            status.lateAnswer(late, answers);
            junit.lateAnswer(late, answers);
            if (awaited && late.answer.till == awaited->till &&
                late.answer.amountCents == awaited->amountCents)
                awaitedCame = true;
        }
        return awaitedCame;
    };

    // The line is opened before the first request that needs it: a test before
    // it runs and prints its line whatever the line does.
    bool opened = false;
    std::optional<int> openFault; // the exit status when the line could not be opened
    auto openLine = [&](const Request &request) {
        const auto result = InitialiseConcert(port, settings.line.speed, settings.line.dataBits,
                                              static_cast<int>(settings.line.parity),
                                              static_cast<int>(settings.line.stopBits));
        if (result == VANTELO_INIT_OK) {
            opened = true;
            return;
        }
        const auto why = lastOutcomeText();
        const auto outcome = GetLastOutcome();
        junit.lineNotOpened(request, std::string(outcomeName(outcome)), why);
        if (result == VANTELO_INIT_OPEN_FAILED) {
            if (settings.json) {
                const std::string device = settings.line.device.empty()
                                               ? "COM" + std::to_string(port)
                                               : settings.line.device;
                // Among several terminals every object starts with its device.
                output.line(openFailureJsonLine(device, result, outcome, why, lane != nullptr));
            } else if (lane) {
                output.line("the line cannot be opened: " + why); // named by its terminal
            }
            std::fprintf(stderr, "concert: the line cannot be opened: %s\n", oneLine(why).c_str());
            openFault = kExitLine;
            status.lineNotOpened();
        } else {
            // A setting the library refuses before it opens anything.
            std::fprintf(stderr, "concert: %s (see --help)\n", oneLine(why).c_str());
            openFault = kExitUsage;
        }
    };
    const bool showProgress = line && isatty(STDERR_FILENO);
    const bool plannedStops = std::any_of(settings.requests.begin(), settings.requests.end(),
                                          [](const Request &r) { return r.stopAfterMs.has_value(); });
    const bool waitHook = showProgress || plannedStops;
    Progress::current().show = showProgress;

    std::size_t done = 0;
    const char *notRunBecause = nullptr;
    // The last request the terminal may still answer: it took it, and the
    // request ended without its answer.
    const Request *lastUnanswered = nullptr;
    for (const auto &request : settings.requests) {
        takeLateAnswers();
        if (request.isPause() && !output.failed() && !signals.stopped() &&
            !(settings.stopOnFailure && status.failed())) {
            // A stop signal ends the pause, and the run, at once.
            const auto until = Clock::now() + std::chrono::milliseconds(*request.pauseMs);
            while (!signals.stopped() && Clock::now() < until)
                signals.waitFor(std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - Clock::now() + std::chrono::milliseconds(1)));
            ++done;
            continue;
        }
        if (output.failed()) {
            notRunBecause = "not run: standard output could not be written";
            break;
        }
        if (signals.stopped()) {
            notRunBecause = "not run: the run was stopped by a signal";
            break;
        }
        if (settings.stopOnFailure && status.failed()) {
            notRunBecause = "not run: --stop-on-failure after a failure";
            break;
        }
        if (request.kind != RequestKind::Test && !opened) {
            openLine(request);
            if (openFault) {
                ++done; // its test case holds the error
                ++summary.requests;
                // Among several terminals, one that cannot be opened ran none of its requests.
                ++(lane ? summary.notRun : summary.notMet);
                notRunBecause = "not run: the line cannot be opened";
                break;
            }
            if (waitHook)
                SetWaitCallback(&Progress::onWait);
        }
        if (waitHook)
            Progress::current().begin(request);
        auto report = run(request);
        if (request.kind != RequestKind::Test)
            report.answer = lastAnswer();
        if (waitHook)
            Progress::current().end();
        ++done;
        if (request.kind != RequestKind::Test)
            lastUnanswered = report.outcome == VANTELO_OUTCOME_STOPPED ||
                                     report.outcome == VANTELO_OUTCOME_NO_ANSWER
                                 ? &request
                                 : nullptr;
        // Held back by an earlier request's late acceptance: that acceptance
        // is printed first, as it came first.
        if (report.outcome == VANTELO_OUTCOME_HELD_BACK)
            takeLateAnswers();
        output.line(settings.json ? jsonLine(report) : humanLine(report));
        ++summary.requests;
        ++(met(report) ? summary.met : summary.notMet);
        if (movedOtherMoney(report))
            ++summary.moneyNotAsked;
        status.request(report);
        junit.request(report);
        // A request held back sent nothing: no late answer can be its.
        if (report.outcome != VANTELO_OUTCOME_HELD_BACK)
            ran.push_back(&request);
        // What the request left kept: an acceptance for another till.
        takeLateAnswers();
    }
    for (std::size_t i = done; i < settings.requests.size(); ++i)
        if (!settings.requests[i].isPause()) {
            junit.notRun(settings.requests[i], notRunBecause ? notRunBecause : "not run");
            ++summary.requests;
            ++summary.notRun;
        }
    // Stopped before the last request ran: the run is not the whole of them.
    if (signals.stopped() && done < settings.requests.size())
        status.stoppedEarly();
    // The terminal may still be answering the last request: the link stays
    // open a while, so that its answer is acknowledged, kept and reported
    // rather than left unanswered. A second signal ends the wait.
    if (opened && lastUnanswered && settings.lateWaitMs > 0 && signals.count() < 2) {
        std::fprintf(stderr,
                     "concert: waiting %lld.%03lld s for a late answer to the last request "
                     "(a second Ctrl+C ends the wait)\n",
                     settings.lateWaitMs / 1000, settings.lateWaitMs % 1000);
        const auto deadline = Clock::now() + std::chrono::milliseconds(settings.lateWaitMs);
        // Until its own answer comes: an earlier request's late answer,
        // kept meanwhile, does not end the wait.
        while (Clock::now() < deadline && !takeLateAnswers(lastUnanswered)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // The library tells no one when it keeps an answer: it is looked
            // for every 20 ms.
            if (signals.waitFor(std::min(left, std::chrono::milliseconds(20))) >= 2)
                break;
        }
    }
    if (opened) {
        SetWaitCallback(nullptr);
        FinaliseConcert();
    }
    // What came after the last request, up to the close.
    takeLateAnswers();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    summary.seconds = seconds;
    if (!settings.json)
        output.line(summaryLine(summary));
    if (output.failed())
        status.outputFailed();

    auto suite = junit.suite(lane ? lane->name : "concert", startedAtMs, seconds);
    suite.properties = runProperties(settings);
    if (!settings.junit.empty() && !lane) {
        if (const auto error = junitFile.commit(junitXml(suite))) {
            std::fprintf(stderr, "concert: the JUnit report cannot be written: %s\n",
                         printable(*error).c_str());
            status.outputFailed();
        }
    }
    const int code = openFault == kExitUsage && !output.failed() ? kExitUsage : status.code();
    if (lane) {
        // The parent ranks the runs by the exit table's order: a run only
        // stopped early (7) comes after every request that missed.
        JUnitCounts counts;
        const std::string element = settings.junit.empty() ? "" : suiteElement(suite, counts);
        const bool onlyStopped = code == VANTELO_TR_NOT_COMPLETED && !status.failed();
        char head[320];
        std::snprintf(head, sizeof head, "%d %d %zu %zu %zu %zu %.6f %zu %zu %zu %zu %zu %zu\n", code,
                      onlyStopped ? 1 : 0, counts.tests, counts.failures, counts.errors,
                      counts.skipped, counts.seconds, summary.requests, summary.met,
                      summary.notMet, summary.notRun, summary.lateAnswers, summary.moneyNotAsked);
        writeAll(lane->resultFd, head);
        writeAll(lane->resultFd, element);
    }
    return code;
}

// Where an exit status stands in the exit table's order (the first that
// applies wins): higher is worse.
int exitRank(int code, bool onlyStopped) {
    if (code == kExitOutput)
        return 7;
    if (code == kExitUsage)
        return 6;
    if (code == kExitMoneyNotAsked)
        return 5;
    if (code >= 2 && code <= 7)
        return onlyStopped ? 1 : 4;
    if (code == kExitAcceptedUnwanted)
        return 3;
    if (code == kExitLine)
        return 2;
    return code == kExitOk ? 0 : 7;
}

// Several terminals: one child process each (the library holds one link in a
// process), started together with the requests for it; their lines go to
// standard output as they come, each naming its terminal; the JUnit report
// holds one suite per terminal; the exit status is the worst of them.
int runParallel(const Settings &settings, Output &output) {
    const auto started = Clock::now();
    // Everything that can refuse the run is checked before any child starts.
    AtomicFile junitFile;
    if (!settings.junit.empty()) {
        if (const auto error = junitFile.open(settings.junit)) {
            std::fprintf(stderr, "concert: the JUnit report cannot be written: %s\n",
                         printable(*error).c_str());
            return kExitOutput;
        }
    }
    const char *inherited = std::getenv("VANTELO_TRACE");
    const std::string tracePath =
        !settings.trace.empty() ? settings.trace : (inherited ? inherited : "");
    if (!tracePath.empty())
        if (const std::string why = vantelo::trace_file::refusal(tracePath); !why.empty())
            std::fprintf(stderr,
                         "concert: the trace %s cannot be written: %s; going on without it\n",
                         printable(tracePath).c_str(), printable(why).c_str());

    // The stop signals are held back before the children start (they inherit
    // that) and read here through a descriptor, to be passed on.
    sigset_t signals = StopSignals::block();
    sigaddset(&signals, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);

    struct Child {
        pid_t pid = -1;
        int fd = -1;
        std::string result;
    };
    std::vector<Child> children(settings.targets.size());
    for (std::size_t i = 0; i < settings.targets.size(); ++i) {
        int fds[2];
        if (pipe(fds) != 0) {
            std::fprintf(stderr, "concert: %s\n", std::strerror(errno));
            children.resize(i);
            break;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            if (signalFd >= 0)
                close(signalFd);
            for (std::size_t k = 0; k < i; ++k)
                close(children[k].fd);
            sigset_t child;
            sigemptyset(&child);
            sigaddset(&child, SIGCHLD);
            pthread_sigmask(SIG_UNBLOCK, &child, nullptr);
            const auto &target = settings.targets[i];
            Output mine;
            mine.nameTerminal(target.name(), settings.json);
            const Lane lane{target.name(), fds[1]};
            const int code = runAll(settings.forTarget(target), mine, &lane);
            close(fds[1]);
            _exit(code);
        }
        close(fds[1]);
        if (pid < 0) {
            std::fprintf(stderr, "concert: %s\n", std::strerror(errno));
            close(fds[0]);
            children.resize(i);
            break;
        }
        children[i].pid = pid;
        children[i].fd = fds[0];
    }

    // Each child's result, read to its end; a stop signal sent to concert
    // alone (kill, not the terminal's Ctrl+C, which reaches them all) is
    // passed on to every child.
    for (;;) {
        std::vector<pollfd> polled;
        for (const auto &c : children)
            if (c.fd >= 0)
                polled.push_back({c.fd, POLLIN, 0});
        if (polled.empty())
            break;
        if (signalFd >= 0)
            polled.push_back({signalFd, POLLIN, 0});
        if (poll(polled.data(), polled.size(), -1) < 0 && errno != EINTR)
            break;
        for (const auto &p : polled) {
            if (!p.revents)
                continue;
            if (p.fd == signalFd) {
                signalfd_siginfo info{};
                if (read(signalFd, &info, sizeof info) == sizeof info &&
                    info.ssi_signo != SIGCHLD && info.ssi_code != SI_KERNEL)
                    for (const auto &c : children)
                        if (c.pid > 0)
                            kill(c.pid, static_cast<int>(info.ssi_signo));
                continue;
            }
            for (auto &c : children) {
                if (c.fd != p.fd)
                    continue;
                char buffer[8192];
                const auto n = read(c.fd, buffer, sizeof buffer);
                if (n > 0) {
                    c.result.append(buffer, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    close(c.fd);
                    c.fd = -1;
                }
            }
        }
    }
    if (signalFd >= 0)
        close(signalFd);

    int worst = kExitOk;
    int worstRank = 0;
    std::vector<std::pair<JUnitCounts, std::string>> suites;
    RunSummary total;
    for (std::size_t i = 0; i < children.size(); ++i) {
        auto &c = children[i];
        int status = 0;
        while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
        }
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : kExitOutput;
        int onlyStopped = 0;
        JUnitCounts counts;
        RunSummary run;
        const auto newline = c.result.find('\n');
        if (newline == std::string::npos ||
            std::sscanf(c.result.c_str(), "%d %d %zu %zu %zu %zu %lf %zu %zu %zu %zu %zu %zu", &code,
                        &onlyStopped, &counts.tests, &counts.failures, &counts.errors,
                        &counts.skipped, &counts.seconds, &run.requests, &run.met, &run.notMet,
                        &run.notRun, &run.lateAnswers, &run.moneyNotAsked) != 13) {
            // Ended without its result (killed): nothing it did is vouched for.
            std::fprintf(stderr, "concert: the run on %s ended without its result\n",
                         printable(settings.targets[i].name()).c_str());
            code = kExitOutput;
        } else {
            total.add(run);
            if (!settings.junit.empty())
                suites.emplace_back(counts, c.result.substr(newline + 1));
        }
        if (const int rank = exitRank(code, onlyStopped != 0); rank > worstRank) {
            worstRank = rank;
            worst = code;
        }
    }
    if (children.size() < settings.targets.size())
        worst = kExitOutput;
    total.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (!settings.json && !output.line("all " + std::to_string(children.size()) +
                                       " terminals: " + summaryLine(total)))
        worst = kExitOutput;
    if (!settings.junit.empty()) {
        if (const auto error = junitFile.commit(junitDocument("concert", suites))) {
            std::fprintf(stderr, "concert: the JUnit report cannot be written: %s\n",
                         printable(*error).c_str());
            worst = kExitOutput;
        }
    }
    return worst;
}

// While the requests are read (a batch on standard input may wait for its
// writer), nothing has been sent: a stop signal ends the run there, with 7
// and a word, rather than by the signal's default action. While the command
// line is read, standard input becomes /dev/null (the read under way ends)
// and main ends the run, its --junit report replaced by the refusal; after,
// until StopSignals takes them, the run ends at once.
volatile sig_atomic_t readingRequests = 0;
volatile sig_atomic_t stoppedWhileReading = 0;
constexpr char kStoppedWhileReadingLine[] =
    "concert: stopped by a signal while reading the requests; nothing was sent\n";
// The same words without "concert: " and the newline, for the report.
constexpr std::string_view kStoppedWhileReading =
    std::string_view(kStoppedWhileReadingLine).substr(9, sizeof kStoppedWhileReadingLine - 11);

void stopWhileReading(int) {
    if (readingRequests) {
        stoppedWhileReading = 1;
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            close(null);
        }
        return;
    }
    [[maybe_unused]] const auto n =
        write(STDERR_FILENO, kStoppedWhileReadingLine, sizeof kStoppedWhileReadingLine - 1);
    _exit(VANTELO_TR_NOT_COMPLETED);
}

void catchStopWhileReading() {
    struct sigaction action {};
    action.sa_handler = &stopWhileReading;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
}

} // namespace

int main(int argc, char **argv) {
    // Closed standard descriptors are held first, so that no device opened
    // later can take their number and receive the output.
    const bool outputOpen = holdStandardDescriptors();
    // A reader that has gone away or a file at its size limit is an output
    // error (74; the trace's lines dropped), not a silent death in the middle
    // of a request. The same for the spy.
    concert_process::ignoreWriteSignals();
    // concert spy reads its own options.
    if (argc > 1 && std::string_view(argv[1]) == "spy")
        return concert_spy::spyMain(argc - 1, argv + 1);
    if (argc > 1 && std::string_view(argv[1]) == "replay")
        return concert_replay::replayMain(argc - 1, argv + 1);
    catchStopWhileReading();
    Output output;
    readingRequests = 1;
    const auto parsed = parseArguments(argc, argv);
    readingRequests = 0;
    if (std::holds_alternative<ShowHelp>(parsed))
        return output.write(helpText()) ? kExitOk : kExitOutput;
    if (std::holds_alternative<ShowVersion>(parsed))
        return output.line("concert " CONCERT_VERSION) ? kExitOk : kExitOutput;
    if (const auto *ports = std::get_if<ShowPorts>(&parsed))
        return output.write(portsText(listPorts(vantelo::defaultPortsFiles()), ports->json))
                   ? kExitOk
                   : kExitOutput;
    const auto refuse = [](const Usage &usage) {
        std::fprintf(stderr, "concert: %s (see --help)\n", printable(usage.message).c_str());
        // The report of an earlier run must not pass for this one's.
        if (!usage.junit.empty())
            if (const auto error =
                    writeFileAtomically(usage.junit, refusalXml(usage.message, nowMs()));
                !error.empty())
                std::fprintf(stderr, "concert: the JUnit report cannot be written: %s\n",
                             printable(error).c_str());
        return kExitUsage;
    };
    if (stoppedWhileReading) {
        const auto *usage = std::get_if<Usage>(&parsed);
        const auto *settings = std::get_if<Settings>(&parsed);
        const std::string junit = usage ? usage->junit : settings ? settings->junit : "";
        std::fputs(kStoppedWhileReadingLine, stderr);
        // As for a refused run: an earlier run's report must not pass for this one's.
        if (!junit.empty())
            if (const auto error =
                    writeFileAtomically(junit, refusalXml(std::string(kStoppedWhileReading), nowMs()));
                !error.empty())
                std::fprintf(stderr, "concert: the JUnit report cannot be written: %s\n",
                             printable(error).c_str());
        return VANTELO_TR_NOT_COMPLETED;
    }
    if (const auto *usage = std::get_if<Usage>(&parsed))
        return refuse(*usage);
    if (!outputOpen) {
        std::fputs("concert: standard output is closed; no request is sent\n", stderr);
        return kExitOutput;
    }
    const auto &settings = std::get<Settings>(parsed);
    // Line settings the library would refuse (a speed it does not know, 1.5
    // stop bits with 8 data bits...) refuse the run as any bad argument, before
    // anything is opened or reported.
    vantelo::LineSettings line = settings.line;
    line.portNumber = 1; // the port was read, 1 to 99, by its own option
    if (const auto why = lineSettingsRefusal(line))
        return refuse(Usage{*why, settings.junit});
    if (settings.targets.size() > 1)
        return runParallel(settings, output);
    return runAll(settings, output);
}
