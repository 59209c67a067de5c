// concert: sends requests to a card payment terminal from the command line,
// through libVantelo.so, and prints one line per request.
#include "arguments.h"
#include "json_line.h"
#include "junit.h"
#include "ports.h"
#include "report.h"
#include "spy_main.h"
#include "trace_file.h"
#include "vantelo.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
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
    StopSignals() {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        sigaddset(&signals_, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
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
// tells how long it has waited, once a second after the first.
struct Progress {
    Clock::time_point start;
    long shownSeconds = 0;

    static Progress &current() {
        static Progress progress;
        return progress;
    }
    static void onWait() {
        auto &p = current();
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - p.start).count();
        if (seconds >= 1 && seconds != p.shownSeconds) {
            p.shownSeconds = static_cast<long>(seconds);
            std::fprintf(stderr, "\rwaiting for the terminal… %ld s, Ctrl+C stops", p.shownSeconds);
            std::fflush(stderr);
        }
    }
    void begin() {
        start = Clock::now();
        shownSeconds = 0;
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
    bool line(const std::string &text) { return write(text + "\n"); }
    bool write(const std::string &text) {
        if (!failed_) {
            if (writeAll(STDOUT_FILENO, printable(text)))
                return true;
            failed_ = true;
            std::fprintf(stderr,
                         "concert: standard output cannot be written: %s; no further request is "
                         "sent\n",
                         std::strerror(errno));
        }
        std::fprintf(stderr, "concert: not printed: %s%s", printable(text).c_str(),
                     text.ends_with('\n') ? "" : "\n");
        return false;
    }
    bool failed() const { return failed_; }

private:
    bool failed_ = false;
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

int runAll(const Settings &settings, Output &output) {
    const auto startedAtMs = nowMs();
    const auto started = Clock::now();
    // The report's file is made first: a path that cannot be written refuses
    // the run before anything is sent.
    AtomicFile junitFile;
    if (!settings.junit.empty()) {
        if (const auto error = junitFile.open(settings.junit)) {
            std::fprintf(stderr, "concert: the JUnit report cannot be written: %s\n",
                         printable(*error).c_str());
            return kExitOutput;
        }
    }

    // The environment first: the library reads it, and no thread runs yet.
    if (!settings.trace.empty())
        setenv("VANTELO_TRACE", settings.trace.c_str(), 1);
    if (settings.timeoutMs) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%lld.%03lld", *settings.timeoutMs / 1000,
                      *settings.timeoutMs % 1000);
        setenv("VANTELO_ANSWER_TIMEOUT", seconds, 1);
    }
    int port = settings.line.port;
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
    if (!tracePath.empty()) {
        if (const std::string why = vantelo::trace_file::refusal(tracePath); !why.empty())
            std::fprintf(stderr,
                         "concert: the trace %s cannot be written: %s; going on without it\n",
                         printable(tracePath).c_str(), oneLine(why).c_str());
    }

    StopSignals signals;
    RunStatus status;
    JunitReport junit;
    const bool line = settings.needsLine();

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
            output.line(settings.json ? lateAnswerJsonLine(late) : lateAnswerHumanLine(late));
            status.lateAnswer(late);
            junit.lateAnswer(late);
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
                                              settings.line.parityCode, settings.line.stopBitsCode);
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
                output.line(openFailureJsonLine(device, result, outcome, why));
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

    std::size_t done = 0;
    const char *notRunBecause = nullptr;
    // The last request the terminal may still answer: it took it, and the
    // request ended without its answer.
    const Request *lastUnanswered = nullptr;
    for (const auto &request : settings.requests) {
        takeLateAnswers();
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
                notRunBecause = "not run: the line cannot be opened";
                break;
            }
            if (showProgress)
                SetWaitCallback(&Progress::onWait);
        }
        if (showProgress)
            Progress::current().begin();
        auto report = run(request);
        if (request.kind != RequestKind::Test)
            report.answer = lastAnswer();
        if (showProgress)
            Progress::current().end();
        ++done;
        if (request.kind != RequestKind::Test)
            lastUnanswered = report.outcome == VANTELO_OUTCOME_STOPPED ||
                                     report.outcome == VANTELO_OUTCOME_NO_ANSWER
                                 ? &request
                                 : nullptr;
        output.line(settings.json ? jsonLine(report) : humanLine(report));
        status.request(report);
        junit.request(report);
    }
    for (std::size_t i = done; i < settings.requests.size(); ++i)
        junit.notRun(settings.requests[i], notRunBecause ? notRunBecause : "not run");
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
    if (output.failed())
        status.outputFailed();

    if (!settings.junit.empty()) {
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        if (const auto error = junitFile.commit(junit.xml(startedAtMs, seconds))) {
            std::fprintf(stderr, "concert: the JUnit report cannot be written: %s\n",
                         printable(*error).c_str());
            status.outputFailed();
        }
    }
    if (openFault == kExitUsage && !output.failed())
        return kExitUsage;
    return status.code();
}

} // namespace

int main(int argc, char **argv) {
    // Closed standard descriptors are held first, so that no device opened
    // later can take their number and receive the output.
    const bool outputOpen = holdStandardDescriptors();
    // concert spy reads its own options.
    if (argc > 1 && std::string_view(argv[1]) == "spy")
        return concert_spy::spyMain(argc - 1, argv + 1);
    // A reader that has gone away is an output error (74), not a silent death
    // between two requests.
    signal(SIGPIPE, SIG_IGN);
    Output output;
    const auto parsed = parseArguments(argc, argv);
    if (std::holds_alternative<ShowHelp>(parsed))
        return output.write(helpText()) ? kExitOk : kExitOutput;
    if (std::holds_alternative<ShowVersion>(parsed))
        return output.line("concert " CONCERT_VERSION) ? kExitOk : kExitOutput;
    if (const auto *ports = std::get_if<ShowPorts>(&parsed))
        return output.write(portsText(listPorts(vantelo::defaultPortsFiles()), ports->json))
                   ? kExitOk
                   : kExitOutput;
    if (const auto *usage = std::get_if<Usage>(&parsed)) {
        std::fprintf(stderr, "concert: %s (see --help)\n", printable(usage->message).c_str());
        return kExitUsage;
    }
    if (!outputOpen) {
        std::fputs("concert: standard output is closed; no request is sent\n", stderr);
        return kExitOutput;
    }
    return runAll(std::get<Settings>(parsed), output);
}
