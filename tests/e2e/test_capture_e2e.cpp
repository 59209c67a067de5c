// Captures written by the library (VANTELO_CAPTURE) and by the simulator
// (--capture) on the two ends of one line, for the exchanges that matter: both
// read back by the tests' own pcapng reader, the two ends' bytes the same, no
// card number in any byte, and tshark with the source tree's dissector
// reading fields, filters and expert notes.
#include "pcapng_reader.h"
#include "simulator_process.h"
#include "vantelo.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using concert_test::PcapReader;
using concert_test::PcapSection;
using concert_test::ScopedEnv;
using concert_test::SimulatorProcess;

namespace {

constexpr int kPort = 9;
constexpr std::string_view kCard = "4970101234567890"; // the simulator's made-up card

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Runs a shell command; its standard output, or empty with a failure.
std::string run(const std::string &command) {
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << out;
    return out;
}

bool haveTshark() {
    return std::system("command -v tshark >/dev/null 2>&1") == 0;
}

// tshark on a capture with the dissector of the source tree; its output.
std::string tshark(const std::string &capture, const std::string &arguments) {
    return run("tshark -n -X lua_script:" CONCERT_DISSECTOR " -r '" + capture + "' " + arguments +
               " 2>/dev/null");
}

std::string bytesOf(const PcapSection &section, std::uint32_t interface) {
    std::string bytes;
    for (const auto &packet : section.packets)
        if (packet.interface == interface)
            bytes += packet.data;
    return bytes;
}

std::string notesOf(const PcapSection &section) {
    std::string notes;
    for (const auto &packet : section.packets)
        if (packet.interface == 2)
            notes += packet.data + "\n";
    return notes;
}

struct Exchange {
    const char *name;
    std::vector<std::string> simulator;
    int expected;            // the request's result
    bool stop = false;       // StopTransac while the terminal thinks
    const char *libraryNote; // in the library's notes
};

// Shown by its name in test listings, not as bytes.
void PrintTo(const Exchange &exchange, std::ostream *out) {
    *out << exchange.name;
}

struct Captured {
    std::string library;
    std::string simulator;
};

class CaptureExchange : public testing::TestWithParam<Exchange> {
protected:
    void SetUp() override {
        folder_ = testing::TempDir() + "capture-e2e-" + std::to_string(getpid()) + "-" +
                  std::to_string(counter_++);
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // The exchange's request on the link the device names; its result.
    int request(const Exchange &exchange, const std::string &device, double amount) {
        const std::string trace = folder_ + "/trace.log";
        std::filesystem::remove(trace);
        ScopedEnv com("VANTELO_COM" + std::to_string(kPort), device);
        ScopedEnv traceEnv("VANTELO_TRACE", trace);
        ScopedEnv timeout("VANTELO_ANSWER_TIMEOUT", "1");
        EXPECT_EQ(InitialiseConcert(kPort, 9600, 8, 1, 1), 1);
        std::thread stopper;
        if (exchange.stop)
            stopper = std::thread([trace] {
                // Once the request is delivered (its EOT sent), the terminal thinks.
                for (int i = 0; i < 500; ++i) {
                    if (readFile(trace).find(" -> <EOT>") != std::string::npos)
                        break;
                    std::this_thread::sleep_for(10ms);
                }
                StopTransac();
            });
        char card = '1';
        const bool credit = std::string_view(exchange.name) == "refused credit";
        const int result = credit ? CreditCB(7, amount - 7.50, &card) : DebitCB(7, amount, &card);
        if (stopper.joinable())
            stopper.join();
        if (std::string_view(exchange.name) == "late answer") {
            // The late answer is read and acknowledged by the line thread.
            int64_t receivedAt = 0;
            for (int i = 0; i < 100 && !TakeLateAnswer(&receivedAt, nullptr, nullptr, nullptr,
                                                       nullptr, nullptr);
                 ++i)
                std::this_thread::sleep_for(50ms);
        }
        FinaliseConcert();
        return result;
    }

    Captured play(const Exchange &exchange) {
        Captured files{folder_ + "/library.pcapng", folder_ + "/simulator.pcapng"};
        auto arguments = exchange.simulator;
        arguments.insert(arguments.end(), {"--capture", files.simulator});
        SimulatorProcess sim(arguments);
        ScopedEnv capture("VANTELO_CAPTURE", files.library);
        EXPECT_EQ(request(exchange, sim.devicePath(), 12.50), exchange.expected) << exchange.name;
        sim.stop();
        return files;
    }

    std::string folder_;
    static inline int counter_ = 0;
};

// Both ends write the same bytes each way; the notes say what the library
// saw; the card number is in no byte of either file.
TEST_P(CaptureExchange, BothEndsCaptureTheSameBytesAndNoCardNumber) {
    const Exchange &exchange = GetParam();
    const Captured files = play(exchange);
    const std::string libraryBytes = readFile(files.library);
    const std::string simulatorBytes = readFile(files.simulator);
    EXPECT_EQ(libraryBytes.find(kCard), std::string::npos);
    EXPECT_EQ(simulatorBytes.find(kCard), std::string::npos);

    const auto library = PcapReader::read(libraryBytes);
    const auto simulator = PcapReader::read(simulatorBytes);
    ASSERT_EQ(library.size(), 1u);
    ASSERT_EQ(simulator.size(), 1u);
    EXPECT_EQ(library[0].application, "Vantelo");
    EXPECT_EQ(library[0].interfaces.at(0).description,
              "9600 bauds, 8 data bits, parity even, 1 stop bit(s)");
    // The end that closes first may miss the other's last byte (the
    // simulator is stopped once the link is closed): one is the other's start.
    for (std::uint32_t direction : {0u, 1u}) {
        const std::string mine = bytesOf(library[0], direction);
        const std::string theirs = bytesOf(simulator[0], direction);
        EXPECT_FALSE(mine.empty()) << direction;
        const std::size_t common = std::min(mine.size(), theirs.size());
        EXPECT_EQ(mine.substr(0, common), theirs.substr(0, common))
            << exchange.name << ", interface " << direction;
        EXPECT_LE(std::max(mine.size(), theirs.size()) - common, 1u)
            << exchange.name << ", interface " << direction;
    }
    EXPECT_NE(notesOf(library[0]).find(exchange.libraryNote), std::string::npos)
        << notesOf(library[0]);
    // Times in order within a direction, on the wall clock of today.
    const auto now =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    for (const auto &packet : library[0].packets)
        EXPECT_LT(now - packet.micros, 60'000'000u);
}

// The library's capture replayed by the simulator: the same request gets the
// same result and no difference is reported; with another amount, the
// amount's byte and the check byte are reported, and the exchange still runs.
TEST_P(CaptureExchange, TheSimulatorReplaysTheCapturedTerminal) {
    const Exchange &exchange = GetParam();
    const Captured files = play(exchange);
    for (const double amount : {12.50, 12.60}) {
        SCOPED_TRACE(amount);
        SimulatorProcess sim({"--replay", files.library});
        EXPECT_EQ(request(exchange, sim.devicePath(), amount), exchange.expected);
        ASSERT_TRUE(sim.waitForEvents("replay-end", 1, 10s));
        std::vector<std::string> differences;
        std::string end;
        for (const auto &event : sim.events()) {
            if (event.at("event") == "replay-difference")
                differences.push_back(event.at("difference") + " " + event.at("offset") + " " +
                                      event.at("expected") + "/" + event.at("got"));
            if (event.at("event") == "replay-end")
                end = event.at("differences") + " " + event.at("unplayed_chunks");
        }
        sim.stop();
        if (amount == 12.50) {
            EXPECT_EQ(differences, std::vector<std::string>{});
            EXPECT_EQ(end, "0 0");
        } else {
            // Offset 0 is the ENQ, 1 the STX, 2-3 the till, 4-11 the amount;
            // 28 the ETX, 29 the check byte.
            ASSERT_EQ(differences.size(), 2u) << testing::PrintToString(differences);
            // 12.50 / 12.60 for a debit, 5.00 / 5.10 for the credit.
            const bool credit = std::string_view(exchange.name) == "refused credit";
            EXPECT_EQ(differences[0],
                      credit ? "differs 10 0x30 '0'/0x31 '1'" : "differs 10 0x35 '5'/0x36 '6'");
            EXPECT_TRUE(differences[1].starts_with("differs 29 ")) << differences[1];
            EXPECT_EQ(end, "2 0");
        }
    }
}

// The library's capture's cash register replayed by concert replay against
// a simulator playing the same terminal: no difference, exit status 0; against
// one that refuses, the status byte differs (exit status 2); the card number
// in none of its output.
TEST_P(CaptureExchange, ConcertReplaysTheCapturedCashRegister) {
    const Exchange &exchange = GetParam();
    if (exchange.stop)
        GTEST_SKIP() << "the stop is the cash register's own: its EOT is in the capture";
    const Captured files = play(exchange);
    for (const bool refusing : {false, true}) {
        SCOPED_TRACE(refusing);
        auto arguments = exchange.simulator;
        if (refusing)
            arguments.insert(arguments.end(), {"--status", "7"});
        SimulatorProcess sim(arguments);
        const std::string out = folder_ + "/replay.out";
        const int status =
            std::system((std::string(CONCERT_PATH) + " replay '" + files.library + "' --device '" +
                         sim.devicePath() + "' --json > '" + out + "' 2>&1")
                            .c_str());
        const std::string output = readFile(out);
        EXPECT_EQ(output.find(kCard.substr(0, 8)), std::string::npos) << output;
        const bool refusedAlready = std::string_view(exchange.name) == "refused credit";
        if (!refusing || refusedAlready) {
            EXPECT_EQ(WEXITSTATUS(status), 0) << output;
            EXPECT_NE(output.find("\"differences\":0,"), std::string::npos) << output;
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 2) << output;
            EXPECT_NE(output.find("\"expected\":\"0x30 '0'\",\"got\":\"0x37 '7'\""),
                      std::string::npos)
                << output;
        }
    }
}

// A debit captured against an instant terminal, replayed against slower ones:
// the answer's ENQ after our EOT is the terminal's thinking, waited for; an
// ACK later than T_ACK is late, and the replay goes on to the end; the
// JUnit case of the exchange takes the time it took.
TEST_F(CaptureExchange, ConcertReplayWaitsForThinkingAndReportsLateReplies) {
    const Captured files = play({"debit", {}, 1, false, "outcome accepted"});
    struct Slower {
        const char *name;
        std::vector<std::string> simulator;
        int status;
        const char *difference; // the only kind reported, or none
        double atLeast;         // seconds the exchange takes
    };
    const Slower cases[] = {
        {"thinking", {"--think", "1500"}, 0, nullptr, 1.5},
        {"slow line", {"--pace", "--speed", "300"}, 2, "late", 1.0},
    };
    for (const Slower &slower : cases) {
        SCOPED_TRACE(slower.name);
        SimulatorProcess sim(slower.simulator);
        const std::string out = folder_ + "/replay.out", junit = folder_ + "/replay.xml";
        const int status =
            std::system((std::string(CONCERT_PATH) + " replay '" + files.library + "' --device '" +
                         sim.devicePath() + "' --timeout 5 --json --junit '" + junit + "' > '" +
                         out + "' 2>&1")
                            .c_str());
        const std::string output = readFile(out);
        EXPECT_EQ(WEXITSTATUS(status), slower.status) << output;
        // Every exchange's byte was compared: the replay did not stop.
        EXPECT_NE(output.find("\"event\":\"replay-end\""), std::string::npos) << output;
        EXPECT_EQ(output.find("\"missing\""), std::string::npos) << output;
        EXPECT_EQ(output.find("\"differs\""), std::string::npos) << output;
        EXPECT_EQ(output.find("\"unexpected\""), std::string::npos) << output;
        if (slower.difference) {
            EXPECT_NE(output.find(std::string("\"difference\":\"") + slower.difference + "\""),
                      std::string::npos)
                << output;
        }
        const std::string xml = readFile(junit);
        std::smatch time;
        const std::regex caseTime(R"re(<testcase[^>]* time="([0-9.]+)")re");
        ASSERT_TRUE(std::regex_search(xml, time, caseTime)) << xml;
        EXPECT_GE(std::stod(time[1]), slower.atLeast) << xml;
        EXPECT_LT(std::stod(time[1]), 10) << xml;
    }
}

const Exchange kExchanges[] = {
    {"debit", {}, 1, false, "outcome accepted"},
    {"refused credit", {"--status", "7"}, 7, false, "outcome refused"},
    {"stop", {"--think", "3000"}, 7, true, "outcome stopped"},
    {"late answer", {"--late-answers", "1:1500"}, 7, false, "outcome no-answer"},
    {"bad check byte", {"--corrupt-answers", "1"}, 1, false, "outcome accepted"},
    {"long answer", {"--long-answer"}, 1, false, "outcome accepted"},
};

INSTANTIATE_TEST_SUITE_P(Exchanges, CaptureExchange, testing::ValuesIn(kExchanges),
                         [](const auto &test) {
                             std::string name = test.param.name;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

// tshark with the dissector: fields of the request and the answer, a request
// tied to its answer, a filter on the till, the notes and check-byte verdicts
// as expert information, the masked card field said so.
class CaptureInTshark : public CaptureExchange {};

TEST_F(CaptureInTshark, ShowsFieldsFiltersAndExpertNotes) {
    if (!haveTshark())
        GTEST_SKIP() << "needs tshark (Debian package tshark): not installed";
    const Captured debit = play(kExchanges[0]);
    // Frames: request then answer, field by field.
    const std::string fields =
        tshark(debit.library, "-Y concert.frame -T fields -E separator=, -e concert.direction "
                              "-e concert.kind -e concert.till -e concert.amount "
                              "-e concert.status -e concert.type -e concert.currency "
                              "-e concert.check_byte.good");
    EXPECT_EQ(fields, "cash register to terminal,request,7,1250,,0,978,1\n"
                      "terminal to cash register,answer,7,1250,0,,978,1\n");
    // The answer names its request's packet and the time between them.
    const std::string tied = tshark(
        debit.library, "-Y concert.request_in -T fields -e concert.request_in -e frame.number "
                       "-e concert.answer_time");
    std::istringstream tiedLine(tied);
    int requestIn = 0, answerNumber = 0;
    double took = -1;
    tiedLine >> requestIn >> answerNumber >> took;
    EXPECT_GT(requestIn, 0) << tied;
    EXPECT_GT(answerNumber, requestIn) << tied;
    EXPECT_GE(took, 0.0) << tied;
    EXPECT_LT(took, 5.0) << tied;
    // The request names its answer's packet once the answer has been read:
    // on a second pass (-2), as Wireshark shows it.
    const std::string request =
        tshark(debit.library, "-2 -Y 'frame.number == " + std::to_string(requestIn) +
                                  "' -T fields -e concert.answer_in");
    EXPECT_EQ(request, std::to_string(answerNumber) + "\n");
    // Filters on the fields.
    EXPECT_EQ(tshark(debit.library, "-Y 'concert.till == 7 && concert.kind == \"request\"' "
                                    "-T fields -e concert.amount"),
              "1250\n");
    EXPECT_EQ(tshark(debit.library, "-Y 'concert.till == 8' -T fields -e frame.number"), "");
    EXPECT_EQ(tshark(debit.library, "-Y 'concert.status == \"0\"' -T fields -e concert.till"),
              "7\n");
    EXPECT_NE(
        tshark(debit.library, "-Y concert.note -T fields -e concert.note").find("outcome accepted"),
        std::string::npos);
    // Control codes by name.
    EXPECT_NE(tshark(debit.library, "-T fields -e _ws.col.Info").find("<ENQ>"), std::string::npos);

    // A bad check byte: a NAK, the verdict, its expert note.
    const Captured bad = play(kExchanges[4]);
    EXPECT_EQ(tshark(bad.library, "-Y 'concert.check_byte.good == 0' -T fields -e concert.kind"),
              "answer\n");
    EXPECT_NE(tshark(bad.library, "-q -z expert").find("Bad check byte"), std::string::npos);

    // The long answer: its card field masked, the check byte good on the
    // frame as sent, the masking said.
    const Captured long_ = play(kExchanges[5]);
    EXPECT_EQ(tshark(long_.library, "-Y concert.card_field -T fields -e concert.card_field "
                                    "-e concert.check_byte.good"),
              std::string(55, '*') + "\t1\n");
    EXPECT_NE(tshark(long_.library, "-q -z expert").find("Card field masked"), std::string::npos);
}

} // namespace
