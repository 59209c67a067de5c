// What every platform's SimulatorProcess shares: reading the simulator's
// output lines, and the requests and events they tell.
#include "simulator_process.h"

#include <cstdlib>
#include <stdexcept>

namespace concert_test {

// Parses one flat JSON object whose values are strings or integers, keeping every value as text:
// {"event":"exit","status":-1} gives event "exit" and status "-1". Nested values, true, false,
// null, fractions and malformed text give nullopt. Text after the closing brace is ignored, and a
// repeated key keeps its last value.
std::optional<SimulatorEvent> parseEventLine(std::string_view line) {
    SimulatorEvent event;
    std::size_t i = 0;
    auto skipSpace = [&] {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
    };
    // Reads a quoted string starting at i and leaves i just past the closing quote; an
    // unterminated string gives nullopt.
    auto readString = [&]() -> std::optional<std::string> {
        if (i >= line.size() || line[i] != '"')
            return std::nullopt;
        std::string out;
        for (++i; i < line.size(); ++i) {
            const char c = line[i];
            if (c == '"') {
                ++i;
                return out;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (++i >= line.size())
                return std::nullopt;
            switch (line[i]) {
            case 'u': {
                if (i + 4 >= line.size())
                    return std::nullopt;
                const auto code =
                    std::strtol(std::string(line.substr(i + 1, 4)).c_str(), nullptr, 16);
                if (code > 0x7F)
                    return std::nullopt; // the simulator escapes only control codes
                out += static_cast<char>(code);
                i += 4;
                break;
            }
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            default:
                out += line[i];
                break;
            }
        }
        return std::nullopt;
    };
    skipSpace();
    if (i >= line.size() || line[i++] != '{')
        return std::nullopt;
    for (;;) {
        skipSpace();
        if (i < line.size() && line[i] == '}')
            break;
        const auto key = readString();
        skipSpace();
        if (!key || i >= line.size() || line[i++] != ':')
            return std::nullopt;
        skipSpace();
        std::optional<std::string> value;
        if (i < line.size() && line[i] == '"') {
            value = readString();
        } else {
            // An unquoted value is a run of digits and minus signs. An empty run, as for true,
            // gives nullopt.
            const auto start = i;
            while (i < line.size() && (line[i] == '-' || (line[i] >= '0' && line[i] <= '9')))
                ++i;
            if (i > start)
                value = std::string(line.substr(start, i - start));
        }
        if (!value)
            return std::nullopt;
        event[*key] = *value;
        skipSpace();
        if (i < line.size() && line[i] == ',') {
            ++i;
            continue;
        }
        if (i < line.size() && line[i] == '}')
            break;
        return std::nullopt;
    }
    return event;
}

// Takes each complete line off pending and leaves a trailing partial line for the next call. Lines
// that do not parse are dropped; each parsed one is appended under mutex_ and wakes the waiters.
void SimulatorProcess::takeLines(std::string &pending) {
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
        const auto event = parseEventLine(std::string_view(pending).substr(0, end));
        pending.erase(0, end + 1);
        if (!event)
            continue;
        std::lock_guard lock(mutex_);
        events_.push_back(*event);
        changed_.notify_all();
    }
}

void SimulatorProcess::closeOutput() {
    std::lock_guard lock(mutex_);
    outputClosed_ = true;
    changed_.notify_all();
}

// Waits up to 10 s for a ready event, waking early when closeOutput marks the output closed.
// Unless ready was seen, the simulator is stopped with the lock already released. The error then
// reports either an exit with its status or the timeout.
void SimulatorProcess::waitUntilReady() {
    std::unique_lock lock(mutex_);
    const bool ready = changed_.wait_for(lock, std::chrono::seconds(10), [this] {
        return countLocked("ready") > 0 || outputClosed_;
    });
    if (ready && countLocked("ready") > 0)
        return;
    lock.unlock();
    const int status = stop();
    throw std::runtime_error(std::string("the simulator did not get ready (") +
                             (ready ? "it exited with status " + std::to_string(status)
                                    : std::string("no ready line within 10 s")) +
                             ")");
}

// The caller must hold mutex_; counts every event of that name received so far.
std::size_t SimulatorProcess::countLocked(std::string_view event) const {
    std::size_t n = 0;
    for (const auto &e : events_) {
        const auto it = e.find("event");
        if (it != e.end() && it->second == event)
            ++n;
    }
    return n;
}

// Searches from the latest event back, so the newest link event gives the device, else the newest
// ready event. The result is empty when neither carries a device.
std::string SimulatorProcess::devicePath() const {
    std::lock_guard lock(mutex_);
    // A host that links a name to the simulator's line names that instead.
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
        if (it->count("event") && it->at("event") == "link" && it->count("device"))
            return it->at("device");
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
        if (it->count("event") && it->at("event") == "ready" && it->count("device"))
            return it->at("device");
    return {};
}

std::vector<SimulatorRequest> SimulatorProcess::requests() const {
    std::lock_guard lock(mutex_);
    std::vector<SimulatorRequest> out;
    for (const auto &e : events_) {
        if (!e.count("event") || e.at("event") != "request")
            continue;
        SimulatorRequest r;
        auto field = [&](const char *name) {
            const auto it = e.find(name);
            return it == e.end() ? std::string() : it->second;
        };
        // Missing or non-numeric fields give 0, and a payment_mode or type of any length other
        // than one gives character 0.
        r.till = std::atoi(field("till").c_str());
        r.amountCents = std::atoll(field("amount_cents").c_str());
        const auto mode = field("payment_mode");
        const auto type = field("type");
        r.paymentMode = mode.size() == 1 ? mode[0] : 0;
        r.type = type.size() == 1 ? type[0] : 0;
        out.push_back(r);
    }
    return out;
}

std::vector<SimulatorEvent> SimulatorProcess::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

// n counts all matching events received so far, not new ones: after two requests, waiting for 1
// returns true at once. Returns false on timeout.
bool SimulatorProcess::waitForEvents(std::string_view event, std::size_t n,
                                     std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return countLocked(event) >= n; });
}

bool SimulatorProcess::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) {
    return waitForEvents("request", n, timeout);
}

} // namespace concert_test
