#include "replay.h"

#include "frames.h"
#include "json_line.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace simulator {

namespace {

// How long a byte of the cash register is waited for beyond its captured
// distance from what came before it.
constexpr auto kCashRegisterSlack = std::chrono::seconds(10);

void printLine(const std::string &line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// what: "differs" (another byte came), "missing" (none came in time),
// "unexpected" (a byte after the capture's end).
void printDifference(std::string_view what, std::size_t offset,
                     std::optional<std::uint8_t> expected, std::optional<std::uint8_t> got) {
    printLine("{\"event\":\"replay-difference\",\"difference\":" + concert_json::quote(what) +
              ",\"offset\":" + std::to_string(offset) + ",\"expected\":" +
              concert_json::quote(expected ? vantelo::replayByteText(*expected) : "") +
              ",\"got\":" + concert_json::quote(got ? vantelo::replayByteText(*got) : "") + "}");
}

} // namespace

void runReplay(const std::vector<vantelo::CapturedChunk> &chunks, double speed, Line &line) {
    using namespace std::chrono;
    auto anchorReal = Clock::now();
    std::int64_t anchorCaptured = chunks.empty() ? 0 : chunks.front().micros;
    std::size_t offset = 0, differences = 0;
    bool complete = true;
    std::size_t played = 0;
    for (const auto &chunk : chunks) {
        const auto captured =
            microseconds(std::max<std::int64_t>(0, chunk.micros - anchorCaptured));
        if (chunk.direction == vantelo::CaptureDirection::ToTerminal) {
            const auto deadline = anchorReal + captured + kCashRegisterSlack;
            for (const char c : chunk.data) {
                const auto expected = static_cast<std::uint8_t>(c);
                const auto got = line.readByte(deadline);
                if (!got) {
                    // The cash register stopped: the rest of the capture cannot be played.
                    printDifference("missing", offset, expected, std::nullopt);
                    ++differences;
                    complete = false;
                    break;
                }
                if (*got != expected) {
                    printDifference("differs", offset, expected, got);
                    ++differences;
                }
                ++offset;
            }
            if (!complete)
                break;
            anchorReal = Clock::now();
        } else {
            const auto due =
                anchorReal + duration_cast<Clock::duration>(duration<double>(captured) * speed);
            if (speed > 0)
                line.pauseUntil(due);
            line.write(chunk.data);
            anchorReal = speed > 0 ? due : Clock::now();
        }
        anchorCaptured = chunk.micros;
        ++played;
    }
    printLine("{\"event\":\"replay-end\",\"cash_register_bytes\":" + std::to_string(offset) +
              ",\"differences\":" + std::to_string(differences) +
              ",\"unplayed_chunks\":" + std::to_string(chunks.size() - played) + "}");
    // Anything more from the cash register was not in the capture.
    for (;;) {
        if (const auto got = line.readByte(Clock::now() + hours(24))) {
            printDifference("unexpected", offset++, std::nullopt, got);
        }
    }
}

} // namespace simulator
