// concert against a bare C program (bare-concert) that makes the same library
// calls, each started as a process, side by side in the same run:
//  (t) `concert test` against TestNoDll alone;
//  (e) `concert --port 1 debit 12.50` against InitialiseConcert, DebitCB and
//      FinaliseConcert, both on COM1, an instant simulator.
// The time runs from just before posix_spawn to the reaped exit, in the
// parent (CLOCK_MONOTONIC); the two programs alternate, each pair in the other
// order from the last, so that the machine's load falls on both alike. The
// children's CPU time (wait4) is printed beside: it moves less with the load.
#include "simulator_process.h"
#include "statistics.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

extern char **environ;

namespace {

constexpr double kGoal = 1.5;
constexpr int kWarmUp = 5;
constexpr int kPairs = 100;

double nowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Run {
    double ms = 0;    // wall time, spawn to reaped exit
    double cpuMs = 0; // the child's user and system time (wait4), less moved by the load
};

// Runs the program to its end, output to /dev/null.
Run runOnce(std::vector<std::string> arguments) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv;
    for (auto &a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const double begin = nowMs();
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(rc));
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        throw std::runtime_error("wait4");
    const double ms = nowMs() - begin;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(std::string(argv[0]) + " " + argv[1] + " failed (status " +
                                 std::to_string(status) + ")");
    auto msOf = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
    };
    return {ms, msOf(usage.ru_utime) + msOf(usage.ru_stime)};
}

void figure(const char *letter, const char *label, const std::vector<std::string> &concert,
            const std::vector<std::string> &bare) {
    for (int i = 0; i < kWarmUp; ++i) {
        runOnce(concert);
        runOnce(bare);
    }
    std::vector<double> concertMs, bareMs, ratios, concertCpu, bareCpu;
    for (int i = 0; i < kPairs; ++i) {
        Run c, b;
        if (i % 2 == 0) {
            c = runOnce(concert);
            b = runOnce(bare);
        } else {
            b = runOnce(bare);
            c = runOnce(concert);
        }
        concertMs.push_back(c.ms);
        bareMs.push_back(b.ms);
        ratios.push_back(c.ms / b.ms);
        concertCpu.push_back(c.cpuMs);
        bareCpu.push_back(b.cpuMs);
    }
    const double c = bench::median(concertMs), b = bench::median(bareMs);
    std::printf(
        "(%s) %s: concert %.3f ms (p10 %.3f, p90 %.3f), bare C program %.3f ms (p10 %.3f, p90 "
        "%.3f): ratio %.3f (pairs %.2f to %.2f, p10 to p90); goal <= %.1f: %s\n",
        letter, label, c, bench::percentile(concertMs, 0.1), bench::percentile(concertMs, 0.9), b,
        bench::percentile(bareMs, 0.1), bench::percentile(bareMs, 0.9), c / b,
        bench::percentile(ratios, 0.1), bench::percentile(ratios, 0.9), kGoal,
        c / b <= kGoal ? "met" : "NOT met");
    const double cc = bench::median(concertCpu), bc = bench::median(bareCpu);
    std::printf(
        "    CPU time (user + system): concert %.3f ms, bare C program %.3f ms: ratio %.3f\n", cc,
        bc, cc / bc);
}

} // namespace

int main() {
    try {
        std::printf("concert against a bare C program making the same library calls, process "
                    "start included; median of %d pairs after %d warm-up pairs\n",
                    kPairs, kWarmUp);
        figure("t", "test", {CONCERT_PATH, "test"}, {BARE_CONCERT_PATH, "test"});
        concert_test::SimulatorProcess sim;
        concert_test::ScopedEnv com1("VANTELO_COM1", sim.devicePath());
        concert_test::ScopedEnv noTrace("VANTELO_TRACE", std::nullopt);
        figure("e", "debit, instant simulator", {CONCERT_PATH, "--port", "1", "debit", "12.50"},
               {BARE_CONCERT_PATH, "debit", "1"});
        if (!sim.waitForRequests(2 * (kWarmUp + kPairs), std::chrono::seconds(5)) ||
            sim.requests().size() != 2 * (kWarmUp + kPairs))
            throw std::runtime_error("the simulator did not receive every debit");
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench_concert: %s\n", error.what());
        return 1;
    }
    return 0;
}
