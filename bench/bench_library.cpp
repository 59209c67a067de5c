// Figures for the library, each as a ratio to a floor measured in the same run:
//  (a) a whole debit against an instant simulator, against the bare exchange
//      (same bytes, same turns) between this program and baseline-terminal;
//  (b) a debit at 9600 bauds with every byte given its line time, against the
//      74.5 ms that its 65 characters take on the line;
//  (c) the time from StopTransac (called from the wait callback) to the
//      request's return;
//  (d) the CPU time the library uses while it waits 10 s for an answer;
//  (e) the gaps between two wait-callback calls during that wait;
//  (f) a debit whose wait callback blocks 2 s while the terminal answers: how
//      fast the terminal's ENQ and answer frame are acknowledged, as the
//      terminal sees it, against the same debit with a free callback;
//  (g) a whole debit over socket:// through ser2net on loopback, against the
//      bare exchange over a TCP connection to the same kind of ser2net, and
//      against the library on the pseudo-terminal directly (ser2net's cost);
//  (h) InitialiseConcert on rfc2217:// (the RFC 2217 negotiation) and on
//      socket://, against the same call on the pseudo-terminal;
//  (i) the CPU time an open link costs over 10 s with no request: its line
//      thread waits for the terminal in poll, with no timer.
#include "ser2net_process.h"
#include "simulator_process.h"
#include "vantelo.h"

#include "statistics.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

using Clock = std::chrono::steady_clock;
using concert_test::ScopedEnv;
using concert_test::SimulatorProcess;

namespace {

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

using bench::median;
using bench::percentile;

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

// The least a terminal can do: baseline-terminal on its own pseudo-terminal.
class BaselineTerminal {
public:
    BaselineTerminal() {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const std::string path = BASELINE_TERMINAL_PATH;
        char *argv[] = {const_cast<char *>(path.c_str()), nullptr};
        const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            throw std::runtime_error("cannot start " + path);
        }
        char c;
        pollfd p{out[0], POLLIN, 0};
        while (poll(&p, 1, 10000) > 0 && read(out[0], &c, 1) == 1 && c != '\n')
            devicePath_ += c;
        close(out[0]);
    }
    ~BaselineTerminal() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    const std::string &devicePath() const { return devicePath_; }

private:
    pid_t pid_ = -1;
    std::string devicePath_;
};

// The least a cash register can do: the debit's bytes and turns, nothing checked.
class BareRegister {
public:
    explicit BareRegister(const std::string &device) {
        fd_ = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0)
            throw std::runtime_error("cannot open '" + device + "'");
        termios tio{};
        tcgetattr(fd_, &tio);
        cfmakeraw(&tio);
        tcsetattr(fd_, TCSANOW, &tio);
    }
    // Over a TCP connection to 127.0.0.1:port, no Nagle delay (as the library).
    explicit BareRegister(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int on = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    }
    ~BareRegister() { close(fd_); }

    double exchange() {
        static const std::string request = "\x02"
                                           "0100001250010978          "
                                           "\x03"
                                           "\x03";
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
            throw std::runtime_error("bare exchange: write");
    }
    void receive(std::size_t n) {
        char buffer[64];
        while (n > 0) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0)
                throw std::runtime_error("bare exchange: the terminal is silent");
            const auto got = read(fd_, buffer, std::min(n, sizeof buffer));
            if (got > 0)
                n -= static_cast<std::size_t>(got);
        }
    }
    int fd_ = -1;
};

// The simulator with its event lines going to a file: reading them (as
// SimulatorProcess does, in a thread of this process) would cost a wake-up of
// that thread in every debit, which is the harness's time, not the library's.
class QuietSimulator {
public:
    explicit QuietSimulator(std::vector<std::string> arguments = {}) {
        // In memory where there is a tmpfs, so that each line costs no disk write.
        char path[64] = "/dev/shm/bench-simulator-XXXXXX";
        int out = mkstemp(path);
        if (out < 0) {
            std::snprintf(path, sizeof path, "/tmp/bench-simulator-XXXXXX");
            out = mkstemp(path);
        }
        if (out < 0)
            throw std::runtime_error("mkstemp");
        eventsPath_ = path;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
        const std::string program = CONCERT_SIMULATOR_PATH;
        std::vector<char *> argv{const_cast<char *>(program.c_str())};
        for (auto &argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out);
        if (rc != 0)
            throw std::runtime_error("cannot start " + program);
        // The ready line, looked for every 5 ms for up to 10 s.
        const std::string key = "\"device\":\"";
        for (int i = 0; i < 2000 && devicePath_.empty(); ++i) {
            std::string text;
            if (FILE *f = std::fopen(path, "r")) {
                char buffer[256];
                while (std::fgets(buffer, sizeof buffer, f))
                    text += buffer;
                std::fclose(f);
            }
            const auto at = text.find(key);
            const auto end = at == std::string::npos ? at : text.find('"', at + key.size());
            if (end != std::string::npos)
                devicePath_ = text.substr(at + key.size(), end - at - key.size());
            else
                poll(nullptr, 0, 5);
        }
        if (devicePath_.empty())
            throw std::runtime_error("the simulator did not get ready");
    }
    ~QuietSimulator() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        unlink(eventsPath_.c_str());
    }
    const std::string &devicePath() const { return devicePath_; }

private:
    pid_t pid_ = -1;
    std::string eventsPath_;
    std::string devicePath_;
};

struct Spread {
    double median, low, high;
};
Spread spread(const std::vector<double> &values) {
    return {median(values), *std::min_element(values.begin(), values.end()),
            *std::max_element(values.begin(), values.end())};
}

void wholeDebit() {
    constexpr int kRounds = 9, kDebits = 200;
    QuietSimulator sim;
    openLink(sim.devicePath());
    BaselineTerminal baseline;
    BareRegister bare(baseline.devicePath());
    // The bare cash register against the simulator: how much of the gap is the simulator's.
    QuietSimulator otherSim;
    BareRegister bareOnSim(otherSim.devicePath());
    for (int i = 0; i < 20; ++i) { // warm-up
        timedDebit();
        bare.exchange();
        bareOnSim.exchange();
    }
    // Interleaved one by one, so that the load of the machine falls on all alike;
    // each round compares medians.
    std::vector<double> library, floor, onSim, ratios, simRatios, allA, allB, allC;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<double> a, b, c;
        for (int i = 0; i < kDebits; ++i) {
            a.push_back(timedDebit());
            b.push_back(bare.exchange());
            c.push_back(bareOnSim.exchange());
        }
        allA.insert(allA.end(), a.begin(), a.end());
        allB.insert(allB.end(), b.begin(), b.end());
        allC.insert(allC.end(), c.begin(), c.end());
        library.push_back(median(a));
        floor.push_back(median(b));
        onSim.push_back(median(c));
        ratios.push_back(median(a) / median(b));
        simRatios.push_back(median(c) / median(b));
    }
    FinaliseConcert();
    const auto r = spread(ratios), s = spread(simRatios);
    std::printf(
        "(a) whole debit, instant simulator: library %.3f ms, bare exchange %.3f ms\n"
        "    ratio median %.2f (spread %.2f to %.2f over %d rounds of %d)   goal <= 1.20\n"
        "    of which the simulator: bare cash register against it %.3f ms, ratio %.2f "
        "(%.2f to %.2f)\n"
        "    10th percentiles (the quieter moments of a shared machine): library %.3f ms, "
        "bare exchange %.3f ms, ratio %.2f; bare against the simulator %.3f ms, ratio %.2f\n",
        median(library), median(floor), r.median, r.low, r.high, kRounds, kDebits, median(onSim),
        s.median, s.low, s.high, percentile(allA, 0.1), percentile(allB, 0.1),
        percentile(allA, 0.1) / percentile(allB, 0.1), percentile(allC, 0.1),
        percentile(allC, 0.1) / percentile(allB, 0.1));
}

void overSer2net() {
    constexpr int kRounds = 9, kDebits = 100;
    using Mode = concert_test::Ser2netProcess::Mode;
    QuietSimulator simForLibrary, simForBare, simDirect;
    concert_test::Ser2netProcess forLibrary(simForLibrary.devicePath(), Mode::RawTcp);
    concert_test::Ser2netProcess forBare(simForBare.devicePath(), Mode::RawTcp);
    BareRegister bare(forBare.port());
    std::vector<double> library, floor, direct, ratios, directRatios;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<double> a, b, c;
        // One link at a time: the library's port is COM1.
        openLink(forLibrary.url());
        for (int i = 0; i < 10; ++i) // warm-up
            timedDebit(), bare.exchange();
        for (int i = 0; i < kDebits; ++i) {
            a.push_back(timedDebit());
            b.push_back(bare.exchange());
        }
        openLink(simDirect.devicePath());
        for (int i = 0; i < kDebits; ++i)
            c.push_back(timedDebit());
        library.push_back(median(a));
        floor.push_back(median(b));
        direct.push_back(median(c));
        ratios.push_back(median(a) / median(b));
        directRatios.push_back(median(a) / median(c));
    }
    FinaliseConcert();
    const auto r = spread(ratios), d = spread(directRatios);
    std::printf("(g) whole debit over socket:// through ser2net on loopback: library %.3f ms, "
                "bare exchange over the same ser2net %.3f ms\n"
                "    ratio median %.2f (spread %.2f to %.2f over %d rounds of %d)   goal <= 1.20\n"
                "    the library on the pseudo-terminal directly %.3f ms: through ser2net "
                "%.2f times that (%.2f to %.2f), ser2net's own cost\n",
                median(library), median(floor), r.median, r.low, r.high, kRounds, kDebits,
                median(direct), d.median, d.low, d.high);
}

void initialiseTimes() {
    constexpr int kOpens = 30;
    using Mode = concert_test::Ser2netProcess::Mode;
    QuietSimulator simRaw, simTelnet, simDirect;
    concert_test::Ser2netProcess raw(simRaw.devicePath(), Mode::RawTcp);
    concert_test::Ser2netProcess telnet(simTelnet.devicePath(), Mode::Rfc2217);
    const struct {
        const char *name;
        std::string device;
    } ports[] = {{"rfc2217://", telnet.url()},
                 {"socket://", raw.url()},
                 {"pseudo-terminal", simDirect.devicePath()}};
    std::vector<double> medians;
    for (const auto &port : ports) {
        std::vector<double> times;
        for (int i = 0; i < kOpens; ++i) {
            const auto begin = Clock::now();
            openLink(port.device);
            times.push_back(ms(Clock::now() - begin));
            FinaliseConcert();
        }
        medians.push_back(median(times));
    }
    std::printf("(h) InitialiseConcert, median of %d: rfc2217:// %.2f ms (the RFC 2217 "
                "negotiation with ser2net), socket:// %.2f ms (of which 100 ms waiting for a "
                "busy server's close), pseudo-terminal %.3f ms\n",
                kOpens, medians[0], medians[1], medians[2]);
}

void pacedDebit() {
    constexpr int kRounds = 7, kDebits = 5;
    // 33 characters out, 32 back, 11 bits each at 9600 bauds.
    constexpr double kLineMs = 65 * 11 * 1000.0 / 9600;
    const std::vector<std::string> paced{"--pace", "--speed", "9600"};
    QuietSimulator sim(paced);
    openLink(sim.devicePath());
    // The bare cash register against a paced simulator: the part of the excess
    // that is wake-up latency and the simulator's, not the library's.
    QuietSimulator otherSim(paced);
    BareRegister bare(otherSim.devicePath());
    timedDebit();
    bare.exchange();
    std::vector<double> perRound, ratios, barePerRound, bareRatios;
    for (int round = 0; round < kRounds; ++round) {
        double total = 0, bareTotal = 0;
        for (int i = 0; i < kDebits; ++i) {
            total += timedDebit();
            bareTotal += bare.exchange();
        }
        perRound.push_back(total / kDebits);
        ratios.push_back(total / kDebits / kLineMs);
        barePerRound.push_back(bareTotal / kDebits);
        bareRatios.push_back(bareTotal / kDebits / kLineMs);
    }
    FinaliseConcert();
    const auto r = spread(ratios), b = spread(bareRatios);
    std::printf("(b) debit paced at 9600 bauds: %.2f ms against %.2f ms of line time\n"
                "    ratio median %.3f (spread %.3f to %.3f over %d rounds of %d)   goal <= 1.02\n"
                "    bare cash register against the paced simulator: %.2f ms, ratio %.3f "
                "(%.3f to %.3f)\n",
                median(perRound), kLineMs, r.median, r.low, r.high, kRounds, kDebits,
                median(barePerRound), b.median, b.low, b.high);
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

std::vector<Clock::time_point> waitCallTimes;
void recordWait() {
    waitCallTimes.push_back(Clock::now());
}

double processCpuMs() {
    // The whole process: the calling thread and the library's line thread.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto toMs = [](const timeval &t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return toMs(usage.ru_utime) + toMs(usage.ru_stime);
}

// (d) and (e) from the same 10 s wait.
void waitFigures(bool cpuFigure, bool gapFigure) {
    ScopedEnv timeout("VANTELO_ANSWER_TIMEOUT", "60");
    QuietSimulator sim({"--think", "10000"});
    openLink(sim.devicePath());
    waitCallTimes.clear();
    waitCallTimes.reserve(4096);
    SetWaitCallback(recordWait);
    const double cpuBefore = processCpuMs();
    const auto begin = Clock::now();
    timedDebit();
    const double wall = ms(Clock::now() - begin);
    const double cpu = processCpuMs() - cpuBefore;
    SetWaitCallback(nullptr);
    FinaliseConcert();
    if (cpuFigure)
        std::printf("(d) CPU during a %.1f s wait for the answer: %.1f ms, %.3f%% of one core "
                    "(wait callback called %zu times)   goal < 1%%\n",
                    wall / 1000, cpu, 100 * cpu / wall, waitCallTimes.size());
    if (gapFigure) {
        std::vector<double> gaps;
        for (std::size_t i = 1; i < waitCallTimes.size(); ++i)
            gaps.push_back(ms(waitCallTimes[i] - waitCallTimes[i - 1]));
        if (gaps.empty())
            throw std::runtime_error("the wait callback was called less than twice");
        std::printf("(e) gap between two wait-callback calls during that wait: median %.2f ms, "
                    "99th percentile %.2f ms, longest %.2f ms (%zu gaps)   goal p99 <= 20 ms, "
                    "median near 10 ms\n",
                    median(gaps), percentile(gaps, 0.99),
                    *std::max_element(gaps.begin(), gaps.end()), gaps.size());
    }
}

// (i) an open, idle link.
void idleLink() {
    QuietSimulator sim;
    openLink(sim.devicePath());
    const double cpuBefore = processCpuMs();
    const auto begin = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double wall = ms(Clock::now() - begin);
    const double cpu = processCpuMs() - cpuBefore;
    FinaliseConcert();
    std::printf("(i) CPU of an open idle link over %.1f s: %.2f ms, %.4f%% of one core   "
                "goal < 0.1%%\n",
                wall / 1000, cpu, 100 * cpu / wall);
}

// A terminal played by this program on a pseudo-terminal, in its own thread:
// it times how long the cash register takes to acknowledge its ENQ and its
// answer frame, from the moment its bytes are written.
class TimedTerminal {
public:
    explicit TimedTerminal(std::chrono::milliseconds think) : think_(think) {
        char name[128];
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty");
        termios tio{};
        tcgetattr(slave_, &tio);
        cfmakeraw(&tio);
        tcsetattr(slave_, TCSANOW, &tio);
        path_ = name;
    }
    ~TimedTerminal() {
        close(master_);
        close(slave_);
    }
    const std::string &devicePath() const { return path_; }

    struct Timings {
        double enqAcked = 0;    // ms from our ENQ to the register's ACK
        double answerAcked = 0; // ms from our answer frame to the register's ACK
        bool served = false;
    };

    // Serves one debit; run in its own thread while the library makes it.
    Timings serve() {
        Timings t;
        if (receive(1) != "\x05")
            return t;
        send("\x06");
        if (receive(29).size() != 29)
            return t;
        send("\x06");
        if (receive(1) != "\x04")
            return t;
        std::this_thread::sleep_for(think_);
        auto sent = send("\x05");
        if (receive(1) != "\x06")
            return t;
        t.enqAcked = ms(Clock::now() - sent);
        sent = send("\x02"
                    "010000012501978          "
                    "\x03"
                    "\x33");
        if (receive(1) != "\x06")
            return t;
        t.answerAcked = ms(Clock::now() - sent);
        send("\x04");
        t.served = true;
        return t;
    }

private:
    Clock::time_point send(const std::string &bytes) {
        if (write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("timed terminal: write");
        return Clock::now();
    }
    std::string receive(std::size_t n) {
        std::string got;
        char buffer[64];
        while (got.size() < n) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 3000) <= 0)
                return got;
            const auto r = read(master_, buffer, std::min(n - got.size(), sizeof buffer));
            if (r <= 0)
                return got;
            got.append(buffer, static_cast<std::size_t>(r));
        }
        return got;
    }

    std::chrono::milliseconds think_;
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

bool blockNow = false;
void blockTwoSeconds() {
    if (blockNow) {
        blockNow = false;
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
}

void blockingCallback() {
    constexpr int kDebits = 5;
    TimedTerminal terminal(std::chrono::milliseconds(300));
    openLink(terminal.devicePath());
    SetWaitCallback(blockTwoSeconds);
    std::vector<double> freeEnq, freeAnswer, blockedEnq, blockedAnswer, blockedTook;
    for (int i = 0; i < 2 * kDebits; ++i) {
        const bool blocked = i % 2 == 1;
        blockNow = blocked; // the first call of the wait blocks, before the answer comes
        TimedTerminal::Timings t;
        std::thread serving([&] { t = terminal.serve(); });
        char card = '1';
        const auto begin = Clock::now();
        const int32_t result = DebitCB(1, 12.5, &card);
        const double took = ms(Clock::now() - begin);
        serving.join();
        if (result != VANTELO_TR_ACCEPTED || !t.served)
            throw std::runtime_error("(f) a debit gave " + std::to_string(result));
        (blocked ? blockedEnq : freeEnq).push_back(t.enqAcked);
        (blocked ? blockedAnswer : freeAnswer).push_back(t.answerAcked);
        if (blocked)
            blockedTook.push_back(took);
    }
    SetWaitCallback(nullptr);
    FinaliseConcert();
    auto longest = [](const std::vector<double> &v) {
        return *std::max_element(v.begin(), v.end());
    };
    std::printf("(f) debit whose wait callback blocks 2 s while the terminal answers, as the "
                "terminal sees it (median, longest of %d):\n"
                "    ENQ acknowledged after %.3f ms (%.3f), answer frame after %.3f ms (%.3f); "
                "with a free callback %.3f ms (%.3f) and %.3f ms (%.3f)   goal: the same\n"
                "    the blocked debit returned after %.0f ms (the callback's 2 s, then the "
                "result)\n",
                kDebits, median(blockedEnq), longest(blockedEnq), median(blockedAnswer),
                longest(blockedAnswer), median(freeEnq), longest(freeEnq), median(freeAnswer),
                longest(freeAnswer), median(blockedTook));
}

} // namespace

int main(int argc, char **argv) {
    const std::string only = argc > 1 ? argv[1] : "abcdefghi";
    auto wants = [&only](char figure) { return only.find(figure) != std::string::npos; };
    try {
        if (wants('a'))
            wholeDebit();
        if (wants('b'))
            pacedDebit();
        if (wants('c'))
            stopLatency();
        if (wants('d') || wants('e'))
            waitFigures(wants('d'), wants('e'));
        if (wants('f'))
            blockingCallback();
        if (wants('g'))
            overSer2net();
        if (wants('h'))
            initialiseTimes();
        if (wants('i'))
            idleLink();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench_library: %s\n", error.what());
        return 1;
    }
    return 0;
}
