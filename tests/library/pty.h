// A pseudo-terminal standing in for a serial device: the library opens the
// slave side through VANTELO_COM<n>, the test plays the terminal on the master.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace vantelo::testing {

class Pty {
public:
    explicit Pty(int portNumber) : portNumber_(portNumber) {
        char name[256] = {};
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty failed";
            return;
        }
        path_ = name;
        // No echo of what the test sends before the library configures the line.
        termios raw{};
        tcgetattr(slave_, &raw);
        cfmakeraw(&raw);
        tcsetattr(slave_, TCSANOW, &raw);
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        setenv(variable().c_str(), path_.c_str(), 1);
    }
    ~Pty() {
        unsetenv(variable().c_str());
        closeMaster();
        if (slave_ >= 0)
            ::close(slave_);
    }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    int portNumber() const { return portNumber_; }
    const std::string &path() const { return path_; }
    int master() const { return master_; }
    void closeMaster() {
        if (master_ >= 0)
            ::close(master_);
        master_ = -1;
    }

    void send(const std::string &bytes) {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Reads what the library sent until `count` bytes came or `wait` passed.
    std::string receive(std::size_t count, std::chrono::milliseconds wait) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (got.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buffer[256];
            const ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, count - got.size()));
            if (n <= 0)
                break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }

    // Waits until bytes sent from the master have reached the device's input
    // (a pty passes them on asynchronously).
    bool waitForInput(std::chrono::milliseconds wait) {
        pollfd p{slave_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
    }

    // Whatever is waiting on the master now.
    std::string pending() {
        std::string got;
        char buffer[256];
        for (ssize_t n; (n = ::read(master_, buffer, sizeof buffer)) > 0;)
            got.append(buffer, static_cast<std::size_t>(n));
        return got;
    }

private:
    std::string variable() const { return "VANTELO_COM" + std::to_string(portNumber_); }

    int portNumber_;
    int master_ = -1;
    int slave_ = -1; // kept open so the pty lives as long as the test
    std::string path_;
};

} // namespace vantelo::testing
