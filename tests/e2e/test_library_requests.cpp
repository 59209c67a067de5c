// The library's requests end to end: accepted and refused, the card type
// written back, what crosses the line, and the calls that send nothing.
#include "test_library_fixture.h"

#include <chrono>
#include <cmath>
#include <limits>

using namespace std::chrono_literals;

namespace {

using CardCall = int32_t(VANTELO_CALL *)(int32_t, double, char *);

// One row per entry point the parameterized tests run, holding what the simulator should record
// for it and whether the card type comes back.
struct RequestKind {
    const char *name;
    CardCall call;
    char type;       // transaction type on the line
    char sentMode;   // payment mode on the line when the caller passes '1'
    bool writesCard; // the answer's payment mode comes back in *cardType
};

// Cheque as a card call (a lambda has no __stdcall conversion on 32-bit Windows).
int32_t VANTELO_CALL chequeCall(int32_t till, double amount, char *) {
    // The card pointer is ignored because Cheque takes no card type, so its row has writesCard
    // false and the caller's value must stay as passed.
    return Cheque(till, amount);
}

// Lets googletest print a kind by its name in failure messages instead of dumping the struct's
// bytes.
void PrintTo(const RequestKind &k, std::ostream *os) {
    *os << k.name;
}

// Cheque goes out with type '0' like Debit but always with mode 'C', whatever card type the caller
// holds.
const RequestKind kKinds[] = {
    {"Debit", DebitCB, '0', '1', true},
    {"Credit", CreditCB, '1', '1', true},
    {"Cancellation", AnnulationCB, '2', '1', true},
    {"Duplicate", DuplicataCB, '4', '1', true},
    {"Cheque", chequeCall, '0', 'C', false},
};

class LibraryRequest : public LibraryEndToEnd, public testing::WithParamInterface<RequestKind> {};

} // namespace

// The caller passes '1' and the terminal is started with card type 'M'. Only the card calls should
// overwrite the caller's char with 'M', while Cheque leaves it at '1'.
TEST_P(LibraryRequest, AcceptedWritesTheTerminalsCardTypeBack) {
    const auto &kind = GetParam();
    start({"--card-type", "M"}, 7);
    char card = '1';
    EXPECT_EQ(kind.call(12, 43.21, &card), VANTELO_TR_ACCEPTED);
    EXPECT_EQ(card, kind.writesCard ? 'M' : '1');

    ASSERT_TRUE(sim().waitForRequests(1, 2s));
    const auto request = sim().requests().at(0);
    EXPECT_EQ(request.till, 12);
    // 43.21 goes out as 4321 whole cents.
    EXPECT_EQ(request.amountCents, 4321);
    EXPECT_EQ(request.paymentMode, kind.sentMode);
    EXPECT_EQ(request.type, kind.type);
}

// Status 7 makes the terminal refuse, so even with 'M' on offer the caller's card char must stay
// untouched.
TEST_P(LibraryRequest, RefusedGivesSevenAndLeavesTheCardType) {
    start({"--status", "7", "--card-type", "M"});
    char card = '1';
    EXPECT_EQ(GetParam().call(1, 12.5, &card), VANTELO_TR_NOT_COMPLETED);
    EXPECT_EQ(card, '1');
    // The refusal comes from the terminal, not the library, so the request must still have been
    // sent.
    EXPECT_TRUE(sim().waitForRequests(1, 2s)) << "the request never reached the terminal";
}

// Names each instance after its kind, so a run reports for example
// Kinds/LibraryRequest.RefusedGivesSevenAndLeavesTheCardType/Cheque.
INSTANTIATE_TEST_SUITE_P(Kinds, LibraryRequest, testing::ValuesIn(kKinds),
                         [](const auto &test) { return std::string(test.param.name); });

// 'X' is neither 0 nor 7, yet it maps to the same not-completed result as a refusal.
TEST_F(LibraryEndToEnd, AStatusOtherThanZeroOrSevenIsNotCompleted) {
    start({"--status", "X"});
    char card = '1';
    EXPECT_EQ(DebitCB(1, 1.0, &card), VANTELO_TR_NOT_COMPLETED);
}

// 0.125 becomes 13 cents, not 12. 999999.99 becomes 99999999 cents and is accepted, just under the
// 1000000.0 that BadArgumentsSendNothing refuses.
TEST_F(LibraryEndToEnd, TheCallerCardTypeIsSentAndTheAmountRoundedAsShown) {
    start();
    // A caller card type of 'A' goes out unchanged as the payment mode.
    char card = 'A';
    EXPECT_EQ(DebitCB(99, 0.125, &card), VANTELO_TR_ACCEPTED); // 0.125 shows as 0.13
    EXPECT_EQ(card, 'A');
    card = '1';
    EXPECT_EQ(CreditCB(1, 999999.99, &card), VANTELO_TR_ACCEPTED);
    ASSERT_TRUE(sim().waitForRequests(2, 2s));
    const auto requests = sim().requests();
    EXPECT_EQ(requests[0].till, 99);
    EXPECT_EQ(requests[0].amountCents, 13);
    EXPECT_EQ(requests[0].paymentMode, 'A');
    EXPECT_EQ(requests[1].amountCents, 99999999);
}

// Tills 0 and 100 fall outside the accepted range, while 99 passes in the test above. Negative,
// too large, NaN and infinite amounts are refused, as are an unknown card type and a null card
// pointer.
TEST_F(LibraryEndToEnd, BadArgumentsSendNothing) {
    start();
    char card = '1';
    char badCard = 'Z';
    EXPECT_EQ(DebitCB(0, 1.0, &card), VANTELO_TR_BAD_TILL);
    EXPECT_EQ(DebitCB(100, 1.0, &card), VANTELO_TR_BAD_TILL);
    EXPECT_EQ(DebitCB(1, -0.01, &card), VANTELO_TR_BAD_AMOUNT);
    EXPECT_EQ(CreditCB(1, 1000000.0, &card), VANTELO_TR_BAD_AMOUNT);
    EXPECT_EQ(Cheque(1, std::numeric_limits<double>::quiet_NaN()), VANTELO_TR_BAD_AMOUNT);
    EXPECT_EQ(AnnulationCB(1, std::numeric_limits<double>::infinity(), &card),
              VANTELO_TR_BAD_AMOUNT);
    EXPECT_EQ(DuplicataCB(1, 1.0, &badCard), VANTELO_TR_BAD_TYPE);
    EXPECT_EQ(DebitCB(1, 1.0, nullptr), VANTELO_TR_BAD_TYPE);
    // Only this one reaches the terminal.
    EXPECT_EQ(DebitCB(1, 1.0, &card), VANTELO_TR_ACCEPTED);
    ASSERT_TRUE(sim().waitForRequests(1, 2s));
    // Waiting for one request first and then finding exactly one proves none of the refused calls
    // reached the terminal, and 100 cents shows which call it was.
    EXPECT_EQ(sim().requests().size(), 1u);
    EXPECT_EQ(sim().requests()[0].amountCents, 100);
}

// Closing twice returns 1 each time, and closed-link calls return not connected without sending
// anything. TestNoDll still answers 16 on a closed link.
TEST_F(LibraryEndToEnd, ClosedLinkGivesTwo) {
    start();
    char card = '1';
    EXPECT_EQ(FinaliseConcert(), 1);
    EXPECT_EQ(DebitCB(1, 1.0, &card), VANTELO_TR_NOT_CONNECTED);
    EXPECT_EQ(Cheque(1, 1.0), VANTELO_TR_NOT_CONNECTED);
    EXPECT_EQ(FinaliseConcert(), 1); // closing a closed link is harmless
    EXPECT_TRUE(sim().requests().empty());
    EXPECT_EQ(TestNoDll(), 16);
}

TEST_F(LibraryEndToEnd, ReopeningTheLinkKeepsItWorking) {
    start();
    char card = '1';
    EXPECT_EQ(DebitCB(1, 1.0, &card), VANTELO_TR_ACCEPTED);
    EXPECT_EQ(InitialiseConcert(1, 19200, 7, 2, 3), VANTELO_INIT_OK); // the open link closed first
    EXPECT_EQ(DebitCB(1, 2.0, &card), VANTELO_TR_ACCEPTED);
    ASSERT_TRUE(sim().waitForRequests(2, 2s));
}

// Each speed reopens the already open link, and after the whole list a request must still be
// served.
TEST_F(LibraryEndToEnd, EverySpeedOfTheListOpens) {
    start();
    for (const int speed : {110, 300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 56000,
                            57600, 115200, 128000, 256000})
        EXPECT_EQ(InitialiseConcert(1, speed, 8, 3, 1), VANTELO_INIT_OK) << speed;
    char card = '1';
    EXPECT_EQ(DebitCB(1, 1.0, &card), VANTELO_TR_ACCEPTED);
}

TEST_F(LibraryEndToEnd, ADeviceThatCannotBeOpenedGivesSeven) {
    // Points VANTELO_COM5 at a path that does not exist, so opening port 5 fails and leaves no
    // link for the debit.
    concert_test::ScopedEnv com("VANTELO_COM5", "/nonexistent/tty");
    EXPECT_EQ(InitialiseConcert(5, 9600, 8, 1, 1), VANTELO_INIT_OPEN_FAILED);
    char card = '1';
    EXPECT_EQ(DebitCB(1, 1.0, &card), VANTELO_TR_NOT_CONNECTED);
}
