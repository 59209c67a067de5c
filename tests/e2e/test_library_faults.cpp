// Each terminal fault and the result the library gives for it; then the next
// request on the same link, once the fault is used up.
#include "test_library_fixture.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>

using namespace std::chrono_literals;

namespace {

struct Fault {
    const char *name;
    std::vector<std::string> arguments;
    int32_t expected;
    std::optional<int32_t> next; // the following request's result, when it is defined
    const char *answerTimeout = "5";
};

void PrintTo(const Fault &f, std::ostream *os) {
    *os << f.name;
}

const Fault kFaults[] = {
    {"silent", {"--silent"}, VANTELO_TR_REQUEST_FAILED, VANTELO_TR_REQUEST_FAILED},
    {"twoEnquiriesIgnored", {"--ignore-enq", "2"}, VANTELO_TR_ACCEPTED, VANTELO_TR_ACCEPTED},
    {"threeEnquiriesIgnored",
     {"--ignore-enq", "3"},
     VANTELO_TR_REQUEST_FAILED,
     VANTELO_TR_ACCEPTED},
    {"twoRequestsRefused", {"--nak-requests", "2"}, VANTELO_TR_ACCEPTED, VANTELO_TR_ACCEPTED},
    {"threeRequestsRefused",
     {"--nak-requests", "3"},
     VANTELO_TR_REQUEST_FAILED,
     VANTELO_TR_ACCEPTED},
    {"twoAnswersCorrupt", {"--corrupt-answers", "2"}, VANTELO_TR_ACCEPTED, VANTELO_TR_ACCEPTED},
    {"threeAnswersCorrupt",
     {"--corrupt-answers", "3"},
     VANTELO_TR_NOT_COMPLETED,
     VANTELO_TR_ACCEPTED},
    {"noAnswer", {"--no-answer"}, VANTELO_TR_NOT_COMPLETED, VANTELO_TR_NOT_COMPLETED, "2"},
    {"answerTooLate", {"--think", "4000"}, VANTELO_TR_NOT_COMPLETED, std::nullopt, "2"},
    {"noEot", {"--no-eot"}, VANTELO_TR_ACCEPTED, VANTELO_TR_ACCEPTED},
    {"longAnswer", {"--long-answer", "--card-type", "M"}, VANTELO_TR_ACCEPTED, VANTELO_TR_ACCEPTED},
    {"otherTill", {"--other-till"}, VANTELO_TR_NOT_COMPLETED, VANTELO_TR_NOT_COMPLETED},
};

class LibraryFault : public LibraryEndToEnd, public testing::WithParamInterface<Fault> {};

} // namespace

TEST_P(LibraryFault, GivesItsResult) {
    const auto &fault = GetParam();
    concert_test::ScopedEnv timeout("VANTELO_ANSWER_TIMEOUT", fault.answerTimeout);
    start(fault.arguments);
    char card = '1';
    EXPECT_EQ(DebitCB(1, 12.5, &card), fault.expected);
    if (fault.next) {
        card = '1';
        EXPECT_EQ(DebitCB(1, 3.0, &card), *fault.next) << "the next request";
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, LibraryFault, testing::ValuesIn(kFaults),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(LibraryEndToEnd, TheLongAnswersCardNumberNeverReachesTheTrace) {
    const std::string tracePath = testing::TempDir() + "e2e-trace-" + std::to_string(getpid());
    unlink(tracePath.c_str());
    concert_test::ScopedEnv trace("VANTELO_TRACE", tracePath);
    start({"--long-answer", "--card-type", "M"});
    char card = '1';
    EXPECT_EQ(DebitCB(1, 12.5, &card), VANTELO_TR_ACCEPTED);
    EXPECT_EQ(card, 'M');
    FinaliseConcert();

    std::ifstream in(tracePath);
    std::stringstream text;
    text << in.rdbuf();
    unlink(tracePath.c_str());
    EXPECT_NE(text.str().find("<ENQ>"), std::string::npos) << "no trace written";
    EXPECT_EQ(text.str().find("4970101234567890"), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("49701012"), std::string::npos) << "part of the card number";
}

// The line closes once the request frame has arrived, before its ACK: a read
// error while sending.
TEST_F(LibraryEndToEnd, AHangupMidRequestGivesSixAndTheLinkOpensAgainOnTheNewLine) {
    const std::string link = testing::TempDir() + "e2e-link-" + std::to_string(getpid());
    sim_ = std::make_unique<concert_test::SimulatorProcess>(
        std::vector<std::string>{"--hangup-mid-request", "--link", link});
    concert_test::ScopedEnv com("VANTELO_COM3", link);
    ASSERT_EQ(InitialiseConcert(3, 9600, 8, 1, 1), VANTELO_INIT_OK);
    char card = '1';
    EXPECT_EQ(DebitCB(1, 1.0, &card), VANTELO_TR_REQUEST_FAILED);
    // Like a USB adapter plugged back in: the same name, a new line.
    ASSERT_TRUE(sim().waitForEvents("ready", 2, 5s));
    EXPECT_EQ(InitialiseConcert(3, 9600, 8, 1, 1), VANTELO_INIT_OK);
    EXPECT_EQ(DebitCB(1, 1.0, &card),
              VANTELO_TR_REQUEST_FAILED); // the fault holds for every request
    ASSERT_TRUE(sim().waitForEvents("hangup", 2, 5s));
}
