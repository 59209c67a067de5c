// concert's JUnit report: what each kind of request gives, text that XML
// cannot carry raw, and the file written whole or not at all.
#include "junit.h"
#include "vantelo.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

using namespace concert_cli;

namespace {

RequestReport report(RequestKind kind, std::int32_t result, std::int32_t outcome,
                     std::string text) {
    RequestReport r;
    r.request.kind = kind;
    r.request.amountCents = 1250;
    r.request.till = 3;
    r.request.file = "lab/run.jsonl";
    r.request.line = 4;
    r.result = result;
    r.outcome = outcome;
    r.outcomeText = std::move(text);
    r.cardType = '1';
    r.seconds = 0.25;
    return r;
}

std::string readAll(const std::string &path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

struct TempDir {
    TempDir() {
        char name[] = "/tmp/concert-junit-XXXXXX";
        path = mkdtemp(name) ? name : "";
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string path;
};

} // namespace

TEST(ConcertJunit, XmlTextCarriesAnything) {
    EXPECT_EQ(xmlText("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&apos;");
    EXPECT_EQ(xmlText("\x1b[2J\x01\t\n\x7f"), "\\u001b[2J\\u0001\t\n\\u007f");
    EXPECT_EQ(xmlText("caf\xC3\xA9 \xFF"), "caf\xC3\xA9 \xEF\xBF\xBD");
}

TEST(ConcertJunit, EachRequestItsCase) {
    JunitReport junit;
    LateAnswer early;
    early.answer = Answer{1, '7', 100, "978", '1'};
    junit.lateAnswer(early, nullptr); // before any request: the suite's
    junit.request(report(RequestKind::Debit, 1, VANTELO_OUTCOME_ACCEPTED, "accepted"));
    auto refused = report(RequestKind::Credit, 7, VANTELO_OUTCOME_REFUSED, "refused <7>");
    junit.request(refused);
    refused.request.expected = {VANTELO_OUTCOME_REFUSED};
    junit.request(refused);
    LateAnswer late;
    late.answer = Answer{3, '0', 1250, "978", 'M'};
    junit.lateAnswer(late, nullptr); // a late acceptance fails the request it follows
    junit.lineNotOpened(report(RequestKind::Debit, 0, 0, "").request, "no-device",
                        "/dev/x: no such device");
    auto fromArguments = report(RequestKind::Test, 0, 0, "").request;
    fromArguments.file.clear();
    fromArguments.line = 2;
    junit.notRun(fromArguments, "not run: stopped");
    const auto xml = junit.xml(1'797'489'680'123, 1.5);

    EXPECT_NE(xml.find(R"(<testsuite name="concert" tests="5" failures="2" errors="1" )"
                       R"(skipped="1" time="1.500" timestamp="2026-12-17T06:41:20">)"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find(R"(<testcase name="line 4: debit 12.50 EUR, till 3" )"
                       R"(classname="lab/run.jsonl" time="0.250"/>)"),
              std::string::npos)
        << xml;
    EXPECT_NE(
        xml.find(R"(<failure type="refused" message="refused &lt;7&gt;; expected accepted">)"),
        std::string::npos)
        << xml;
    EXPECT_NE(xml.find(R"(<failure type="late-answer" )"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<system-out>late answer: accepted, 12.50 EUR, card Modeus, till 3"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find(R"(<error type="no-device" message="the line cannot be opened: )"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find(R"(<testcase name="argument 2: test" classname="command line" time="0.000">)"
                       "\n      <skipped message=\"not run: stopped\"/>"),
              std::string::npos)
        << xml;
    // The suite's own output, for the answer taken before any request.
    EXPECT_NE(xml.find("    <system-out>late answer: not accepted"), std::string::npos) << xml;
}

// A late answer goes in the case of the request it answers, else of the last
// request that ran: never in a case that did not run. An acceptance planned
// for (expect_late) leaves its case passing.
TEST(ConcertJunit, ALateAnswerGoesToTheRequestItAnswers) {
    const auto at = [](std::size_t line, bool expectLate) {
        auto r = report(RequestKind::Debit, VANTELO_TR_NOT_COMPLETED, VANTELO_OUTCOME_STOPPED,
                        "stopped");
        r.request.line = line;
        r.request.expected = {VANTELO_OUTCOME_STOPPED};
        r.request.expectLate = expectLate;
        return r;
    };
    const auto first = at(1, false);
    const auto second = at(2, true);
    LateAnswer late;
    late.answer = Answer{3, '0', 1250, "978", 'M'};
    const auto caseOf = [](const std::string &xml, const std::string &name) {
        const auto begin = xml.find("<testcase name=\"" + name);
        const auto end = xml.find("</testcase>", begin);
        return begin == std::string::npos ? std::string() : xml.substr(begin, end - begin);
    };

    JunitReport junit;
    junit.request(first);
    junit.request(second);
    junit.notRun(at(3, false).request, "not run: stopped");
    junit.lateAnswer(late, &first.request);  // answers line 1, taken after line 3
    junit.lateAnswer(late, &second.request); // planned for by line 2
    LateAnswer refusal;
    refusal.answer = Answer{3, '7', 999, "978", 'M'};
    junit.lateAnswer(refusal, nullptr); // not known: the last that ran, line 2
    const auto xml = junit.xml(0, 1.0);
    const auto one = caseOf(xml, "line 1:");
    const auto two = caseOf(xml, "line 2:");
    const auto three = caseOf(xml, "line 3:");
    EXPECT_NE(one.find("<failure type=\"late-answer\""), std::string::npos) << xml;
    EXPECT_NE(one.find("late answer: accepted"), std::string::npos) << xml;
    EXPECT_EQ(two.find("<failure"), std::string::npos) << "planned for: " << xml;
    EXPECT_NE(two.find("late answer: accepted"), std::string::npos) << xml;
    EXPECT_NE(two.find("late answer: not accepted"), std::string::npos) << xml;
    EXPECT_EQ(three.find("late answer"), std::string::npos) << "on a request that did not run";
    EXPECT_NE(three.find("<skipped"), std::string::npos) << xml;
}

TEST(ConcertJunit, TheFileIsWrittenWholeOrNotAtAll) {
    TempDir dir;
    const auto path = dir.path + "/report.xml";
    {
        std::ofstream(path) << "old";
        AtomicFile file;
        ASSERT_FALSE(file.open(path));
        EXPECT_EQ(readAll(path), "old"); // untouched until the commit
        JunitReport junit;
        auto odd = report(RequestKind::Debit, 7, VANTELO_OUTCOME_BAD_ANSWER, "bad \x02 answer");
        odd.request.file = "name\x1b]0;x\x07.jsonl";
        junit.request(odd);
        EXPECT_FALSE(file.commit(junit.xml(0, 0)));
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path),
                            std::filesystem::directory_iterator()),
              1);
    // Well-formed, whatever the names held.
    const int status = std::system(("xmllint --noout " + path).c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readAll(path);

    // A folder that does not exist refuses at the start; a temporary file
    // never committed is removed.
    AtomicFile missing;
    const auto error = missing.open(dir.path + "/no/report.xml");
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("No such file or directory"), std::string::npos) << *error;
    {
        AtomicFile abandoned;
        ASSERT_FALSE(abandoned.open(dir.path + "/other.xml"));
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path),
                            std::filesystem::directory_iterator()),
              1);
}
