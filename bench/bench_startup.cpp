// Start-up figures of the tool against a minimal Qt Widgets program (one
// window, one button) built the same way, measured in the same run:
//  (s) the time from spawning the program to its line saying that the main
//      window's first paint is done (CONCERT_STARTUP_PROBE=1);
//  (m) its peak resident memory (wait4's ru_maxrss).
// Both run under the offscreen platform, alternating, from a fresh folder
// holding copies of the two programs and libVantelo.so: no settings file
// beside the tool, whatever was left in the build tree.
#include "statistics.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

extern char **environ;

namespace fs = std::filesystem;

namespace {

constexpr double kGoal = 1.15;
constexpr int kWarmUp = 3;
constexpr int kReadyTimeoutMs = 20000;

double nowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

using bench::median;
using bench::percentile;

struct Run {
    double ms = 0;
    double maxRssMiB = 0;
};

// A fresh folder with copies of the programs; removed at the end.
class RunFolder {
public:
    RunFolder() {
        char path[] = "/tmp/bench-startup-XXXXXX";
        if (!mkdtemp(path))
            throw std::runtime_error("cannot make a temporary folder");
        path_ = path;
    }
    ~RunFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    RunFolder(const RunFolder &) = delete;
    RunFolder &operator=(const RunFolder &) = delete;

    // Under its own name, or under name (a library under the name its users load).
    std::string copy(const std::string &file, const std::string &name = {}) const {
        const fs::path target = path_ / (name.empty() ? fs::path(file).filename() : fs::path(name));
        fs::copy_file(file, target, fs::copy_options::overwrite_existing);
        return target.string();
    }
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

std::vector<std::string> childEnvironment() {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("QT_QPA_PLATFORM=", 0) == 0 ||
            entry.rfind("CONCERT_STARTUP_PROBE=", 0) == 0)
            continue;
        env.push_back(entry);
    }
    env.emplace_back("QT_QPA_PLATFORM=offscreen");
    env.emplace_back("CONCERT_STARTUP_PROBE=1");
    return env;
}

std::string fileText(const fs::path &path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One start: spawn, wait for "shown", reap and read its peak memory.
Run startOnce(const std::string &program, std::vector<std::string> env, const fs::path &errors) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char *> argv{const_cast<char *>(program.c_str()), nullptr};
    std::vector<char *> envp;
    for (auto &entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    const double begin = nowMs();
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    }

    std::string line;
    double shownAt = -1;
    const double deadline = begin + kReadyTimeoutMs;
    while (shownAt < 0) {
        const double left = deadline - nowMs();
        if (left <= 0)
            break;
        pollfd p{out[0], POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left) + 1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[64];
        const ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got <= 0)
            break; // closed: the program ended without its line
        line.append(buffer, static_cast<std::size_t>(got));
        if (line.find('\n') != std::string::npos)
            shownAt = nowMs();
    }
    close(out[0]);
    if (shownAt < 0)
        kill(pid, SIGKILL);

    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    if (shownAt < 0 || line != "shown\n" || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(program +
                                 " did not report its window shown and exit 0 (output \"" + line +
                                 "\"); its errors:\n" + fileText(errors));
    return {shownAt - begin, static_cast<double>(usage.ru_maxrss) / 1024.0};
}

struct Summary {
    double median, p10, p90;
};

Summary summarise(const std::vector<double> &values) {
    return {median(values), percentile(values, 0.1), percentile(values, 0.9)};
}

void report(const char *label, const char *unit, const std::vector<double> &tool,
            const std::vector<double> &minimal) {
    std::vector<double> pairRatios;
    for (std::size_t i = 0; i < tool.size(); ++i)
        pairRatios.push_back(tool[i] / minimal[i]);
    const Summary t = summarise(tool), b = summarise(minimal), r = summarise(pairRatios);
    const double ratio = t.median / b.median;
    std::printf("%s: tool %.1f %s (p10 %.1f to p90 %.1f), minimal Qt program %.1f %s "
                "(%.1f to %.1f)\n"
                "    ratio of medians %.3f (pairwise ratios p10 %.2f to p90 %.2f over %zu pairs)"
                "   goal <= %.2f%s\n",
                label, t.median, unit, t.p10, t.p90, b.median, unit, b.p10, b.p90, ratio, r.p10,
                r.p90, tool.size(), kGoal, ratio <= kGoal ? "" : "   above the goal");
}

} // namespace

int main(int argc, char **argv) {
    int pairs = 20;
    if (argc > 1) {
        pairs = std::atoi(argv[1]);
        if (pairs < 1 || pairs > 1000) {
            std::fprintf(stderr, "usage: bench_startup [pairs, 1 to 1000; default 20]\n");
            return 2;
        }
    }
    try {
        RunFolder folder;
        const std::string tool = folder.copy(TOOL_PATH);
        folder.copy(VANTELO_PATH, VANTELO_SONAME); // what the tool's loader looks for
        const std::string minimal = folder.copy(MINIMAL_QT_PATH);
        const fs::path errors = folder.path() / "stderr.txt";
        const auto env = childEnvironment();

        for (int i = 0; i < kWarmUp; ++i) {
            startOnce(tool, env, errors);
            startOnce(minimal, env, errors);
        }
        // Alternating, and each pair in the other order from the last, so that
        // neither program always starts on the other's heels.
        std::vector<double> toolMs, minimalMs, toolMiB, minimalMiB;
        for (int i = 0; i < pairs; ++i) {
            Run t, b;
            if (i % 2 == 0) {
                t = startOnce(tool, env, errors);
                b = startOnce(minimal, env, errors);
            } else {
                b = startOnce(minimal, env, errors);
                t = startOnce(tool, env, errors);
            }
            toolMs.push_back(t.ms);
            minimalMs.push_back(b.ms);
            toolMiB.push_back(t.maxRssMiB);
            minimalMiB.push_back(b.maxRssMiB);
        }
        if (fs::exists(folder.path() / "ConfigCOM.ini"))
            throw std::runtime_error("the tool wrote a settings file while starting");
        report("(s) start-up to the main window painted, offscreen", "ms", toolMs, minimalMs);
        report("(m) peak memory (maximum resident set)", "MiB", toolMiB, minimalMiB);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench_startup: %s\n", error.what());
        return 1;
    }
    return 0;
}
