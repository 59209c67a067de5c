// Test support: runs the terminal simulator as a child process.
//
// SimulatorProcess starts terminal-simulator (the build's own binary) with the
// given arguments, waits for its ready line and keeps reading its standard
// output in the background, so that a test can wait for the requests the
// simulator has received. The destructor stops it (SIGTERM, then SIGKILL if it
// has not exited within 5 s). The simulator's standard error goes to the test's.
//
// Typical use:
//   concert_test::SimulatorProcess sim({"--status", "7"});
//   concert_test::ScopedEnv com("VANTELO_COM1", sim.devicePath());
//   ... InitialiseConcert(1, 9600, 8, 1, 1); DebitCB(1, 12.5, &card); ...
//   ASSERT_TRUE(sim.waitForRequests(1, std::chrono::seconds(5)));
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace concert_test {

// Path of the simulator binary of this build.
const char *simulatorPath();

// The name under which the simulator reads a file that this process wrote
// (a --script): the same name on Linux; under Wine, where the simulator is a
// Linux program, the file's Unix name.
std::string simulatorFileName(const std::string &path);

// One request the simulator received (its "request" line).
struct SimulatorRequest {
    int till = 0;
    long long amountCents = 0;
    char paymentMode = 0;
    char type = 0; // transaction type: '0' debit, '1' credit, '2' cancellation, '4' duplicate
};

// One line of the simulator's output: its fields, values as text.
using SimulatorEvent = std::map<std::string, std::string>;

// Parses one line of output (a flat JSON object of string and whole-number
// values); nothing when it is not one.
std::optional<SimulatorEvent> parseEventLine(std::string_view line);

class SimulatorProcess {
public:
    // Starts the simulator and waits up to 10 s for its ready line. Throws
    // std::runtime_error when it cannot start, exits, or is not ready in time.
    explicit SimulatorProcess(std::vector<std::string> arguments = {});
    // Stops the simulator (see stop()).
    ~SimulatorProcess();
    SimulatorProcess(const SimulatorProcess &) = delete;
    SimulatorProcess &operator=(const SimulatorProcess &) = delete;

    // The line to open: the device of the latest ready line (a hangup fault
    // opens a new pseudo-terminal and prints a new ready line).
    std::string devicePath() const;
    pid_t pid() const { return pid_; }

    // The requests received so far, in order.
    std::vector<SimulatorRequest> requests() const;
    // Waits until at least n requests have been received; false on timeout.
    bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout);
    // Every output line so far, parsed ("event" names its kind).
    std::vector<SimulatorEvent> events() const;
    // Waits until at least n lines of this event kind ("ready", "request",
    // "hangup") have been printed; false on timeout.
    bool waitForEvents(std::string_view event, std::size_t n, std::chrono::milliseconds timeout);

    // Sends SIGTERM and waits for the exit (SIGKILL after 5 s). Returns the
    // exit status, or 128 + signal number when it was killed. Calling it again
    // returns the same value.
    int stop();

private:
    void readOutput();
    // Parses and records the whole lines of pending, leaving the rest.
    void takeLines(std::string &pending);
    void closeOutput();
    // Waits for the ready line; stops the simulator and throws without it.
    void waitUntilReady();
    std::size_t countLocked(std::string_view event) const;

    pid_t pid_ = -1;
#if defined(_WIN32)
    std::uintptr_t host_ = ~std::uintptr_t{0}; // the connection to the simulator host
#else
    int outputFd_ = -1;
#endif
    std::optional<int> exitStatus_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SimulatorEvent> events_;
    bool outputClosed_ = false;
};

// Runs the simulator to its end (for arguments that make it exit by itself,
// such as --help or bad arguments). Kills it after the timeout.
struct SimulatorRun {
    int exitStatus = -1; // 128 + signal number when it was killed
    std::string standardOutput;
    std::string standardError;
};
SimulatorRun runSimulator(const std::vector<std::string> &arguments,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Sets (or, with no value, unsets) an environment variable for its lifetime,
// then puts back what was there.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

} // namespace concert_test
