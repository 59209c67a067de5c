// concert's command line, batch files and output lines, without a line.
#include "arguments.h"
#include "link_timing.h"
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

// Runs the parser as the real program would, with "concert" put in front as argv[0], so the first
// user argument is argv[1].
ParseResult parse(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "concert");
    // The pointers are taken only after the insert, because inserting could move the strings and
    // leave earlier pointers dangling; arguments is a by-value copy that lives until
    // parseArguments returns.
    std::vector<char *> argv;
    for (auto &a : arguments)
        argv.push_back(a.data());
    return parseArguments(static_cast<int>(argv.size()), argv.data());
}

// A file for batch, removed at the end of the test.
struct TempFile {
    // mkstemp fills in the six X's in place and creates the file, so name must be a writable array
    // rather than a string literal.
    explicit TempFile(const std::string &text) {
        char name[] = "/tmp/concert-batch-XXXXXX";
        const int fd = mkstemp(name);
        path = name;
        // The temporary ofstream truncates the file, writes the text and closes at the end of this
        // statement, so the whole text is on disk before the constructor returns.
        std::ofstream(path) << text;
        close(fd);
    }
    // Runs at scope exit, so the file is also removed when an ASSERT leaves the test early.
    ~TempFile() { std::remove(path.c_str()); }
    std::string path;
};

// Fields not set here keep the defaults of Request; an empty expected list is shown by the report
// as expecting "accepted", for example "expect":["accepted"] in jsonLine.
Request request(RequestKind kind, long long cents, int till,
                std::vector<std::int32_t> expected = {}) {
    Request r;
    r.kind = kind;
    r.amountCents = cents;
    r.till = till;
    r.expected = std::move(expected);
    return r;
}

} // namespace

// Amounts are euros with '.' or ',' as the separator and at most two decimals. One decimal is
// padded ("12.5" gives 1250) and leading zeros are allowed ("007.10" gives 710). 999999.99 is the
// largest amount that is accepted.
TEST(ConcertAmount, ReadsEurosIntoCents) {
    const std::pair<const char *, long long> good[] = {
        {"12.50", 1250}, {"12,50", 1250}, {"12.5", 1250},
        {"12", 1200},    {"0", 0},        {"0.01", 1},
        {"0,29", 29},    {"007.10", 710}, {"999999.99", 99999999},
    };
    for (const auto &[text, cents] : good)
        EXPECT_EQ(readAmountCents(text), cents) << text;
    // Refused: any sign, a separator without digits on both sides, a third decimal, exponents,
    // nan, inf and hex, spaces anywhere, more than one separator, and values past 999999.99. The
    // last entry is too large even for long long, and it is refused rather than wrapped.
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
    // readAmountCents gives an empty result for each of these, which EXPECT_FALSE checks.
    for (const char *text : bad)
        EXPECT_FALSE(readAmountCents(text)) << text;
}

// Seconds with '.' only, whatever the locale, so "2,5" is refused. The resolution is one
// millisecond: 0.001 gives 1, while 1.0001 is refused. The range runs from above 0 up to 86400
// inclusive, so 86400 gives 86'400'000 and 86400.001 is refused.
TEST(ConcertArguments, TimeoutIsSecondsWithoutTheLocale) {
    EXPECT_EQ(readTimeoutMs("2"), 2000);
    EXPECT_EQ(readTimeoutMs("2.5"), 2500);
    EXPECT_EQ(readTimeoutMs("0.001"), 1);
    EXPECT_EQ(readTimeoutMs("86400"), 86'400'000);
    for (const char *bad : {"0", "0.0", "-1", "2,5", "1.0001", "86400.001", "x", ""})
        EXPECT_FALSE(readTimeoutMs(bad)) << bad;
}

// Options before the first request set the line and the output. --till and --card after a request
// belong to that request only. Both "--opt value" and "--opt=value" are read.
TEST(ConcertArguments, RequestsInOrderWithTheirOwnTillAndCard) {
    const auto result =
        parse({"--device", "/tmp/x",        "--json",      "--speed",  "19200",     "--parity",
               "none",     "--stop-bits=2", "--data-bits", "7",        "--timeout", "3",
               "test",     "debit",         "12,50",       "--till",   "3",         "--card",
               "M",        "cheque",        "5",           "--till=7", "credit",    "1"});
    // parseArguments returns a variant, and Settings is the alternative for a command line that
    // can run.
    ASSERT_TRUE(std::holds_alternative<Settings>(result));
    const auto &s = std::get<Settings>(result);
    EXPECT_EQ(s.line.device, "/tmp/x");
    EXPECT_EQ(s.line.speed, 19200);
    EXPECT_EQ(s.line.dataBits, 7);
    EXPECT_EQ(s.line.parity, vantelo::Parity::None);
    EXPECT_EQ(s.line.stopBits, vantelo::StopBits::Two);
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
    // requests[3] is "credit 1" with no options of its own, so the till and card given to earlier
    // requests do not carry over to it.
    EXPECT_EQ(s.requests[3].till, 1); // the defaults again
    EXPECT_EQ(s.requests[3].card, '1');
    // needsLine is true here because some requests move money; a command line with only test
    // requests needs no line.
    EXPECT_TRUE(s.needsLine());

    // Without line options the defaults apply: the default late wait and COM port 1.
    const auto testOnly = std::get<Settings>(parse({"test"}));
    EXPECT_FALSE(testOnly.needsLine());
    EXPECT_EQ(testOnly.lateWaitMs, kDefaultLateWaitMs);
    // The help gives the default as it is.
    EXPECT_NE(std::string(helpText()).find("(" + std::to_string(kDefaultLateWaitMs / 1000) + ";"),
              std::string::npos);
    // The help text must give T_ANSWER in whole seconds after "library's", a newline and exactly
    // 20 spaces. Changing the help layout or that constant without changing the other breaks this
    // check.
    const auto answerSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(vantelo::T_ANSWER).count();
    EXPECT_NE(std::string(helpText()).find("library's\n                    " +
                                           std::to_string(answerSeconds) + " s"),
              std::string::npos);
    // A late wait of 0 is allowed, and fractions are kept to the millisecond: 0.25 gives 250.
    EXPECT_EQ(std::get<Settings>(parse({"--late-wait", "0", "test"})).lateWaitMs, 0);
    EXPECT_EQ(std::get<Settings>(parse({"--late-wait=0.25", "test"})).lateWaitMs, 250);
    EXPECT_EQ(testOnly.line.portNumber, 1);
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
        // A terminal's control sequence in a value is shown escaped, not played.
        {{"debit", "1", "--till", "1\x1b[2J"}, "'1\\u001b[2J' is not a till number"},
        {{"pay\r", "1"}, "unknown request 'pay\\u000d'"},
        {{"debit", "1", "--till"}, "a value is missing"},
        {{"--till", "3", "debit", "1"}, "goes after a request"},
        {{"test", "--till", "3"}, "goes after a request"},
        {{"debit", "1", "--card", "Z"}, "'Z' is not a card type"},
        {{"debit", "1", "--card", "m"}, "'m' is not a card type"},
        {{"cheque", "1", "--card", "1"}, "does not go with cheque"},
        {{"--port", "0", "test"}, "'0' is not a COM number"},
        {{"--port", "1", "--device", "/tmp/x", "test"}, "--port and --device"},
        {{"--port", "1", "--ports", "2-3", "test"}, "--port and --ports name the line twice"},
        // An option meant once is refused the second time, never taken over the first.
        {{"--port", "1", "--port", "2", "test"}, "--port: given twice: give it once"},
        {{"--speed", "9600", "--speed=1200", "test"}, "--speed: given twice"},
        {{"--junit", "a.xml", "test", "--junit", "b.xml"}, "--junit: given twice"},
        {{"--timeout", "1", "--timeout", "2", "test"}, "--timeout: given twice"},
        {{"--device", "/tmp/a", "--device", "/tmp/a", "test"}, "'/tmp/a' given twice"},
        {{"--ports", "3-2", "test"}, "'3-2' is not a range of COM numbers"},
        {{"--ports", "0-2", "test"}, "'0-2' is not a range"},
        {{"--ports", "1-100", "test"}, "'1-100' is not a range"},
        {{"--parity", "Even", "test"}, "is not even, odd"},
        {{"--stop-bits", "3", "test"}, "is not 1, 1.5 or 2"},
        {{"--data-bits", "9", "test"}, "is not 5, 6, 7 or 8"},
        {{"--speed", "fast", "test"}, "is not a speed"},
        {{"--timeout", "0", "test"}, "is not a number of seconds"},
        {{"--late-wait", "-1", "test"}, "'-1' is not a number of seconds from 0"},
        {{"--late-wait"}, "--late-wait: a value is missing"},
        {{"--json=yes", "test"}, "takes no value"},
        {{"--frobnicate", "test"}, "unknown option '--frobnicate'"},
        {{"batch"}, "a file name"},
        {{"batch", "/nonexistent/batch.jsonl"}, "No such file"},
        {{"batch", "-", "batch", "-"}, "standard input can be read only once"},
        {{"ports", "COM1"}, "ports: 'COM1' is not --json"},
        {{"ports", "--json=yes"}, "ports: --json: takes no value"},
        {{"ports", "--port", "1"}, "unknown option '--port'"},
    };
    // ASSERT_NE stops at the first case that parses without a Usage and names that case's expected
    // text.
    for (const auto &[arguments, expected] : cases) {
        const auto result = parse(arguments);
        const auto *usage = std::get_if<Usage>(&result);
        ASSERT_NE(usage, nullptr) << expected;
        EXPECT_NE(usage->message.find(expected), std::string::npos)
            << "expected '" << expected << "' in: " << usage->message;
    }
    // --help wins over an otherwise valid request list. The ports command takes only --json and
    // --help; anything else is refused.
    EXPECT_TRUE(std::holds_alternative<ShowHelp>(parse({"debit", "1", "--help"})));
    EXPECT_TRUE(std::holds_alternative<ShowVersion>(parse({"--version"})));
    EXPECT_TRUE(std::holds_alternative<ShowHelp>(parse({"ports", "--help"})));
    EXPECT_FALSE(std::get<ShowPorts>(parse({"ports"})).json);
    EXPECT_TRUE(std::get<ShowPorts>(parse({"ports", "--json"})).json);
}

// One JSON object per line, with blank lines skipped. The amount may be a number (12.5) or a
// string with a comma ("7,10"). The file's requests sit where "batch" stands among the
// command-line requests.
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
    // 1 from the command line before batch, 6 from the file, and the final test: 8 in all, with
    // the file's requests at indexes 1 to 6.
    ASSERT_EQ(requests.size(), 8u);
    EXPECT_EQ(requests[1].kind, RequestKind::Debit);
    EXPECT_EQ(requests[1].amountCents, 1250);
    EXPECT_EQ(requests[1].till, 3);
    EXPECT_EQ(requests[2].kind, RequestKind::Test);
    EXPECT_EQ(requests[3].kind, RequestKind::Cheque);
    EXPECT_EQ(requests[3].amountCents, 710);
    EXPECT_EQ(requests[3].till, 12);
    EXPECT_EQ(requests[4].kind, RequestKind::Credit);
    // A zero amount is accepted in a batch credit.
    EXPECT_EQ(requests[4].amountCents, 0);
    EXPECT_EQ(requests[5].card, 'M');
    EXPECT_EQ(requests[6].kind, RequestKind::Duplicate);
    EXPECT_EQ(requests[6].amountCents, 200);
    EXPECT_EQ(requests[7].kind, RequestKind::Test);
}

// The amount as a JSON number, in every form the number can take; a value
// with a fraction of a cent, or out of range, is refused whatever its form.
TEST(ConcertBatch, AJsonAmountInEveryNumberForm) {
    // Any JSON number form is accepted when its value is a whole number of cents: "0.125e1" is
    // 1.25, giving 125, and "9.9999999e5" is 999999.99, giving 99999999. A zero mantissa stays 0
    // even under a huge exponent, while "1e999999999" is refused. "-0" gives 0 but "-1" is
    // refused. "1." and "1e" are not JSON numbers.
    const std::pair<const char *, std::optional<long long>> cases[] = {
        {"12.5", 1250},      {"12.50", 1250},     {"12.500", 1250},   {"1e2", 10000},
        {"1E2", 10000},      {"1e+2", 10000},     {"1250e-2", 1250},  {"0.125e1", 125},
        {"0", 0},            {"-0", 0},           {"0.0e5", 0},       {"0e999999999", 0},
        {"999999.99", 99999999}, {"9.9999999e5", 99999999},
        {"12.505", std::nullopt}, {"1e-3", std::nullopt}, {"-1", std::nullopt},
        {"1e6", std::nullopt},    {"1e999999999", std::nullopt}, {"1.", std::nullopt},
        {"1e", std::nullopt},     {"", std::nullopt},
    };
    for (const auto &[text, cents] : cases)
        EXPECT_EQ(readJsonAmountCents(text), cents) << text;

    // "stop_after" is in seconds, stored in milliseconds (0.5 gives 500). A "pause" line becomes
    // an entry of its own among the requests, holding pauseMs (2.25 gives 2250).
    TempFile file(R"({"request":"debit","amount":1e2,"stop_after":0.5}
{"pause":2.25}
{"request":"credit","amount":1250e-2}
)");
    const auto result = parse({"batch", file.path});
    ASSERT_TRUE(std::holds_alternative<Settings>(result)) << std::get<Usage>(result).message;
    const auto &requests = std::get<Settings>(result).requests;
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].amountCents, 10000);
    EXPECT_EQ(requests[0].stopAfterMs, 500);
    EXPECT_TRUE(requests[1].isPause());
    EXPECT_EQ(requests[1].pauseMs, 2250);
    EXPECT_EQ(requests[2].amountCents, 1250);
    // Without "stop_after" the request has no stop time at all, rather than a zero one.
    EXPECT_FALSE(requests[2].stopAfterMs);
}

// A file with no request, or one that cannot be read, names the file.
TEST(ConcertBatch, AnEmptyFileOrADirectoryIsRefusedByName) {
    // A file holding only blank lines has no request. A directory fails on read, and the system's
    // error text is appended. Both messages are compared whole, so their wording must stay as
    // shown.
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
    // Types are strict. "till" and "stop_after" must be numbers even though "amount" may be a
    // string, true is not an amount, unknown keys such as "tll" are refused, and "expect_late"
    // must be the literal true. A cut-off object gives the JSON reader's own message.
    const std::pair<const char *, const char *> cases[] = {
        {R"({"request":"debit"})", "\"amount\" is missing"},
        {R"({"amount":1})", "\"request\" is missing"},
        {R"({"request":"pay","amount":1})", "is not test, debit"},
        {R"({"request":"debit","amount":-1})", "\"amount\" must be"},
        {R"({"request":"debit","amount":12.505})", "\"amount\" must be"},
        {R"({"request":"debit","amount":1e-3})", "\"amount\" must be"},
        {R"({"request":"debit","amount":1e6})", "\"amount\" must be"},
        {R"({"request":"debit","amount":1,"stop_after":-1})", "\"stop_after\" must be"},
        {R"({"request":"debit","amount":1,"stop_after":"2"})", "\"stop_after\" must be"},
        {R"({"request":"test","stop_after":1})", "\"stop_after\" does not go with \"test\""},
        {R"({"pause":"2"})", "\"pause\" must be a number of seconds"},
        {R"({"pause":90000})", "\"pause\" must be a number of seconds"},
        {R"({"pause":1,"till":2})", "\"till\" does not go with \"pause\""},
        {R"({"request":"debit","amount":1,"device":""})", "\"device\" must be"},
        {R"({"request":"debit","amount":true})", "\"amount\" must be"},
        {R"({"request":"debit","amount":1,"till":0})", "\"till\" must be"},
        {R"({"request":"debit","amount":1,"till":"3"})", "\"till\" must be"},
        {R"({"request":"debit","amount":1,"card":"Q"})", "\"card\" must be"},
        {R"({"request":"cheque","amount":1,"card":"1"})", "\"card\" does not go with \"cheque\""},
        {R"({"request":"test","amount":1})", "\"amount\" does not go with \"test\""},
        {R"({"request":"debit","amount":1,"tll":3})", "\"tll\" does not go"},
        {R"({"request":"debit","amount":1,"expect_late":1})", "\"expect_late\" must be true"},
        {R"({"request":"test","expect_late":true})", "\"expect_late\" does not go with"},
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
    accepted.request = request(RequestKind::Debit, 1250, 3);
    accepted.result = VANTELO_TR_ACCEPTED;
    accepted.outcome = VANTELO_OUTCOME_ACCEPTED;
    accepted.outcomeText = "accepted";
    accepted.cardType = 'M';
    accepted.seconds = 0.3125;
    EXPECT_EQ(humanLine(accepted), "accepted: Modeus, 12.50 EUR, till 3, 0.31 s, as expected");
    EXPECT_EQ(jsonLine(accepted),
              R"({"request":"debit","till":3,"amount_cents":1250,"card":"1","result":1,)"
              R"("outcome":"accepted","card_type":"M","card_name":"Modeus",)"
              R"("text":"accepted","expect":["accepted"],"met":true,"seconds":0.312})");
    // The answer's amount and currency, when the library read one.
    accepted.answer = Answer{3, '0', 1250, "978", 'M'};
    // These two keys appear only when an answer is set; the first jsonLine above, without one, has
    // neither.
    EXPECT_NE(jsonLine(accepted).find(R"("answer_amount_cents":1250,"answer_currency":"978",)"),
              std::string::npos)
        << jsonLine(accepted);

    // When a request is not accepted, the human line gives the outcome text and the result number
    // and drops the card name. Here 5 cents is shown as 0.05 EUR. With no expectation listed, the
    // verdict falls back to "expected accepted".
    RequestReport refused;
    refused.request = request(RequestKind::Cheque, 5, 99);
    refused.result = VANTELO_TR_NOT_COMPLETED;
    refused.outcome = VANTELO_OUTCOME_REFUSED;
    refused.outcomeText = "the terminal said \"no\"";
    refused.cardType = 'C';
    refused.seconds = 2;
    EXPECT_EQ(humanLine(refused),
              "refused: the terminal said \"no\", result 7, cheque 0.05 EUR, till 99, 2.00 s, "
              "not as expected: expected accepted");
    // No card for a cheque, no card type when not accepted, the text escaped.
    EXPECT_EQ(jsonLine(refused),
              R"({"request":"cheque","till":99,"amount_cents":5,"result":7,"outcome":"refused",)"
              R"("text":"the terminal said \"no\"","expect":["accepted"],"met":false,)"
              R"("seconds":2.000})");
    // Listing the outcome among the expectations makes the refusal met; JSON gives the names in
    // the order they were listed.
    refused.request.expected = {VANTELO_OUTCOME_NO_ANSWER, VANTELO_OUTCOME_REFUSED};
    EXPECT_TRUE(humanLine(refused).ends_with(", 2.00 s, as expected")) << humanLine(refused);
    EXPECT_NE(jsonLine(refused).find(R"("expect":["no-answer","refused"],"met":true)"),
              std::string::npos)
        << jsonLine(refused);

    // Another amount: both amounts for people.
    RequestReport other = accepted;
    // Here the human line also gives the terminal's own amount and currency: 100 cents becomes
    // "1.00 in currency 840", with the currency left as its code.
    other.outcome = VANTELO_OUTCOME_ACCEPTED_OTHER_AMOUNT;
    other.answer = Answer{3, '0', 100, "840", 'M'};
    EXPECT_EQ(humanLine(other),
              "accepted-other-amount: Modeus, 12.50 EUR, the terminal accepted 1.00 in currency "
              "840, till 3, 0.31 s, not as expected: expected accepted");

    // A test request reports no till, amount or card. Result 16 is outcome "ok" and met, and
    // seconds left at their default show as 0.000.
    RequestReport test;
    test.request.kind = RequestKind::Test;
    test.result = 16;
    EXPECT_EQ(jsonLine(test),
              R"({"request":"test","result":16,"outcome":"ok","met":true,"seconds":0.000})");
    EXPECT_EQ(humanLine(test), "test: the library answers 16, 0.00 s, as expected");
}

// The codes are mapped to hyphenated names. Anything outside the range, here -1 and one past
// VANTELO_OUTCOME_HELD_BACK, gives "unknown", so HELD_BACK is taken as the highest known code.
TEST(ConcertReport, OutcomeNamesFollowTheCodes) {
    EXPECT_EQ(outcomeName(VANTELO_OUTCOME_NONE), "none");
    EXPECT_EQ(outcomeName(VANTELO_OUTCOME_STOPPED), "stopped");
    EXPECT_EQ(outcomeName(VANTELO_OUTCOME_NO_ANSWER), "no-answer");
    EXPECT_EQ(outcomeName(VANTELO_OUTCOME_NOT_DELIVERED), "not-delivered");
    EXPECT_EQ(outcomeName(VANTELO_OUTCOME_PERMISSION_DENIED), "permission-denied");
    EXPECT_EQ(outcomeName(VANTELO_OUTCOME_INTERNAL_ERROR), "internal-error");
    EXPECT_EQ(outcomeName(VANTELO_OUTCOME_ACCEPTED_OTHER_AMOUNT), "accepted-other-amount");
    EXPECT_EQ(outcomeName(-1), "unknown");
    EXPECT_EQ(outcomeName(VANTELO_OUTCOME_HELD_BACK + 1), "unknown");
}

// receivedAtMs counts milliseconds since the Unix epoch. It is written as UTC in ISO 8601 with
// milliseconds and 'Z', and JSON also gives the raw count.
TEST(ConcertReport, LateAnswerLines) {
    LateAnswer late;
    late.receivedAtMs = 1'797'489'680'123; // 2026-12-17T06:41:20.123Z
    late.answer = Answer{1, '0', 1250, "978", 'M'};
    EXPECT_EQ(lateAnswerHumanLine(late), "late answer: accepted, 12.50 EUR, card Modeus, till 1, "
                                         "received 2026-12-17T06:41:20.123Z");
    EXPECT_EQ(lateAnswerJsonLine(late),
              R"({"event":"late-answer","received_at":"2026-12-17T06:41:20.123Z",)"
              R"("received_at_ms":1797489680123,"till":1,"status":"0","accepted":true,)"
              R"("amount_cents":1250,"currency":"978","card_type":"M","card_name":"Modeus"})");
    // Any status other than '0' reads as not accepted and quotes the status.
    late.answer.status = '7';
    EXPECT_TRUE(lateAnswerHumanLine(late).starts_with("late answer: not accepted (status \"7\"), "))
        << lateAnswerHumanLine(late);
}

// The exit status by precedence: 74, then 8, then the first request that
// missed its expectation (its result, 9 when accepted, 1 for a test), then 7
// for a run stopped before its end.
TEST(ConcertReport, ExitStatusTable) {
    // Every report built here is for 100 cents at till 1, so only kind, result, outcome and
    // expectations differ between rows.
    auto report = [](RequestKind kind, std::int32_t result, std::int32_t outcome,
                     std::vector<std::int32_t> expected = {}) {
        RequestReport r;
        r.request = request(kind, 100, 1, std::move(expected));
        r.result = result;
        r.outcome = outcome;
        return r;
    };
    const auto acceptedDebit = report(RequestKind::Debit, 1, VANTELO_OUTCOME_ACCEPTED);
    const auto refused = report(RequestKind::Debit, 7, VANTELO_OUTCOME_REFUSED);
    const auto refusedAsPlanned =
        report(RequestKind::Debit, 7, VANTELO_OUTCOME_REFUSED, {VANTELO_OUTCOME_REFUSED});
    const auto acceptedNotPlanned =
        report(RequestKind::Credit, 1, VANTELO_OUTCOME_ACCEPTED, {VANTELO_OUTCOME_REFUSED});
    const auto badTill = report(RequestKind::Debit, 3, VANTELO_OUTCOME_BAD_TILL);
    const auto otherAmount = report(RequestKind::Debit, 1, VANTELO_OUTCOME_ACCEPTED_OTHER_AMOUNT,
                                    {VANTELO_OUTCOME_ACCEPTED_OTHER_AMOUNT});
    const auto otherAmountNotPlanned =
        report(RequestKind::Debit, 1, VANTELO_OUTCOME_ACCEPTED_OTHER_AMOUNT);
    const auto brokenTest = report(RequestKind::Test, 15, VANTELO_OUTCOME_INTERNAL_ERROR);
    LateAnswer lateAcceptance;
    lateAcceptance.answer.status = '0';
    LateAnswer lateRefusal;
    lateRefusal.answer.status = '7';

    // stopped and outputFailed call the matching RunStatus methods; status is the expected code()
    // and failed the expected failed().
    struct Row {
        const char *name;
        std::vector<RequestReport> requests;
        std::vector<LateAnswer> late;
        bool stopped, outputFailed;
        int status;
        bool failed;
    };
    // Worked through: in "the first unmet result", badTill's result 3 wins over the later
    // refusal's 7. An acceptance that was expected to be refused gives 9, and a test that does not
    // answer 16 gives 1. An unplanned other amount or a late acceptance gives 8, ahead of any
    // unmet result. A stop with everything met gives 7 but does not count as failed, and lost
    // output gives 74 over all.
    const Row rows[] = {
        {"all accepted", {acceptedDebit, acceptedDebit}, {}, false, false, 0, false},
        {"a planned refusal", {refusedAsPlanned, acceptedDebit}, {}, false, false, 0, false},
        {"the first unmet result", {acceptedDebit, badTill, refused}, {}, false, false, 3, true},
        {"accepted though refused was expected",
         {acceptedNotPlanned, refused},
         {},
         false,
         false,
         9,
         true},
        {"a test that is not 16", {brokenTest, refused}, {}, false, false, 1, true},
        {"another amount, planned for", {otherAmount}, {}, false, false, 0, false},
        {"another amount, not planned for", {otherAmountNotPlanned}, {}, false, false, 8, true},
        {"a late acceptance over an unmet result",
         {refused},
         {lateAcceptance},
         false,
         false,
         8,
         true},
        {"a late refusal moves nothing", {refusedAsPlanned}, {lateRefusal}, false, false, 0, false},
        {"stopped before the end", {acceptedDebit}, {}, true, false, 7, false},
        {"stopped, an unmet result first", {badTill}, {}, true, false, 3, true},
        {"output lost over everything",
         {otherAmount, refused},
         {lateAcceptance},
         true,
         true,
         74,
         true},
    };
    // The calls follow the order of a run: request reports, then late answers, then a stop, then
    // an output failure, with code() and failed() read last.
    for (const auto &row : rows) {
        RunStatus status;
        for (const auto &r : row.requests)
            status.request(r);
        for (const auto &l : row.late)
            status.lateAnswer(l, nullptr);
        if (row.stopped)
            status.stoppedEarly();
        if (row.outputFailed)
            status.outputFailed();
        EXPECT_EQ(status.code(), row.status) << row.name;
        // What --stop-on-failure stops on.
        EXPECT_EQ(status.failed(), row.failed) << row.name;
    }
    // A late acceptance of a request that planned for it ("expect_late")
    // moves no money that was not asked for; of another request it does.
    Request plannedLate = request(RequestKind::Debit, 100, 1, {VANTELO_OUTCOME_STOPPED});
    // Planning for a late answer means an expected outcome of stopped together with expectLate.
    plannedLate.expectLate = true;
    // The same late acceptance gives 0 for the request that planned for it and 8 when expectLate
    // is false.
    for (const bool planned : {true, false}) {
        Request answered = plannedLate;
        answered.expectLate = planned;
        RunStatus status;
        status.lateAnswer(lateAcceptance, &answered);
        EXPECT_EQ(status.code(), planned ? 0 : 8);
    }
}

// --expect takes a comma-separated list, and batch "expect" takes a name or an array. Each request
// keeps its own list; the final test gets none.
TEST(ConcertBatch, ExpectationsWhereTheRequestWasWritten) {
    TempFile file(R"({"request":"debit","amount":1,"expect":"refused"}

{"request":"credit","amount":2,"expect":["no-answer","accepted-other-amount"]}
{"request":"cheque","amount":3,"expect":"stopped","expect_late":true}
)");
    const auto result =
        parse({"debit", "4", "--expect", "stopped,refused", "batch", file.path, "test"});
    ASSERT_TRUE(std::holds_alternative<Settings>(result)) << std::get<Usage>(result).message;
    const auto &requests = std::get<Settings>(result).requests;
    ASSERT_EQ(requests.size(), 5u);
    const std::vector<std::int32_t> expected[] = {
        {VANTELO_OUTCOME_STOPPED, VANTELO_OUTCOME_REFUSED},
        {VANTELO_OUTCOME_REFUSED},
        {VANTELO_OUTCOME_NO_ANSWER, VANTELO_OUTCOME_ACCEPTED_OTHER_AMOUNT},
        {VANTELO_OUTCOME_STOPPED},
        {}};
    const std::size_t lines[] = {1, 1, 3, 4, 7}; // argv[7] is the test
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].expected, expected[i]) << i;
        EXPECT_EQ(requests[i].line, lines[i]) << i;
        EXPECT_EQ(requests[i].file, i == 0 || i == 4 ? "" : file.path) << i;
        EXPECT_EQ(requests[i].expectLate, i == 3) << i;
    }

    // Refused: a misspelled name, "no-device", which is an outcome name but not one a request can
    // have, the empty name left by a trailing comma, and --expect after a test request.
    const std::pair<std::vector<std::string>, const char *> bad[] = {
        {{"debit", "1", "--expect", "refusd"}, "\"refusd\" is not an outcome"},
        {{"debit", "1", "--expect", "no-device"}, "\"no-device\" is not an outcome of a request"},
        {{"debit", "1", "--expect", "refused,"}, "\"\" is not an outcome"},
        {{"test", "--expect", "ok"}, "goes after a request"},
    };
    for (const auto &[arguments, text] : bad) {
        const auto refused = parse(arguments);
        const auto *usage = std::get_if<Usage>(&refused);
        ASSERT_NE(usage, nullptr) << text;
        EXPECT_NE(usage->message.find(text), std::string::npos) << usage->message;
    }
}

// A UTF-8 byte order mark at the start of the file is skipped, so the line still parses as one
// request.
TEST(ConcertBatch, ByteOrderMarkAndEscapedNames) {
    TempFile marked("\xEF\xBB\xBF{\"request\":\"debit\",\"amount\":1}\n");
    const auto result = parse({"batch", marked.path});
    ASSERT_TRUE(std::holds_alternative<Settings>(result)) << std::get<Usage>(result).message;
    EXPECT_EQ(std::get<Settings>(result).requests.size(), 1u);

    const std::pair<const char *, const char *> cases[] = {
        {R"({"request":"debit","amount":1,"\u001b[2J":3})", R"("\u001b[2J" does not go with)"},
        {R"({"request":"debit","amount":1,"x\u009by":3})", R"("x\u009by" does not go with)"},
        {R"({"request":"debit","amount":1,"expect":"\u001b]0;x\u0007"})",
         R"("\u001b]0;x\u0007" is not an outcome)"},
        {R"({"request":"debit","amount":1,"expect":[]})", "names no outcome"},
        {R"({"request":"debit","amount":1,"expect":3})", "\"expect\" must be an outcome name"},
        {R"({"request":"test","expect":"accepted"})", "\"expect\" does not go with \"test\""},
    };
    for (const auto &[line, expected] : cases) {
        TempFile file(std::string(line) + "\n");
        const auto refused = parse({"batch", file.path});
        const auto *usage = std::get_if<Usage>(&refused);
        ASSERT_NE(usage, nullptr) << line;
        EXPECT_NE(usage->message.find(expected), std::string::npos) << usage->message;
        // No byte below 0x20 and no DEL may reach the message, so not even a newline; only the
        // escaped forms can appear.
        for (const char c : usage->message)
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << usage->message;
    }
}

// Terminals run in parallel: every --device, then --ports, then the devices
// that batch lines name; a line naming one runs there only, the others
// everywhere.
TEST(ConcertArguments, EachTerminalWithTheRequestsForIt) {
    // The batch file's three lines are written with write(), and the ASSERT checks that every byte
    // went out.
    char batch[] = "/tmp/concert-targets-XXXXXX";
    const int fd = mkstemp(batch);
    ASSERT_GE(fd, 0);
    const std::string lines = "{\"request\":\"debit\",\"amount\":1}\n"
                              "{\"request\":\"debit\",\"amount\":2,\"device\":\"/tmp/c\"}\n"
                              "{\"request\":\"credit\",\"amount\":3,\"device\":\"/tmp/a\"}\n";
    ASSERT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    close(fd);
    // Targets keep their order: each --device in order, then the --ports range 3-4 expanded, then
    // devices named only in the batch. "/tmp/a" is already a target, so only "/tmp/c" is added.
    const auto parsed =
        parse({"--device", "/tmp/a", "--ports", "3-4", "--device", "/tmp/b", "batch", batch});
    // The file can go at once, because parse has already read every line.
    unlink(batch);
    const auto &settings = std::get<Settings>(parsed);
    // A Target is a COM number and a device path: port 0 for a device, and an empty device for a
    // COM port.
    const std::vector<Target> expected = {{0, "/tmp/a"}, {0, "/tmp/b"}, {3, {}}, {4, {}},
                                          {0, "/tmp/c"}};
    EXPECT_EQ(settings.targets, expected);
    // A request without "device" runs on every target, and one naming a device runs there only. So
    // /tmp/a gets 100 and 300 and /tmp/c gets 100 and 200. COM4 would get the same as COM3.
    const std::pair<Target, std::vector<long long>> runs[] = {
        {{0, "/tmp/a"}, {100, 300}}, {{0, "/tmp/b"}, {100}}, {{3, {}}, {100}},
        {{0, "/tmp/c"}, {100, 200}}};
    for (const auto &[target, cents] : runs) {
        SCOPED_TRACE(target.name());
        // forTarget gives Settings with the line set to that target and only the requests meant
        // for it.
        const auto one = settings.forTarget(target);
        EXPECT_EQ(one.line.device, target.device);
        EXPECT_EQ(one.line.portNumber, target.port);
        std::vector<long long> got;
        for (const auto &request : one.requests)
            got.push_back(request.amountCents);
        EXPECT_EQ(got, cents);
    }
    EXPECT_EQ(Target({3, {}}).name(), "COM3");
    // One terminal: the line as before, whichever way it was named.
    const auto single = std::get<Settings>(parse({"--ports", "5", "test"}));
    // A single number given to --ports makes a single target, and the line takes its COM number as
    // --port would set it.
    EXPECT_EQ(single.line.portNumber, 5);
    EXPECT_EQ(single.targets.size(), 1u);
}
