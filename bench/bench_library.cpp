// Figures for the library, each as a ratio to a floor measured in the same run:
//  (a) a whole debit against an instant simulator, against the bare exchange
//      (same bytes, same turns) between this program and baseline-terminal;
//  (b) a debit at 9600 bauds with every byte given its line time, against the
//      74.5 ms that its 65 characters take on the line;
//  (c) the time from StopTransac (called from the wait callback) to the
//      request's return;
//  (d) the CPU time the library uses while it waits 10 s for an answer.
#include "simulator_process.h"
#include "vantelo.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

extern char **environ;

using Clock = std::chrono::steady_clock;
using concert_test::ScopedEnv;
using concert_test::SimulatorProcess;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

double median(const std::vector<double> &values) { return percentile(values, 0.5); }

void openLink(const std::string &device) {
    setenv("VANTELO_COM1", device.c_str(), 1);
    if (InitialiseConcert(1, 9600, 8, 1, 1) != VANTELO_INIT_OK)
        throw std::runtime_error("cannot open the link on " + device);
}

double timedDebit() {
    char card = '1';
    const auto begin = Clock::now();
    const int32_t result = DebitCB(1, 12.5, &card);
    const auto took = Clock::now() - begin;
    if (result != VANTELO_TR_ACCEPTED)
        throw std::runtime_error("a debit gave " + std::to_string(result));
    return ms(took);
}

// The bare exchange's cash-register side, over a raw file descriptor.
class BareLine {
public:
    BareLine() {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const std::string path = BASELINE_TERMINAL_PATH;
        char *argv[] = {const_cast<char *>(path.c_str()), nullptr};
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0)
            throw std::runtime_error("cannot start " + path);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        std::string device;
        char c;
        pollfd p{out[0], POLLIN, 0};
        while (poll(&p, 1, 10000) > 0 && read(out[0], &c, 1) == 1 && c != '\n')
            device += c;
        close(out[0]);
        fd_ = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0)
            throw std::runtime_error("cannot open the baseline line '" + device + "'");
        termios tio{};
        tcgetattr(fd_, &tio);
        cfmakeraw(&tio);
        tcsetattr(fd_, TCSANOW, &tio);
    }
    ~BareLine() {
        close(fd_);
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }

    double exchange() {
        static const std::string request = "\x02" "0100001250010978          " "\x03" "\x03";
        const auto begin = Clock::now();
        send("\x05");
        receive(1);
        send(request);
        receive(1);
        send("\x04");
        receive(1);
        send("\x06");
        receive(28);
        send("\x06");
        receive(1);
        return ms(Clock::now() - begin);
    }

private:
    void send(const std::string &bytes) {
        if (write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("baseline write");
    }
    void receive(std::size_t n) {
        char buffer[64];
        while (n > 0) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0)
                throw std::runtime_error("baseline terminal silent");
            const auto got = read(fd_, buffer, std::min(n, sizeof buffer));
            if (got > 0)
                n -= static_cast<std::size_t>(got);
        }
    }
    pid_t pid_ = -1;
    int fd_ = -1;
};

void wholeDebit() {
    constexpr int kRounds = 9, kDebits = 200;
    SimulatorProcess sim;
    openLink(sim.devicePath());
    BareLine bare;
    for (int i = 0; i < 20; ++i) { // warm-up
        timedDebit();
        bare.exchange();
    }
    std::vector<double> library, baseline, ratios;
    for (int round = 0; round < kRounds; ++round) {
        double a = 0, b = 0;
        for (int i = 0; i < kDebits; ++i)
            a += timedDebit();
        for (int i = 0; i < kDebits; ++i)
            b += bare.exchange();
        library.push_back(a / kDebits);
        baseline.push_back(b / kDebits);
        ratios.push_back(a / b);
    }
    FinaliseConcert();
    std::printf("(a) whole debit, instant simulator: library %.3f ms, bare exchange %.3f ms\n"
                "    ratio median %.2f (spread %.2f to %.2f over %d rounds of %d)   goal <= 1.20\n",
                median(library), median(baseline), median(ratios),
                *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()), kRounds, kDebits);
}

void pacedDebit() {
    constexpr int kRounds = 7, kDebits = 5;
    // 33 characters out, 32 back, 11 bits each at 9600 bauds.
    constexpr double kLineMs = 65 * 11 * 1000.0 / 9600;
    SimulatorProcess sim({"--pace", "--speed", "9600"});
    openLink(sim.devicePath());
    timedDebit();
    std::vector<double> perRound, ratios;
    for (int round = 0; round < kRounds; ++round) {
        double total = 0;
        for (int i = 0; i < kDebits; ++i)
            total += timedDebit();
        perRound.push_back(total / kDebits);
        ratios.push_back(total / kDebits / kLineMs);
    }
    FinaliseConcert();
    std::printf("(b) debit paced at 9600 bauds: %.2f ms against %.2f ms of line time\n"
                "    ratio median %.3f (spread %.3f to %.3f over %d rounds of %d)   goal <= 1.02\n",
                median(perRound), kLineMs, median(ratios),
                *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()), kRounds, kDebits);
}

struct StopState {
    Clock::time_point start, stoppedAt;
    Clock::duration delay{};
    bool stopped = false;
} stopState;

void stopAfterDelay() {
    if (!stopState.stopped && Clock::now() - stopState.start >= stopState.delay) {
        stopState.stopped = true;
        stopState.stoppedAt = Clock::now();
        StopTransac();
    }
}

void stopLatency() {
    constexpr int kStops = 40;
    ScopedEnv timeout("VANTELO_ANSWER_TIMEOUT", "60");
    SimulatorProcess sim({"--no-answer"});
    openLink(sim.devicePath());
    SetWaitCallback(stopAfterDelay);
    std::vector<double> latencies;
    for (int i = 0; i < kStops; ++i) {
        stopState = StopState{};
        stopState.delay = std::chrono::milliseconds(20 + (i * 37) % 100);
        stopState.start = Clock::now();
        char card = '1';
        const int32_t result = DebitCB(1, 12.5, &card);
        const auto end = Clock::now();
        if (result != VANTELO_TR_NOT_COMPLETED || !stopState.stopped)
            throw std::runtime_error("a stopped request gave " + std::to_string(result));
        latencies.push_back(ms(end - stopState.stoppedAt));
    }
    SetWaitCallback(nullptr);
    FinaliseConcert();
    std::printf("(c) StopTransac to return, waiting for the answer: median %.2f ms, "
                "95th percentile %.2f ms, longest %.2f ms (%d stops)   goal p95 <= 30 ms\n",
                median(latencies), percentile(latencies, 0.95),
                *std::max_element(latencies.begin(), latencies.end()), kStops);
}

int waitCalls = 0;
void countWait() { ++waitCalls; }

double threadCpuMs() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    auto toMs = [](const timeval &t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return toMs(usage.ru_utime) + toMs(usage.ru_stime);
}

void waitCpu() {
    ScopedEnv timeout("VANTELO_ANSWER_TIMEOUT", "60");
    SimulatorProcess sim({"--think", "10000"});
    openLink(sim.devicePath());
    SetWaitCallback(countWait);
    waitCalls = 0;
    const double cpuBefore = threadCpuMs();
    const auto begin = Clock::now();
    timedDebit();
    const double wall = ms(Clock::now() - begin);
    const double cpu = threadCpuMs() - cpuBefore;
    SetWaitCallback(nullptr);
    FinaliseConcert();
    std::printf("(d) CPU during a %.1f s wait for the answer: %.1f ms, %.3f%% of one core "
                "(wait callback called %d times)   goal < 1%%\n",
                wall / 1000, cpu, 100 * cpu / wall, waitCalls);
}

} // namespace

int main(int argc, char **argv) {
    const std::string only = argc > 1 ? argv[1] : "abcd";
    try {
        if (only.find('a') != std::string::npos)
            wholeDebit();
        if (only.find('b') != std::string::npos)
            pacedDebit();
        if (only.find('c') != std::string::npos)
            stopLatency();
        if (only.find('d') != std::string::npos)
            waitCpu();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench_library: %s\n", error.what());
        return 1;
    }
    return 0;
}
