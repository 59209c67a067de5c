// Test support: runs `concert spy --json` as a child process.
//
// SpyProcess starts the build's concert with "spy --json" and the given
// arguments, waits for its ready line and keeps reading its output lines in
// the background. stop() sends SIGINT (the spy then prints its summary and
// writes its JUnit report) and waits for the exit; the destructor stops it too.
#pragma once

#include "json_line.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace concert_test {

const char *concertPath();

class SpyProcess {
public:
    // Throws std::runtime_error when it cannot start or is not ready within 10 s.
    // With a file-size limit, the spy runs under it (RLIMIT_FSIZE, set in its
    // own process by prlimit(1)).
    explicit SpyProcess(std::vector<std::string> arguments,
                        std::optional<std::size_t> fileSizeLimit = std::nullopt);
    ~SpyProcess();
    SpyProcess(const SpyProcess &) = delete;
    SpyProcess &operator=(const SpyProcess &) = delete;

    pid_t pid() const { return pid_; }
    // The ready line's "cash_register" and "terminal".
    std::string cashRegisterPath() const;
    std::string terminalPath() const;

    // Every output line so far, parsed; and the lines as printed.
    std::vector<concert_json::Object> events() const;
    std::vector<std::string> lines() const;
    // Waits until a line satisfies the test; false on timeout.
    bool waitFor(const std::function<bool(const concert_json::Object &)> &test,
                 std::chrono::milliseconds timeout);

    // SIGINT, then the exit (SIGKILL after 10 s): the exit status, or 128 +
    // the signal. Calling it again returns the same value.
    int stop();

private:
    void readOutput();

    pid_t pid_ = -1;
    int outputFd_ = -1;
    std::optional<int> exitStatus_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::vector<concert_json::Object> events_;
    bool closed_ = false;
};

// The value of a member as text ("" when absent).
std::string member(const concert_json::Object &object, std::string_view name);

} // namespace concert_test
