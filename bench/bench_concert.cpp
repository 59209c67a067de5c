// concert against a bare C program (bare-concert) that makes the same library
// calls, each started as a process, side by side in the same run:
//  (t) `concert test` against TestNoDll alone;
//  (e) `concert --port 1 debit 12.50` against InitialiseConcert, DebitCB and
//      FinaliseConcert, both on COM1, an instant simulator.
//  (m) a batch of 20 debits against four terminals in parallel against the same
//      batch against one of them, each a simulator giving every byte its line
//      time at 9600 bauds (goal <= 1.2).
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
#include <memory>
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
            const std::vector<std::string> &bare, double goal = kGoal, int warmUp = kWarmUp,
            int pairs = kPairs, const char *baseName = "bare C program") {
    for (int i = 0; i < warmUp; ++i) {
        runOnce(concert);
        runOnce(bare);
    }
    std::vector<double> concertMs, bareMs, ratios, concertCpu, bareCpu;
    for (int i = 0; i < pairs; ++i) {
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
        "(%s) %s: concert %.3f ms (p10 %.3f, p90 %.3f), %s %.3f ms (p10 %.3f, p90 "
        "%.3f): ratio %.3f (pairs %.2f to %.2f, p10 to p90); goal <= %.1f: %s\n",
        letter, label, c, bench::percentile(concertMs, 0.1), bench::percentile(concertMs, 0.9),
        baseName, b, bench::percentile(bareMs, 0.1), bench::percentile(bareMs, 0.9), c / b,
        bench::percentile(ratios, 0.1), bench::percentile(ratios, 0.9), goal,
        c / b <= goal ? "met" : "NOT met");
    const double cc = bench::median(concertCpu), bc = bench::median(bareCpu);
    std::printf("    CPU time (user + system): concert %.3f ms, %s %.3f ms: ratio %.3f\n", cc,
                baseName, bc, cc / bc);
}

} // namespace

// (m): four terminals at once against one, the same batch of 20 debits.
void manyTerminals() {
    constexpr int kDebits = 20, kTerminals = 4, kManyPairs = 10;
    char folder[] = "/tmp/bench-concert-XXXXXX";
    if (!mkdtemp(folder))
        throw std::runtime_error("mkdtemp");
    const std::string batch = std::string(folder) + "/batch.jsonl";
    if (std::FILE *file = std::fopen(batch.c_str(), "w")) {
        for (int i = 0; i < kDebits; ++i)
            std::fputs("{\"request\":\"debit\",\"amount\":12.5}\n", file);
        std::fclose(file);
    }
    std::vector<std::unique_ptr<concert_test::SimulatorProcess>> terminals;
    std::vector<std::string> many = {CONCERT_PATH};
    for (int i = 0; i < kTerminals; ++i) {
        terminals.push_back(std::make_unique<concert_test::SimulatorProcess>(
            std::vector<std::string>{"--pace", "--speed", "9600"}));
        many.insert(many.end(), {"--device", terminals.back()->devicePath()});
    }
    many.insert(many.end(), {"batch", batch});
    const std::vector<std::string> one = {CONCERT_PATH, "--device", terminals[0]->devicePath(),
                                          "batch", batch};
    std::printf("concert: a batch of %d debits against %d terminals in parallel against one "
                "(simulators paced at 9600 bauds); median of %d pairs after 1 warm-up pair\n",
                kDebits, kTerminals, kManyPairs);
    figure("m", "four terminals in parallel", many, one, 1.2, 1, kManyPairs, "one terminal");
    std::remove(batch.c_str());
    rmdir(folder);
}

// Figures: t and e (concert against the bare program), m (many terminals);
// all of them when none is given.
int main(int argc, char **argv) {
    const std::string figures = argc > 1 ? argv[1] : "tem";
    try {
        concert_test::ScopedEnv noTrace("VANTELO_TRACE", std::nullopt);
        if (figures.find('m') != std::string::npos)
            manyTerminals();
        if (figures.find_first_of("te") == std::string::npos)
            return 0;
        std::printf("concert against a bare C program making the same library calls, process "
                    "start included; median of %d pairs after %d warm-up pairs\n",
                    kPairs, kWarmUp);
        figure("t", "test", {CONCERT_PATH, "test"}, {BARE_CONCERT_PATH, "test"});
        concert_test::SimulatorProcess sim;
        concert_test::ScopedEnv com1("VANTELO_COM1", sim.devicePath());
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
