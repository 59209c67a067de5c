// concert spy's cost, each figure against its baseline in the same run:
//  (y) a whole debit through the spy against the same debit straight to the
//      simulator's pseudo-terminal, with an instant simulator (goal: at most
//      1.2 times) and paced at 9600 bauds (goal: at most 1.01 times); and,
//      shown, through socat joining the same two pseudo-terminals: the cost
//      of the second pseudo-terminal that any program in the middle adds;
//  (z) the spy's CPU time while the line is idle for 10 s (goal: under 0.1 %
//      of one core).
#include "simulator_process.h"
#include "spy_process.h"
#include "statistics.h"
#include "vantelo.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDirectPort = 1;
constexpr int kSpyPort = 2;
constexpr int kSocatPort = 3;

// socat joining a new pseudo-terminal (its link the cash register opens) to a
// device, raw both ways. It ends when the peer closes its pseudo-terminal, so
// a descriptor of ours holds that side open between debits.
class Socat {
public:
    Socat(const std::string &link, const std::string &device) : link_(link) {
        std::vector<std::string> args{"socat", "PTY,link=" + link + ",rawer",
                                      "FILE:" + device + ",rawer"};
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "socat", nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start socat (scripts/install-deps.sh installs it)");
        // Ready once its link exists.
        const auto deadline = Clock::now() + 10s;
        struct stat st {};
        while (lstat(link.c_str(), &st) != 0) {
            if (Clock::now() > deadline)
                throw std::runtime_error("socat did not make its pseudo-terminal");
            std::this_thread::sleep_for(5ms);
        }
        hold_ = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (hold_ < 0)
            throw std::runtime_error("cannot open socat's pseudo-terminal");
    }
    ~Socat() {
        close(hold_);
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        unlink(link_.c_str());
    }
    Socat(const Socat &) = delete;
    Socat &operator=(const Socat &) = delete;

private:
    std::string link_;
    pid_t pid_ = -1;
    int hold_ = -1;
};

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

void figure(const char *label, const std::vector<std::string> &simulator, int rounds, double goal) {
    const std::string link = "/tmp/bench-spy-" + std::to_string(getpid());
    const std::string socatLink = link + "-socat";
    concert_test::SimulatorProcess direct(simulator), spied(simulator), bridged(simulator);
    concert_test::SpyProcess spy({"--terminal", spied.devicePath(), "--cash-register-link", link});
    Socat socat(socatLink, bridged.devicePath());
    concert_test::ScopedEnv com1("VANTELO_COM" + std::to_string(kDirectPort), direct.devicePath());
    concert_test::ScopedEnv com2("VANTELO_COM" + std::to_string(kSpyPort), link);
    concert_test::ScopedEnv com3("VANTELO_COM" + std::to_string(kSocatPort), socatLink);
    const int ports[3] = {kDirectPort, kSpyPort, kSocatPort};
    for (int i = 0; i < 5; ++i)
        for (const int port : ports)
            debitMs(port);
    std::vector<double> ms[3], ratios, socatRatios;
    for (int i = 0; i < rounds; ++i) {
        double round[3];
        // Each round in another order, so that no kind always runs first.
        for (int k = 0; k < 3; ++k) {
            const int which = (i + k) % 3;
            round[which] = debitMs(ports[which]);
        }
        for (int k = 0; k < 3; ++k)
            ms[k].push_back(round[k]);
        ratios.push_back(round[1] / round[0]);
        socatRatios.push_back(round[2] / round[0]);
    }
    const double d = bench::median(ms[0]), s = bench::median(ms[1]), b = bench::median(ms[2]);
    std::printf("(y) debit, %s: through the spy %.3f ms (p10 %.3f, p90 %.3f), direct %.3f ms (p10 "
                "%.3f, p90 %.3f): ratio %.3f (rounds %.3f to %.3f, p10 to p90); goal <= %.2f: %s\n",
                label, s, bench::percentile(ms[1], 0.1), bench::percentile(ms[1], 0.9), d,
                bench::percentile(ms[0], 0.1), bench::percentile(ms[0], 0.9), s / d,
                bench::percentile(ratios, 0.1), bench::percentile(ratios, 0.9), goal,
                s / d <= goal ? "met" : "NOT met");
    std::printf("    through socat joining the same two pseudo-terminals %.3f ms: ratio %.3f to "
                "direct (rounds %.3f to %.3f); the spy against socat %.3f\n",
                b, b / d, bench::percentile(socatRatios, 0.1), bench::percentile(socatRatios, 0.9),
                s / b);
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
        std::printf("concert spy: a debit through it against the same debit direct and through "
                    "socat, rounds in rotating order after 5 warm-up rounds; medians\n");
        figure("instant simulator", {}, 300, 1.2);
        figure("paced at 9600 bauds", {"--pace", "--speed", "9600"}, 60, 1.01);
        idleCpu();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench_spy: %s\n", error.what());
        return 1;
    }
    return 0;
}
