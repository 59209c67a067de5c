// concert: sends requests to a card payment terminal from the command line,
// through libVantelo.so, and prints one line per request.
#include "arguments.h"
#include "ports.h"
#include "report.h"
#include "vantelo.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#ifndef CONCERT_VERSION
#define CONCERT_VERSION "unknown"
#endif

namespace {

using namespace concert_cli;
using Clock = std::chrono::steady_clock;

constexpr int kExitUsage = 64;
constexpr int kExitLine = 1;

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

// SIGINT and SIGTERM are blocked in every thread (the library's included) and
// taken by one thread with sigwait, which asks the library to stop: the
// request under way then ends as a stopped one, the frame under way finished
// and EOT sent, however many times the signal comes.
class StopSignals {
public:
    StopSignals() {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
        watcher_ = std::thread([this] {
            for (;;) {
                int signal = 0;
                if (sigwait(&signals_, &signal) != 0)
                    continue;
                if (finishing_.load())
                    return;
                stopped_.store(true);
                StopTransac();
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

    bool stopped() const { return stopped_.load(); }

private:
    sigset_t signals_{};
    std::atomic<bool> stopped_{false};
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

void printLine(const std::string &line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int runAll(const Settings &settings) {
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
    if (!settings.trace.empty()) {
        const int fd = open(settings.trace.c_str(),
                            O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0)
            std::fprintf(stderr, "concert: the trace %s cannot be written: %s; going on without it\n",
                         settings.trace.c_str(), std::strerror(errno));
        else
            close(fd);
    }

    StopSignals signals;
    const bool line = settings.needsLine();
    // The line is opened before the first request that needs it: a test before
    // it runs and prints its line whatever the line does.
    bool opened = false;
    auto openLine = [&]() -> std::optional<int> {
        const auto result = InitialiseConcert(port, settings.line.speed, settings.line.dataBits,
                                              settings.line.parityCode, settings.line.stopBitsCode);
        if (result == VANTELO_INIT_OK) {
            opened = true;
            return std::nullopt;
        }
        const auto why = lastOutcomeText();
        if (result == VANTELO_INIT_OPEN_FAILED) {
            if (settings.json) {
                const std::string device = settings.line.device.empty()
                                               ? "COM" + std::to_string(port)
                                               : settings.line.device;
                printLine(openFailureJsonLine(device, result, GetLastOutcome(), why));
            }
            std::fprintf(stderr, "concert: the line cannot be opened: %s\n", why.c_str());
            return kExitLine;
        }
        // A setting the library refuses before it opens anything.
        std::fprintf(stderr, "concert: %s (see --help)\n", why.c_str());
        return kExitUsage;
    };
    const bool showProgress = line && isatty(STDERR_FILENO);

    int status = 0;
    std::size_t done = 0;
    for (const auto &request : settings.requests) {
        if (signals.stopped())
            break;
        if (request.kind != RequestKind::Test && !opened) {
            if (const auto failed = openLine())
                return *failed;
            if (showProgress)
                SetWaitCallback(&Progress::onWait);
        }
        if (showProgress)
            Progress::current().begin();
        const auto report = run(request);
        if (showProgress)
            Progress::current().end();
        ++done;
        printLine(settings.json ? jsonLine(report) : humanLine(report));
        if (!accepted(report)) {
            if (status == 0)
                status = request.kind == RequestKind::Test ? kExitLine : report.result;
            if (settings.stopOnFailure)
                break;
        }
    }
    // Stopped before the last request ran: the run is not the whole of them.
    if (signals.stopped() && status == 0 && done < settings.requests.size())
        status = VANTELO_TR_NOT_COMPLETED;
    if (opened) {
        SetWaitCallback(nullptr);
        FinaliseConcert();
    }
    return status;
}

} // namespace

int main(int argc, char **argv) {
    const auto parsed = parseArguments(argc, argv);
    if (std::holds_alternative<ShowHelp>(parsed)) {
        std::fputs(helpText(), stdout);
        return 0;
    }
    if (std::holds_alternative<ShowVersion>(parsed)) {
        std::puts("concert " CONCERT_VERSION);
        return 0;
    }
    if (const auto *ports = std::get_if<ShowPorts>(&parsed))
        return printPorts(listPorts(vantelo::defaultPortsFiles()), ports->json, stdout);
    if (const auto *usage = std::get_if<Usage>(&parsed)) {
        std::fprintf(stderr, "concert: %s (see --help)\n", usage->message.c_str());
        return kExitUsage;
    }
    return runAll(std::get<Settings>(parsed));
}
