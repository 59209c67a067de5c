// The capture's cost, each figure against its baseline in the same run:
//  (p) a debit with VANTELO_CAPTURE against the same debit without, with an
//      instant simulator (goal: at most 1.10 times) and paced at 9600 bauds
//      (goal: at most 1.01 times); the capture's size for one debit; and a
//      debit through concert spy --capture against one through a spy without
//      a capture, paced at 9600 bauds (goal: at most 1.01 times).
#include "simulator_process.h"
#include "spy_process.h"
#include "statistics.h"
#include "vantelo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

const std::string kFolder = "/tmp/bench-capture-" + std::to_string(getpid());

// One debit on a link opened for it (the capture is read at the opening);
// the debit's own time.
double debitMs(int port, const std::optional<std::string> &capture) {
    concert_test::ScopedEnv env("VANTELO_CAPTURE", capture);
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

long long fileSize(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Rounds in alternating order: A then B, B then A. The ratios B / A.
struct Pair {
    std::vector<double> a, b, ratios;
};

template <typename RunA, typename RunB> Pair rounds(int count, RunA runA, RunB runB) {
    for (int i = 0; i < 5; ++i) { // warm-up
        runA();
        runB();
    }
    Pair p;
    for (int i = 0; i < count; ++i) {
        double a, b;
        if (i % 2 == 0) {
            a = runA();
            b = runB();
        } else {
            b = runB();
            a = runA();
        }
        p.a.push_back(a);
        p.b.push_back(b);
        p.ratios.push_back(b / a);
    }
    return p;
}

void print(const char *what, const Pair &p, double goal) {
    const double a = bench::median(p.a), b = bench::median(p.b);
    std::printf("(p) %s: %.3f ms (p10 %.3f, p90 %.3f) against %.3f ms (p10 %.3f, p90 %.3f): "
                "ratio %.3f (rounds p10 %.3f to p90 %.3f); goal <= %.2f: %s\n",
                what, b, bench::percentile(p.b, 0.1), bench::percentile(p.b, 0.9), a,
                bench::percentile(p.a, 0.1), bench::percentile(p.a, 0.9), b / a,
                bench::percentile(p.ratios, 0.1), bench::percentile(p.ratios, 0.9), goal,
                b / a <= goal ? "met" : "NOT met");
}

void libraryFigure(const char *label, const std::vector<std::string> &simulator, int count,
                   double goal) {
    concert_test::SimulatorProcess sim(simulator);
    concert_test::ScopedEnv com("VANTELO_COM1", sim.devicePath());
    const std::string capture = kFolder + "/library.pcapng";
    const Pair p = rounds(
        count, [] { return debitMs(1, std::nullopt); },
        [&] {
            unlink(capture.c_str()); // a file of one section, as a run starts it
            return debitMs(1, capture);
        });
    print((std::string("debit with a capture against without, ") + label).c_str(), p, goal);
}

void captureSize() {
    concert_test::SimulatorProcess sim;
    concert_test::ScopedEnv com("VANTELO_COM1", sim.devicePath());
    const std::string capture = kFolder + "/size.pcapng";
    unlink(capture.c_str());
    debitMs(1, capture);
    const long long one = fileSize(capture);
    debitMs(1, capture);
    std::printf("(p) capture of one debit: %lld bytes with its section header (a second "
                "debit's section adds %lld)\n",
                one, fileSize(capture) - one);
}

void spyFigure(int count) {
    const std::vector<std::string> paced{"--pace", "--speed", "9600"};
    concert_test::SimulatorProcess plainSim(paced), capturingSim(paced);
    const std::string plainLink = kFolder + "/plain", capturingLink = kFolder + "/capturing";
    const std::string capture = kFolder + "/spy.pcapng";
    concert_test::SpyProcess plain(
        {"--terminal", plainSim.devicePath(), "--cash-register-link", plainLink});
    concert_test::SpyProcess capturing({"--terminal", capturingSim.devicePath(),
                                        "--cash-register-link", capturingLink, "--capture",
                                        capture});
    concert_test::ScopedEnv com2("VANTELO_COM2", plainLink);
    concert_test::ScopedEnv com3("VANTELO_COM3", capturingLink);
    const Pair p = rounds(
        count, [] { return debitMs(2, std::nullopt); }, [] { return debitMs(3, std::nullopt); });
    print("debit through concert spy --capture against a spy without, paced at 9600 bauds", p,
          1.01);
}

} // namespace

int main() {
    try {
        concert_test::ScopedEnv noTrace("VANTELO_TRACE", std::nullopt);
        if (mkdir(kFolder.c_str(), 0700) != 0)
            throw std::runtime_error("cannot make " + kFolder);
        std::printf("The capture: rounds in alternating order after 5 warm-up rounds; medians\n");
        libraryFigure("instant simulator", {}, 300, 1.10);
        libraryFigure("paced at 9600 bauds", {"--pace", "--speed", "9600"}, 60, 1.01);
        captureSize();
        spyFigure(60);
        std::system(("rm -rf '" + kFolder + "'").c_str());
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench_capture: %s\n", error.what());
        std::system(("rm -rf '" + kFolder + "'").c_str());
        return 1;
    }
    return 0;
}
