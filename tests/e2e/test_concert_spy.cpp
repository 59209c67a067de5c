// concert spy between the real library (on a pseudo-terminal the spy makes)
// and the simulator: its events against what each side really sent and
// received (the library's trace, the simulator's request lines), its notes
// when the simulator breaks a rule, its JUnit report, and the long answer's
// card number absent from all of it.
#include "frames.h"
#include "pcapng_reader.h"
#include "simulator_process.h"
#include "spy_process.h"
#include "vantelo.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using concert_json::Object;
using concert_test::member;
using concert_test::PcapReader;
using concert_test::PcapSection;
using concert_test::ScopedEnv;
using concert_test::SimulatorProcess;
using concert_test::SpyProcess;

namespace {

constexpr int kPort = 7;

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Folder {
    Folder() {
        path = testing::TempDir() + "spy-" + std::to_string(getpid()) + "-" +
               std::to_string(counter++);
        mkdir(path.c_str(), 0700);
    }
    ~Folder() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
    static inline int counter = 0;
};

// An event of the spy in the trace's spelling: what the library would have
// written for the same bytes.
std::string traceSpelling(const Object &e) {
    const auto event = member(e, "event");
    if (event == "control")
        return "<" + member(e, "code") + ">";
    const auto length = std::stoul(member(e, "length"));
    const std::string tail = "<ETX>[" + member(e, "check_byte") + "]";
    if (member(e, "good") != "true") {
        std::string text = "<STX><" + std::to_string(length) + " characters>";
        if (e.find("check_byte"))
            text += tail;
        return text + " (" + member(e, "fault") + ")";
    }
    std::string message;
    if (event == "request") {
        vantelo::Request r;
        r.tillNumber = std::stoi(member(e, "till"));
        r.amountCents = std::stoll(member(e, "amount_cents"));
        r.paymentMode = member(e, "payment_mode")[0];
        r.type = static_cast<vantelo::TransactionType>(member(e, "type")[0]);
        message = vantelo::encodeRequest(r);
    } else {
        vantelo::Answer a;
        a.tillNumber = std::stoi(member(e, "till"));
        a.status = member(e, "status")[0];
        a.amountCents = std::stoll(member(e, "amount_cents"));
        a.paymentMode = member(e, "card_type")[0];
        a.currency = member(e, "currency");
        message = vantelo::encodeAnswer(a);
    }
    if (member(e, "long_answer") == "true")
        return "<STX>" + vantelo::describeBytes(message.substr(0, 12)) + "<55 bytes dropped>" +
               vantelo::describeBytes(message.substr(12)) + tail;
    return "<STX>" + vantelo::describeBytes(message) + tail;
}

// The trace's lines of one direction (" -> " sent, " <- " received), in order.
std::vector<std::string> traced(const std::string &trace, const std::string &arrow) {
    std::vector<std::string> out;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);)
        if (const auto at = line.find(arrow);
            at != std::string::npos && line.find(" ignored: ") == std::string::npos)
            out.push_back(line.substr(at + arrow.size()));
    return out;
}

struct Row {
    const char *name;
    std::vector<std::string> simulator;
    // Runs the requests on the open link; returns their results.
    std::function<std::vector<int>(SimulatorProcess &)> requests;
    std::vector<int> results;
    std::vector<std::string> notes; // "kind side", in order
    // How the library's trace of what it received compares with what the
    // terminal sent: All of it; Some of it, in order (it stops before the
    // end, or takes an ACK for noise); Differently (it gives up frames the
    // spy sees to their end).
    enum class Received { All, Some, Differently } received = Received::All;
};

std::vector<int> debit(SimulatorProcess &) {
    char card = '1';
    return {DebitCB(1, 12.50, &card)};
}

} // namespace

TEST(ConcertSpy, ShowsWhatEachSideSentAndTheRulesBroken) {
    const std::vector<Row> rows = {
        {"debit accepted", {}, debit, {1}, {}},
        {"credit refused",
         {"--status", "7"},
         [](SimulatorProcess &) {
             char card = '1';
             return std::vector<int>{CreditCB(2, 5.00, &card)};
         },
         {7},
         {}},
        {"request stopped while the terminal thinks",
         {"--think", "20000"},
         [](SimulatorProcess &sim) {
             int result = -1;
             std::thread call([&] {
                 char card = '1';
                 result = DebitCB(1, 30.00, &card);
             });
             EXPECT_TRUE(sim.waitForRequests(1, 10s));
             StopTransac();
             call.join();
             return std::vector<int>{result};
         },
         {7},
         {},
         Row::Received::Some},
        // Noise with STX and ETX in it, where a terminal may send it: one note
        // each, never a frame, a bad check byte, or an EOT missing that came
        // after it within T_ACK.
        {"noise before the EOT", {"--noise", "before-eot:40"}, debit, {1}, {"noise terminal"}},
        {"noise before the answer", {"--noise", "before-answer:40"}, debit, {1},
         {"noise terminal"}},
        {"noise before the ACK", {"--noise", "before-ack:40"}, debit, {1}, {"noise terminal"}},
        // Noise paced at 9600 bauds holds the ACK back past T_ACK: the library
        // sends the frame again, and the first ACK comes late. The noise is
        // stray bytes from the side not holding the line, noted once.
        {"slow ACK",
         {"--pace", "--noise", "before-ack:1000"},
         debit,
         {1},
         {"noise terminal", "frame-resent cash-register", "late-ack terminal"},
         Row::Received::Some},
        // Each answer frame dripped one byte every 60 ms takes longer than
        // T_FRAME (1.18 s at 9600 bauds): the library gives them up.
        {"answers dripped",
         {"--drip-answers", "1:60"},
         debit,
         {7},
         {"frame-too-long terminal", "frame-too-long terminal", "frame-resent terminal",
          "frame-too-long terminal", "frame-resent terminal"},
         Row::Received::Differently},
        // The library's line thread acknowledges it and keeps it.
        {"answer after the cash register gave up",
         {"--late-answers", "1:600"},
         [](SimulatorProcess &) {
             char card = '1';
             const int result = DebitCB(1, 12.50, &card);
             int kept = 0;
             for (int i = 0; i < 500 && !kept; ++i) {
                 kept = TakeLateAnswer(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
                 if (!kept)
                     std::this_thread::sleep_for(10ms);
             }
             EXPECT_EQ(kept, 1) << "the late answer is kept";
             return std::vector<int>{result};
         },
         {7},
         {"late-answer terminal"}},
        {"answer with a bad check byte",
         {"--corrupt-answers", "1"},
         debit,
         {1},
         {"bad-check-byte terminal", "frame-resent terminal"}},
        {"answer for another till", {"--other-till"}, debit, {7}, {"other-till terminal"}},
        {"no EOT after the answer", {"--no-eot"}, debit, {1}, {"eot-missing terminal"}},
        {"long answer", {"--long-answer"}, debit, {1}, {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Folder folder;
        const auto link = folder.path + "/cash-register";
        const auto report = folder.path + "/report.xml";
        const auto tracePath = folder.path + "/trace";
        SimulatorProcess sim(row.simulator);
        // The cash register waits 0.3 s for an answer: the spy is told so.
        const auto spyCapture = folder.path + "/spy.pcapng";
        const auto libraryCapture = folder.path + "/library.pcapng";
        SpyProcess spy({"--terminal", sim.devicePath(), "--cash-register-link", link, "--junit",
                        report, "--answer-timeout", "0.3", "--capture", spyCapture});
        std::vector<int> results;
        {
            ScopedEnv com("VANTELO_COM" + std::to_string(kPort), link);
            ScopedEnv trace("VANTELO_TRACE", tracePath);
            ScopedEnv capture("VANTELO_CAPTURE", libraryCapture);
            ScopedEnv answerTimeout("VANTELO_ANSWER_TIMEOUT", "0.3");
            ASSERT_EQ(InitialiseConcert(kPort, 9600, 8, 1, 1), VANTELO_INIT_OK);
            results = row.requests(sim);
            FinaliseConcert();
        }
        EXPECT_EQ(results, row.results);
        // The spy has seen the last byte the library sent before it is stopped.
        const auto sent = traced(readFile(tracePath), " -> ").size();
        std::size_t seenSent = 0;
        EXPECT_TRUE(spy.waitFor(
            [&](const Object &e) {
                const auto event = member(e, "event");
                if (member(e, "from") == "cash-register" &&
                    (event == "control" || event == "request"))
                    ++seenSent;
                return seenSent == sent;
            },
            5s));
        // Every note has come (some come a while after the last request).
        std::size_t notesSeen = 0;
        EXPECT_TRUE(row.notes.empty() || spy.waitFor(
                                             [&](const Object &e) {
                                                 notesSeen += member(e, "event") == "note";
                                                 return notesSeen == row.notes.size();
                                             },
                                             10s));
        ASSERT_EQ(spy.stop(), 0);

        // Every byte each side sent, in the order the other side got it.
        std::vector<std::string> fromCashRegister, fromTerminal, notes;
        std::vector<Object> requests;
        const auto events = spy.events();
        for (const auto &e : events) {
            const auto event = member(e, "event");
            if (event == "note")
                notes.push_back(member(e, "note") + " " + member(e, "from"));
            if (event != "control" && event != "request" && event != "answer")
                continue;
            (member(e, "from") == "cash-register" ? fromCashRegister : fromTerminal)
                .push_back(traceSpelling(e));
            // One request per case: a frame sent again is the same request.
            if (event == "request" &&
                (requests.empty() || member(requests.back(), "request") != member(e, "request")))
                requests.push_back(e);
        }
        EXPECT_EQ(notes, row.notes);
        const auto trace = readFile(tracePath);
        EXPECT_EQ(fromCashRegister, traced(trace, " -> ")) << trace;
        const auto received = traced(trace, " <- ");
        if (row.received == Row::Received::All) {
            EXPECT_EQ(fromTerminal, received) << trace;
        } else if (row.received == Row::Received::Some) {
            // What the library read is among what the spy saw, in order.
            auto seen = fromTerminal.begin();
            bool inOrder = true;
            for (const auto &token : received) {
                seen = std::find(seen, fromTerminal.end(), token);
                if (seen == fromTerminal.end()) {
                    inOrder = false;
                    break;
                }
                ++seen;
            }
            EXPECT_TRUE(inOrder) << trace;
        }
        // The simulator prints each request it took on its own time.
        sim.waitForRequests(requests.size(), 5s);
        const auto got = sim.requests();
        ASSERT_EQ(got.size(), requests.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(std::to_string(got[i].till), member(requests[i], "till"));
            EXPECT_EQ(std::to_string(got[i].amountCents), member(requests[i], "amount_cents"));
            EXPECT_EQ(std::string(1, got[i].paymentMode), member(requests[i], "payment_mode"));
            EXPECT_EQ(std::string(1, got[i].type), member(requests[i], "type"));
        }
        const auto &summary = events.back();
        EXPECT_EQ(member(summary, "event"), "summary");
        EXPECT_EQ(member(summary, "requests"), std::to_string(row.results.size()));
        EXPECT_EQ(member(summary, "notes"), std::to_string(row.notes.size()));

        // The report: one case per request, failed when a rule was broken.
        const auto xml = readFile(report);
        EXPECT_EQ(std::system(("xmllint --noout '" + report + "'").c_str()), 0) << xml;
        EXPECT_NE(xml.find("tests=\"" + std::to_string(row.results.size()) + "\" failures=\"" +
                           (row.notes.empty() ? "0" : "1") + "\""),
                  std::string::npos)
            << xml;
        // No temporary file left beside it.
        for (const auto &entry : std::filesystem::directory_iterator(folder.path))
            EXPECT_FALSE(entry.path().filename().string().starts_with("report.xml."))
                << entry.path();
        // Its properties: both sides and the line.
        EXPECT_NE(xml.find("<property name=\"terminal\" value=\"" + sim.devicePath() + "\"/>"),
                  std::string::npos)
            << xml;
        EXPECT_NE(xml.find("<property name=\"line\" value=\"9600 8 even 1\"/>"),
                  std::string::npos)
            << xml;
        // A failed case's type is its first note's kind.
        if (!row.notes.empty()) {
            const auto first = row.notes.front().substr(0, row.notes.front().find(' '));
            EXPECT_NE(xml.find("<failure type=\"" + first + "\""), std::string::npos) << xml;
        }
        // An accepted answer is the case's answer, also when it was sent again.
        if (row.results == std::vector<int>{1}) {
            EXPECT_NE(xml.find("<system-out>answer: accepted"), std::string::npos) << xml;
        }

        // The spy's capture: both sides' bytes as the library's own capture
        // has them, and the spy's notes in order, each with its kind.
        const auto spySections = PcapReader::readFile(spyCapture);
        const auto librarySections = PcapReader::readFile(libraryCapture);
        ASSERT_EQ(spySections.size(), 1u);
        ASSERT_EQ(librarySections.size(), 1u);
        EXPECT_EQ(spySections[0].application, "concert spy");
        const auto bytesOf = [](const PcapSection &section, std::uint32_t interface) {
            std::string bytes;
            for (const auto &packet : section.packets)
                if (packet.interface == interface)
                    bytes += packet.data;
            return bytes;
        };
        EXPECT_EQ(bytesOf(spySections[0], 0), bytesOf(librarySections[0], 0));
        if (row.received == Row::Received::All) {
            EXPECT_EQ(bytesOf(spySections[0], 1), bytesOf(librarySections[0], 1));
        }
        std::vector<std::string> capturedNotes;
        for (const auto &packet : spySections[0].packets) {
            if (packet.interface == 2 && !packet.data.starts_with("outcome: "))
                capturedNotes.push_back(packet.data.substr(0, packet.data.find(':')));
        }
        std::vector<std::string> noteKinds;
        for (const auto &note : row.notes)
            noteKinds.push_back(note.substr(0, note.find(' ')));
        EXPECT_EQ(capturedNotes, noteKinds);

        // The card number of a long answer is nowhere.
        std::string everything = xml + readFile(spyCapture) + readFile(libraryCapture);
        for (const auto &line : spy.lines())
            everything += line + "\n";
        for (const auto *piece : {"4970101234567890", "49701012", "34567890"})
            EXPECT_EQ(everything.find(piece), std::string::npos) << piece;
    }
}

// --hex: stray bytes and a bad or cut-short frame in hex, each of them, the
// card field of a bad long answer masked; --time wall: each "t" the UTC time.
TEST(ConcertSpy, ShowsStrayBytesAndBadFramesInHex) {
    struct HexLine {
        std::string bytes;
        std::string text;
    };
    struct Row {
        const char *name;
        std::vector<std::string> simulator;
        int result;
        std::vector<HexLine> lines; // the terminal's first, in order
    };
    const Row rows[] = {
        // The noise: five control codes, not the ENQ that ended it; then the bad
        // long answer: STX, its first 12 characters, then the card field masked.
        {"noise and a bad check byte",
         {"--noise", "before-answer:5", "--long-answer", "--corrupt-answers", "1"},
         1,
         {{"5", "....."}, {"83", "." + std::string("010000012501") + std::string(51, '*')}}},
        // An answer cut short by T_CHAR after its STX; its other bytes, stray.
        {"cut-short frame", {"--drip-answers", "1:1200"}, 7, {{"1", "."}, {"1", "0"}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Folder folder;
        const auto link = folder.path + "/cash-register";
        SimulatorProcess sim(row.simulator);
        SpyProcess spy({"--terminal", sim.devicePath(), "--cash-register-link", link, "--hex",
                        "--time", "wall"});
        {
            ScopedEnv com("VANTELO_COM" + std::to_string(kPort), link);
            ASSERT_EQ(InitialiseConcert(kPort, 9600, 8, 1, 1), VANTELO_INIT_OK);
            char card = '1';
            EXPECT_EQ(DebitCB(1, 12.50, &card), row.result);
            FinaliseConcert();
        }
        std::size_t hexLines = 0;
        EXPECT_TRUE(spy.waitFor(
            [&](const Object &e) {
                return member(e, "event") == "hex" && ++hexLines == row.lines.size();
            },
            5s));
        ASSERT_EQ(spy.stop(), 0);
        std::vector<Object> hex;
        std::string all;
        const auto events = spy.events();
        for (std::size_t n = 0; n < events.size(); ++n) {
            const Object &e = events[n];
            if (member(e, "event") == "hex")
                hex.push_back(e);
            // Stray bytes and a bad frame: their HEX line next.
            const bool frame = member(e, "event") == "answer" || member(e, "event") == "request";
            if (member(e, "event") == "noise" || (frame && member(e, "good") != "true")) {
                ASSERT_LT(n + 1, events.size());
                EXPECT_EQ(member(events[n + 1], "event"), "hex") << member(e, "event");
                EXPECT_EQ(member(events[n + 1], "from"), member(e, "from"));
            }
            if (member(e, "event") == "control") {
                EXPECT_TRUE(std::regex_match(
                    member(e, "t"), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
                    << member(e, "t");
            }
        }
        for (const auto &line : spy.lines())
            all += line + "\n";
        ASSERT_GE(hex.size(), row.lines.size()) << all;
        for (std::size_t n = 0; n < row.lines.size(); ++n) {
            SCOPED_TRACE(n);
            EXPECT_EQ(member(hex[n], "from"), "terminal");
            EXPECT_EQ(member(hex[n], "bytes"), row.lines[n].bytes);
            EXPECT_EQ(member(hex[n], "hex").size(), row.lines[n].text.size() * 3 - 1);
            EXPECT_EQ(member(hex[n], "text"), row.lines[n].text);
        }
        for (const auto *piece : {"4970101234567890", "34 39 37 30"})
            EXPECT_EQ(all.find(piece), std::string::npos);
    }
}

TEST(ConcertSpy, KeepsOneSideWhenTheOtherIsLostAndTakesItBack) {
    Folder folder;
    const auto terminalLink = folder.path + "/terminal";
    const auto link = folder.path + "/cash-register";
    auto sim = std::make_unique<SimulatorProcess>(std::vector<std::string>{"--link", terminalLink});
    SpyProcess spy({"--terminal", terminalLink, "--cash-register-link", link});
    sim.reset(); // the terminal's line goes away
    EXPECT_TRUE(spy.waitFor(
        [](const Object &e) {
            return member(e, "event") == "line-lost" && member(e, "from") == "terminal";
        },
        5s));
    sim = std::make_unique<SimulatorProcess>(std::vector<std::string>{"--link", terminalLink});
    EXPECT_TRUE(spy.waitFor([](const Object &e) { return member(e, "event") == "line-back"; }, 5s));
    {
        ScopedEnv com("VANTELO_COM" + std::to_string(kPort), link);
        ASSERT_EQ(InitialiseConcert(kPort, 9600, 8, 1, 1), VANTELO_INIT_OK);
        char card = '1';
        EXPECT_EQ(DebitCB(1, 1.00, &card), 1);
        FinaliseConcert();
    }
    EXPECT_EQ(spy.stop(), 0);
    EXPECT_EQ(sim->requests().size(), 1u);
}

TEST(ConcertSpy, EndedAtASecondSignalLeavesNoLinkBehind) {
    Folder folder;
    SimulatorProcess sim;
    const auto link = folder.path + "/cash-register";
    // Two signals back to back (two of a kind would merge into one) end the
    // spy at once (128 + the second) or, as the race goes, in order (0).
    for (int round = 0; round < 5; ++round) {
        // A spy ended at once leaves the terminal's line marked for exclusive
        // use until the simulator finds it abandoned: root ignores the mark,
        // anyone else waits for that.
        const auto freeBy = std::chrono::steady_clock::now() + 5s;
        for (;;) {
            const int fd =
                ::open(sim.devicePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
                break;
            }
            if (errno != EBUSY || std::chrono::steady_clock::now() >= freeBy)
                break;
            std::this_thread::sleep_for(20ms);
        }
        SpyProcess spy({"--terminal", sim.devicePath(), "--cash-register-link", link});
        ASSERT_EQ(access(link.c_str(), F_OK), 0);
        kill(spy.pid(), SIGTERM);
        kill(spy.pid(), SIGINT);
        const int status = spy.stop();
        EXPECT_TRUE(status == 0 || status == 128 + SIGINT || status == 128 + SIGTERM) << status;
        struct stat st {};
        ASSERT_NE(lstat(link.c_str(), &st), 0) << "link left at status " << status;
    }
}

// At a file-size limit the spy is not ended by SIGXFSZ: a JUnit report longer
// than the limit is not written (74, the old report kept, no temporary file),
// and the spy's link goes as at any end.
TEST(ConcertSpy, AReportOverTheFileSizeLimitEndsNothing) {
    Folder folder;
    SimulatorProcess sim;
    const auto link = folder.path + "/cash-register";
    const auto report = folder.path + "/report.xml";
    { std::ofstream(report) << "old report\n"; }
    // A report of one test case is longer than 200 bytes.
    SpyProcess spy({"--terminal", sim.devicePath(), "--cash-register-link", link, "--junit", report},
                   200);
    {
        ScopedEnv com("VANTELO_COM" + std::to_string(kPort), link);
        ASSERT_EQ(InitialiseConcert(kPort, 9600, 8, 1, 1), VANTELO_INIT_OK);
        char card = '1';
        EXPECT_EQ(DebitCB(1, 1.00, &card), VANTELO_TR_ACCEPTED);
        FinaliseConcert();
    }
    EXPECT_EQ(spy.stop(), 74);
    EXPECT_EQ(readFile(report), "old report\n");
    std::vector<std::string> left;
    for (const auto &entry : std::filesystem::directory_iterator(folder.path))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"report.xml"}) << "a link or a temporary file left";
}

TEST(ConcertSpy, RefusesABadCommandLineAndABusyDevice) {
    const auto run = [](const std::string &arguments) {
        const auto command =
            std::string(concert_test::concertPath()) + " spy " + arguments + " >/dev/null 2>&1";
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // Read as concert reads its own: the same words for an unknown option or a missing value.
    const auto said = [](const std::string &arguments) {
        const auto command =
            std::string(concert_test::concertPath()) + " spy " + arguments + " 2>&1 >/dev/null";
        std::string text;
        if (FILE *out = popen(command.c_str(), "r")) {
            char buffer[512];
            while (const auto n = std::fread(buffer, 1, sizeof buffer, out))
                text.append(buffer, n);
            pclose(out);
        }
        return text;
    };
    EXPECT_EQ(said("--cash-register /dev/null --bogus --terminal x"),
              "concert spy: unknown option '--bogus' (see concert spy --help)\n");
    EXPECT_EQ(said("--bogus"), "concert spy: unknown option '--bogus' (see concert spy --help)\n");
    EXPECT_EQ(said("--terminal /dev/null --cash-register"),
              "concert spy: --cash-register: a device is missing (see concert spy --help)\n");
    EXPECT_EQ(said("--speed"),
              "concert spy: --speed: a value is missing (see concert spy --help)\n");
    EXPECT_EQ(run("--terminal /dev/null"), 64);                        // no cash register
    EXPECT_EQ(run("--terminal 3 --cash-register 3 --speed 9601"), 64); // not a speed
    EXPECT_EQ(run("--terminal 3 --terminal-link /tmp/x --cash-register 4"), 64);
    // The simulator's line held by the spy: a second spy cannot have it.
    Folder folder;
    SimulatorProcess sim;
    // A report that cannot be written, or a path the report would replace that
    // is not a regular file of the user, refuses the spy before it opens anything.
    mkdir((folder.path + "/folder").c_str(), 0700);
    symlink("/dev/null", (folder.path + "/link").c_str());
    for (const char *report : {"/none/report.xml", "/folder", "/link"}) {
        SCOPED_TRACE(report);
        EXPECT_EQ(run("--terminal " + sim.devicePath() + " --cash-register-link " + folder.path +
                      "/c --junit " + folder.path + report),
                  74);
        EXPECT_EQ(access((folder.path + "/c").c_str(), F_OK), -1);
    }
    struct stat st {};
    ASSERT_EQ(lstat((folder.path + "/link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    SpyProcess spy({"--terminal", sim.devicePath(), "--cash-register-link", folder.path + "/a"});
    EXPECT_EQ(run("--terminal " + sim.devicePath() + " --cash-register-link " + folder.path + "/b"),
              1);
    // A second spy on the first one's link leaves it to the first.
    EXPECT_EQ(run("--terminal " + sim.devicePath() + " --cash-register-link " + folder.path + "/a"),
              1);
    char target[256] = {};
    ASSERT_GT(readlink((folder.path + "/a").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), spy.cashRegisterPath());
}

namespace {

std::size_t residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoul(line.substr(6));
    return 0;
}

// One side opened its line and never reads, while the other sends without
// end: the sending side keeps being read (far more than a pseudo-terminal
// holds, in memory that stays bounded), and the first signal still ends the
// spy at once, with its summary, which counts the bytes it could not deliver.
TEST(ConcertSpy, ASideThatDoesNotReadNeverHoldsTheOther) {
    for (const bool terminalFloods : {true, false}) {
        SCOPED_TRACE(terminalFloods ? "the terminal floods" : "the cash register floods");
        Folder folder;
        int terminal = -1, terminalPeer = -1;
        ASSERT_EQ(openpty(&terminal, &terminalPeer, nullptr, nullptr, nullptr), 0);
        termios raw{};
        tcgetattr(terminalPeer, &raw);
        cfmakeraw(&raw);
        tcsetattr(terminalPeer, TCSANOW, &raw);
        char peerName[128];
        ASSERT_EQ(ptsname_r(terminal, peerName, sizeof peerName), 0);
        const auto link = folder.path + "/cash-register";
        SpyProcess spy({"--terminal", peerName, "--cash-register-link", link});
        const int cashRegister = open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(cashRegister, 0);
        close(terminalPeer); // the spy holds its own
        const int flooding = terminalFloods ? terminal : cashRegister;
        fcntl(flooding, F_SETFL, O_NONBLOCK);
        const std::string noise(4096, 'x');
        std::size_t written = 0;
        constexpr std::size_t kFlood = 4u << 20;
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until && written < kFlood) {
            const auto n = write(flooding, noise.data(), noise.size());
            if (n > 0)
                written += static_cast<std::size_t>(n);
            else
                std::this_thread::sleep_for(1ms);
        }
        // Megabytes, where a pseudo-terminal holds some kilobytes: the spy
        // went on reading the flooding side while the other took nothing.
        ASSERT_GE(written, kFlood) << "the spy stopped reading the sending side";
        EXPECT_LT(residentKiB(spy.pid()), 64u << 10) << "the bytes not taken are kept";
        const auto signalled = std::chrono::steady_clock::now();
        EXPECT_EQ(spy.stop(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 1500ms);
        const auto events = spy.events();
        ASSERT_FALSE(events.empty());
        const auto &summary = events.back();
        ASSERT_EQ(member(summary, "event"), "summary");
        // All but what the stuck side's line and the spy's backlog hold.
        EXPECT_GT(std::stoull(member(summary, "bytes_not_delivered")), written - (1u << 20));
        close(cashRegister);
        close(terminal);
        struct stat st {};
        EXPECT_NE(lstat(link.c_str(), &st), 0) << "link left behind";
    }
}

} // namespace

namespace {

// Each side is opened by its own name: with 98 of the 99 VANTELO_COM<n> set
// (a lab's environment), two device paths are still two lines.
TEST(ConcertSpy, OpensEachSideByItsOwnNameWhateverTheEnvironmentHolds) {
    std::vector<std::unique_ptr<ScopedEnv>> environment;
    for (int n = 1; n <= 98; ++n)
        environment.push_back(std::make_unique<ScopedEnv>("VANTELO_COM" + std::to_string(n),
                                                          "/nonexistent/com" + std::to_string(n)));
    int cashRegister = -1, cashRegisterPeer = -1;
    ASSERT_EQ(openpty(&cashRegister, &cashRegisterPeer, nullptr, nullptr, nullptr), 0);
    char peerName[128];
    ASSERT_EQ(ptsname_r(cashRegister, peerName, sizeof peerName), 0);
    close(cashRegisterPeer);
    SimulatorProcess sim;
    SpyProcess spy({"--terminal", sim.devicePath(), "--cash-register", peerName});
    EXPECT_EQ(spy.cashRegisterPath(), peerName);
    EXPECT_EQ(spy.terminalPath(), sim.devicePath());
    EXPECT_EQ(spy.stop(), 0);
    close(cashRegister);
}

} // namespace
