// concert's command line, batch files and output lines, without a line.
#include "arguments.h"
#include "report.h"
#include "vantelo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace concert_cli;

namespace {

ParseResult parse(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "concert");
    std::vector<char *> argv;
    for (auto &a : arguments)
        argv.push_back(a.data());
    return parseArguments(static_cast<int>(argv.size()), argv.data());
}

// A file for batch, removed at the end of the test.
struct TempFile {
    explicit TempFile(const std::string &text) {
        char name[] = "/tmp/concert-batch-XXXXXX";
        const int fd = mkstemp(name);
        path = name;
        std::ofstream(path) << text;
        close(fd);
    }
    ~TempFile() { std::remove(path.c_str()); }
    std::string path;
};

} // namespace

TEST(ConcertAmount, ReadsEurosIntoCents) {
    const std::pair<const char *, long long> good[] = {
        {"12.50", 1250}, {"12,50", 1250}, {"12.5", 1250},
        {"12", 1200},    {"0", 0},        {"0.01", 1},
        {"0,29", 29},    {"007.10", 710}, {"999999.99", 99999999},
    };
    for (const auto &[text, cents] : good)
        EXPECT_EQ(readAmountCents(text), cents) << text;
    const char *bad[] = {"",
                         "-1",
                         "+1",
                         "12.",
                         ".5",
                         "12.505",
                         "1e3",
                         "nan",
                         "inf",
                         "12a",
                         "1 2",
                         " 12",
                         "12.5.0",
                         "1,2,3",
                         "0x10",
                         "12.-5",
                         "1000000",
                         "999999.999",
                         "99999999999999999999"};
    for (const char *text : bad)
        EXPECT_FALSE(readAmountCents(text)) << text;
}

TEST(ConcertArguments, TimeoutIsSecondsWithoutTheLocale) {
    EXPECT_EQ(readTimeoutMs("2"), 2000);
    EXPECT_EQ(readTimeoutMs("2.5"), 2500);
    EXPECT_EQ(readTimeoutMs("0.001"), 1);
    EXPECT_EQ(readTimeoutMs("86400"), 86'400'000);
    for (const char *bad : {"0", "0.0", "-1", "2,5", "1.0001", "86400.001", "x", ""})
        EXPECT_FALSE(readTimeoutMs(bad)) << bad;
}

TEST(ConcertArguments, RequestsInOrderWithTheirOwnTillAndCard) {
    const auto result =
        parse({"--device", "/tmp/x",        "--json",      "--speed",  "19200",     "--parity",
               "none",     "--stop-bits=2", "--data-bits", "7",        "--timeout", "3",
               "test",     "debit",         "12,50",       "--till",   "3",         "--card",
               "M",        "cheque",        "5",           "--till=7", "credit",    "1"});
    ASSERT_TRUE(std::holds_alternative<Settings>(result));
    const auto &s = std::get<Settings>(result);
    EXPECT_EQ(s.line.device, "/tmp/x");
    EXPECT_EQ(s.line.speed, 19200);
    EXPECT_EQ(s.line.dataBits, 7);
    EXPECT_EQ(s.line.parityCode, 3);
    EXPECT_EQ(s.line.stopBitsCode, 3);
    EXPECT_TRUE(s.json);
    EXPECT_EQ(s.timeoutMs, 3000);
    ASSERT_EQ(s.requests.size(), 4u);
    EXPECT_EQ(s.requests[0].kind, RequestKind::Test);
    EXPECT_EQ(s.requests[1].kind, RequestKind::Debit);
    EXPECT_EQ(s.requests[1].amountCents, 1250);
    EXPECT_EQ(s.requests[1].till, 3);
    EXPECT_EQ(s.requests[1].card, 'M');
    EXPECT_EQ(s.requests[2].kind, RequestKind::Cheque);
    EXPECT_EQ(s.requests[2].till, 7);
    EXPECT_EQ(s.requests[3].till, 1); // the defaults again
    EXPECT_EQ(s.requests[3].card, '1');
    EXPECT_TRUE(s.needsLine());

    const auto testOnly = std::get<Settings>(parse({"test"}));
    EXPECT_FALSE(testOnly.needsLine());
    EXPECT_EQ(testOnly.line.port, 1);
}

TEST(ConcertArguments, BadUsageIsRefusedWithItsReason) {
    const std::pair<std::vector<std::string>, const char *> cases[] = {
        {{}, "no request given"},
        {{"--json"}, "no request given"},
        {{"pay", "1"}, "unknown request 'pay'"},
        {{"debit"}, "the amount is missing"},
        {{"debit", "-5"}, "'-5' is not an amount"},
        {{"debit", "nan"}, "'nan' is not an amount"},
        {{"debit", "1000000"}, "'1000000' is not an amount"},
        {{"debit", "1", "--till", "0"}, "'0' is not a till number"},
        {{"debit", "1", "--till", "100"}, "'100' is not a till number"},
        {{"debit", "1", "--till"}, "a value is missing"},
        {{"--till", "3", "debit", "1"}, "goes after a request"},
        {{"test", "--till", "3"}, "goes after a request"},
        {{"debit", "1", "--card", "Z"}, "'Z' is not a card type"},
        {{"debit", "1", "--card", "m"}, "'m' is not a card type"},
        {{"cheque", "1", "--card", "1"}, "does not go with cheque"},
        {{"--port", "0", "test"}, "'0' is not a COM number"},
        {{"--port", "1", "--device", "/tmp/x", "test"}, "--port and --device"},
        {{"--parity", "Even", "test"}, "is not even, odd"},
        {{"--stop-bits", "3", "test"}, "is not 1, 1.5 or 2"},
        {{"--data-bits", "9", "test"}, "is not 5, 6, 7 or 8"},
        {{"--speed", "fast", "test"}, "is not a speed"},
        {{"--timeout", "0", "test"}, "is not a number of seconds"},
        {{"--json=yes", "test"}, "takes no value"},
        {{"--frobnicate", "test"}, "unknown option '--frobnicate'"},
        {{"batch"}, "a file name"},
        {{"batch", "/nonexistent/batch.jsonl"}, "No such file"},
        {{"batch", "-", "batch", "-"}, "standard input can be read only once"},
    };
    for (const auto &[arguments, expected] : cases) {
        const auto result = parse(arguments);
        const auto *usage = std::get_if<Usage>(&result);
        ASSERT_NE(usage, nullptr) << expected;
        EXPECT_NE(usage->message.find(expected), std::string::npos)
            << "expected '" << expected << "' in: " << usage->message;
    }
    EXPECT_TRUE(std::holds_alternative<ShowHelp>(parse({"debit", "1", "--help"})));
    EXPECT_TRUE(std::holds_alternative<ShowVersion>(parse({"--version"})));
}

TEST(ConcertBatch, ReadsEveryKindAndKeepsTheOrder) {
    TempFile file(R"({"request":"debit","amount":12.5,"till":3,"card":"1"}
{"request":"test"}

{"request":"cheque","amount":"7,10","till":12}
{"request":"credit","amount":0}
{"request":"cancel","amount":1,"card":"M"}
{"request":"duplicate","amount":2.00}
)");
    const auto result = parse({"debit", "1", "batch", file.path, "test"});
    ASSERT_TRUE(std::holds_alternative<Settings>(result)) << std::get<Usage>(result).message;
    const auto &requests = std::get<Settings>(result).requests;
    ASSERT_EQ(requests.size(), 8u);
    EXPECT_EQ(requests[1].kind, RequestKind::Debit);
    EXPECT_EQ(requests[1].amountCents, 1250);
    EXPECT_EQ(requests[1].till, 3);
    EXPECT_EQ(requests[2].kind, RequestKind::Test);
    EXPECT_EQ(requests[3].kind, RequestKind::Cheque);
    EXPECT_EQ(requests[3].amountCents, 710);
    EXPECT_EQ(requests[3].till, 12);
    EXPECT_EQ(requests[4].kind, RequestKind::Credit);
    EXPECT_EQ(requests[4].amountCents, 0);
    EXPECT_EQ(requests[5].card, 'M');
    EXPECT_EQ(requests[6].kind, RequestKind::Duplicate);
    EXPECT_EQ(requests[6].amountCents, 200);
    EXPECT_EQ(requests[7].kind, RequestKind::Test);
}

// A file with no request, or one that cannot be read, names the file.
TEST(ConcertBatch, AnEmptyFileOrADirectoryIsRefusedByName) {
    TempFile empty("\n\n");
    const auto dir = testing::TempDir();
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"batch", empty.path}, "batch: " + empty.path + " holds no request"},
        {{"batch", dir}, dir + ": cannot be read: Is a directory"},
    };
    for (const auto &[arguments, expected] : cases) {
        const auto result = parse(arguments);
        const auto *usage = std::get_if<Usage>(&result);
        ASSERT_NE(usage, nullptr) << expected;
        EXPECT_EQ(usage->message, expected);
    }
}

TEST(ConcertBatch, ABadLineRefusesTheWholeFileWithItsNumber) {
    const std::pair<const char *, const char *> cases[] = {
        {R"({"request":"debit"})", "\"amount\" is missing"},
        {R"({"amount":1})", "\"request\" is missing"},
        {R"({"request":"pay","amount":1})", "is not test, debit"},
        {R"({"request":"debit","amount":-1})", "\"amount\" must be"},
        {R"({"request":"debit","amount":12.505})", "\"amount\" must be"},
        {R"({"request":"debit","amount":1e2})", "\"amount\" must be"},
        {R"({"request":"debit","amount":true})", "\"amount\" must be"},
        {R"({"request":"debit","amount":1,"till":0})", "\"till\" must be"},
        {R"({"request":"debit","amount":1,"till":"3"})", "\"till\" must be"},
        {R"({"request":"debit","amount":1,"card":"Q"})", "\"card\" must be"},
        {R"({"request":"cheque","amount":1,"card":"1"})", "\"card\" does not go with \"cheque\""},
        {R"({"request":"test","amount":1})", "\"amount\" does not go with \"test\""},
        {R"({"request":"debit","amount":1,"tll":3})", "\"tll\" does not go"},
        {R"({"request":"debit","amount":1)", "',' or '}' was expected"},
    };
    for (const auto &[line, expected] : cases) {
        TempFile file(std::string(R"({"request":"test"})") + "\n\n" + line + "\n");
        const auto result = parse({"batch", file.path});
        const auto *usage = std::get_if<Usage>(&result);
        ASSERT_NE(usage, nullptr) << line;
        EXPECT_NE(usage->message.find(file.path + ": line 3: "), std::string::npos)
            << usage->message;
        EXPECT_NE(usage->message.find(expected), std::string::npos)
            << "expected '" << expected << "' in: " << usage->message;
    }
}

TEST(ConcertReport, LinesForPeopleAndForScripts) {
    RequestReport accepted;
    accepted.request = {RequestKind::Debit, 1250, 3, '1'};
    accepted.result = VANTELO_TR_ACCEPTED;
    accepted.outcome = VANTELO_OUTCOME_ACCEPTED;
    accepted.outcomeText = "accepted";
    accepted.cardType = 'M';
    accepted.seconds = 0.3125;
    EXPECT_EQ(humanLine(accepted), "accepted: Modeus, 12.50 EUR, till 3, 0.31 s");
    EXPECT_EQ(jsonLine(accepted),
              R"({"request":"debit","till":3,"amount_cents":1250,"card":"1","result":1,)"
              R"("outcome":"accepted","card_type":"M","card_name":"Modeus",)"
              R"("text":"accepted","seconds":0.312})");

    RequestReport refused;
    refused.request = {RequestKind::Cheque, 5, 99, '1'};
    refused.result = VANTELO_TR_NOT_COMPLETED;
    refused.outcome = VANTELO_OUTCOME_REFUSED;
    refused.outcomeText = "the terminal said \"no\"";
    refused.cardType = 'C';
    refused.seconds = 2;
    EXPECT_EQ(humanLine(refused),
              "refused: the terminal said \"no\", result 7, cheque 0.05 EUR, till 99, 2.00 s");
    // No card for a cheque, no card type when not accepted, the text escaped.
    EXPECT_EQ(jsonLine(refused),
              R"({"request":"cheque","till":99,"amount_cents":5,"result":7,"outcome":"refused",)"
              R"("text":"the terminal said \"no\"","seconds":2.000})");

    RequestReport test;
    test.request.kind = RequestKind::Test;
    test.result = 16;
    EXPECT_EQ(jsonLine(test), R"({"request":"test","result":16,"outcome":"ok","seconds":0.000})");
    EXPECT_EQ(humanLine(test), "test: the library answers 16, 0.00 s");
}

TEST(ConcertReport, OutcomeNamesFollowTheCodes) {
    EXPECT_EQ(outcomeName(VANTELO_OUTCOME_NONE), "none");
    EXPECT_EQ(outcomeName(VANTELO_OUTCOME_STOPPED), "stopped");
    EXPECT_EQ(outcomeName(VANTELO_OUTCOME_NO_ANSWER), "no-answer");
    EXPECT_EQ(outcomeName(VANTELO_OUTCOME_NOT_DELIVERED), "not-delivered");
    EXPECT_EQ(outcomeName(VANTELO_OUTCOME_PERMISSION_DENIED), "permission-denied");
    EXPECT_EQ(outcomeName(VANTELO_OUTCOME_INTERNAL_ERROR), "internal-error");
    EXPECT_EQ(outcomeName(-1), "unknown");
    EXPECT_EQ(outcomeName(VANTELO_OUTCOME_INTERNAL_ERROR + 1), "unknown");
}
