// concert spy's cost, each figure against its baseline in the same run:
//  (y) a whole debit through the spy against the same debit straight to the
//      simulator's pseudo-terminal, with an instant simulator (goal: at most
//      1.2 times) and paced at 9600 bauds (goal: at most 1.01 times);
//  (z) the spy's CPU time while the line is idle for 10 s (goal: under 0.1 %
//      of one core).
#include "simulator_process.h"
#include "spy_process.h"
#include "statistics.h"
#include "vantelo.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDirectPort = 1;
constexpr int kSpyPort = 2;

double debitMs(int port) {
    if (InitialiseConcert(port, 9600, 8, 1, 1) != VANTELO_INIT_OK)
        throw std::runtime_error("InitialiseConcert failed on COM" + std::to_string(port));
    char card = '1';
    const auto start = Clock::now();
    const int result = DebitCB(1, 12.50, &card);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    FinaliseConcert();
    if (result != VANTELO_TR_ACCEPTED)
        throw std::runtime_error("a debit was not accepted");
    return ms;
}

void figure(const char *label, const std::vector<std::string> &simulator, int pairs, double goal) {
    const std::string link = "/tmp/bench-spy-" + std::to_string(getpid());
    concert_test::SimulatorProcess direct(simulator), spied(simulator);
    concert_test::SpyProcess spy({"--terminal", spied.devicePath(), "--cash-register-link", link});
    concert_test::ScopedEnv com1("VANTELO_COM" + std::to_string(kDirectPort), direct.devicePath());
    concert_test::ScopedEnv com2("VANTELO_COM" + std::to_string(kSpyPort), link);
    for (int i = 0; i < 5; ++i) {
        debitMs(kDirectPort);
        debitMs(kSpyPort);
    }
    std::vector<double> directMs, spyMs, ratios;
    for (int i = 0; i < pairs; ++i) {
        double d, s;
        if (i % 2 == 0) {
            d = debitMs(kDirectPort);
            s = debitMs(kSpyPort);
        } else {
            s = debitMs(kSpyPort);
            d = debitMs(kDirectPort);
        }
        directMs.push_back(d);
        spyMs.push_back(s);
        ratios.push_back(s / d);
    }
    const double d = bench::median(directMs), s = bench::median(spyMs);
    std::printf("(y) debit, %s: through the spy %.3f ms (p10 %.3f, p90 %.3f), direct %.3f ms (p10 "
                "%.3f, p90 %.3f): ratio %.3f (pairs %.3f to %.3f, p10 to p90); goal <= %.2f: %s\n",
                label, s, bench::percentile(spyMs, 0.1), bench::percentile(spyMs, 0.9), d,
                bench::percentile(directMs, 0.1), bench::percentile(directMs, 0.9), s / d,
                bench::percentile(ratios, 0.1), bench::percentile(ratios, 0.9), goal,
                s / d <= goal ? "met" : "NOT met");
    if (spy.stop() != 0)
        throw std::runtime_error("the spy did not end well");
}

// CPU time of every thread of a process, in nanoseconds (the scheduler's own count).
long long cpuNs(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (!dir)
        throw std::runtime_error("cannot read " + tasks);
    long long total = 0;
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
        long long ns = 0;
        if (in >> ns)
            total += ns;
    }
    closedir(dir);
    return total;
}

void idleCpu() {
    const std::string link = "/tmp/bench-spy-idle-" + std::to_string(getpid());
    concert_test::SimulatorProcess sim;
    concert_test::SpyProcess spy({"--terminal", sim.devicePath(), "--cash-register-link", link});
    const auto before = cpuNs(spy.pid());
    const auto start = Clock::now();
    std::this_thread::sleep_for(10s); // the measured span itself
    const auto spent = cpuNs(spy.pid()) - before;
    const double wall = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    const double percent = 100.0 * static_cast<double>(spent) / wall;
    std::printf("(z) the spy's CPU on an idle line: %.3f ms in %.1f s, %.4f %% of one core; goal < "
                "0.1 %%: %s\n",
                static_cast<double>(spent) / 1e6, wall / 1e9, percent,
                percent < 0.1 ? "met" : "NOT met");
    spy.stop();
}

} // namespace

int main() {
    try {
        concert_test::ScopedEnv noTrace("VANTELO_TRACE", std::nullopt);
        std::printf("concert spy: a debit through it against the same debit direct, pairs in "
                    "alternating order after 5 warm-up pairs; medians\n");
        figure("instant simulator", {}, 300, 1.2);
        figure("paced at 9600 bauds", {"--pace", "--speed", "9600"}, 60, 1.01);
        idleCpu();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench_spy: %s\n", error.what());
        return 1;
    }
    return 0;
}
