// concert's JUnit report: what each kind of request gives, text that XML
// cannot carry raw, and the file written whole or not at all.
#include "junit.h"
#include "vantelo.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

namespace {

// A tmpfs in a mount namespace of the test's own, for device nodes and other
// users' files that nothing outside the test may see; unmounted on destruction.
struct PrivateDisk {
    std::string path;
    bool mounted = false;
    PrivateDisk() {
        char name[] = "/tmp/concert-junit-root-XXXXXX";
        if (geteuid() != 0 || !mkdtemp(name))
            return;
        path = name;
        static const bool ownNamespace =
            unshare(CLONE_NEWNS) == 0 &&
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        mounted = ownNamespace && mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64k") == 0;
        if (mounted)
            chmod(path.c_str(), 01777); // a sticky folder that others can write, as /tmp
    }
    ~PrivateDisk() {
        if (mounted)
            umount2(path.c_str(), MNT_DETACH);
        if (!path.empty())
            rmdir(path.c_str());
    }
};

struct Refused {
    const char *name;
    std::string path;
    const char *why;
};

// Each refusal comes at the start and leaves what the path names as it was.
void expectRefused(const std::vector<Refused> &rows) {
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        struct stat before {};
        const bool existed = lstat(row.path.c_str(), &before) == 0;
        AtomicFile file;
        const auto error = file.open(row.path);
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, row.path + ": " + row.why);
        struct stat after {};
        ASSERT_EQ(lstat(row.path.c_str(), &after) == 0, existed);
        if (existed) {
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
        }
    }
}

} // namespace

// The report's path follows the trace's rules: only a missing file or a
// regular file of the user, reached through folders and links of the user or
// of root, is replaced; anything else is refused before the run.
TEST(ConcertJunit, OnlyAMissingPathOrARegularFileOfTheUserIsReplaced) {
    TempDir dir;
    const auto at = [&](const char *name) { return dir.path + "/" + name; };
    std::ofstream(at("target")) << "keep";
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink(at("target").c_str(), at("link").c_str()), 0);
    ASSERT_EQ(symlink(at("nothing").c_str(), at("dangling").c_str()), 0);
    ASSERT_EQ(link(at("target").c_str(), at("second-name").c_str()), 0);
    ASSERT_EQ(mkdir(at("folder").c_str(), 0700), 0);
    expectRefused({
        {"a folder", at("folder"), "not a regular file"},
        {"a folder, with a slash", at("folder") + "/", "not a regular file"},
        {"a FIFO", at("fifo"), "not a regular file"},
        {"a symbolic link to a file", at("link"), "a symbolic link"},
        {"a dangling symbolic link", at("dangling"), "a symbolic link"},
        {"a hard link", at("second-name"), "a file with more than one name (a hard link)"},
        {"a file as a folder", at("target") + "/report.xml", "Not a directory"},
        {"a missing folder", at("none") + "/report.xml", "No such file or directory"},
        {"standard output's name", "/dev/stdout", "a symbolic link"},
    });
    EXPECT_EQ(readAll(at("target")), "keep");

    // Through a folder link of the user's own, a missing file is made.
    ASSERT_EQ(symlink(at("folder").c_str(), at("folder-link").c_str()), 0);
    EXPECT_EQ(writeFileAtomically(at("folder-link") + "/report.xml", "<a/>"), "");
    EXPECT_EQ(readAll(at("folder") + "/report.xml"), "<a/>");

    // Something that takes the name during the run is found before the rename.
    AtomicFile file;
    ASSERT_FALSE(file.open(at("late")));
    ASSERT_EQ(mkfifo(at("late").c_str(), 0600), 0);
    const auto error = file.commit("<a/>");
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, at("late") + ": not a regular file");
    struct stat st {};
    ASSERT_EQ(lstat(at("late").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path),
                            std::filesystem::directory_iterator()),
              8); // no temporary file left
}

// Run as root (most CI containers): a device node, another user's file and
// another user's folder link in a sticky folder are refused, never replaced.
TEST(ConcertJunit, RootReplacesNoDeviceAndNothingOfAnotherUser) {
    PrivateDisk disk;
    if (!disk.mounted)
        GTEST_SKIP() << "needs root and a mount namespace: device nodes and other users' files "
                        "are made in a private tmpfs";
    const auto at = [&](const char *name) { return disk.path + "/" + name; };
    constexpr uid_t kOther = 65534;
    ASSERT_EQ(mknod(at("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    std::ofstream(at("theirs")) << "their report";
    ASSERT_EQ(chown(at("theirs").c_str(), kOther, kOther), 0);
    ASSERT_EQ(mkdir(at("docs").c_str(), 0700), 0);
    ASSERT_EQ(chown(at("docs").c_str(), kOther, kOther), 0);
    std::ofstream(at("docs") + "/precious") << "precious";
    ASSERT_EQ(symlink(at("docs").c_str(), at("planted").c_str()), 0);
    ASSERT_EQ(lchown(at("planted").c_str(), kOther, kOther), 0);
    expectRefused({
        {"a device node", at("null"), "not a regular file"},
        {"another user's file", at("theirs"), "owned by another user"},
        {"through another user's folder link", at("planted") + "/precious",
         "a folder of the path is a symbolic link of another user"},
    });
    EXPECT_EQ(readAll(at("theirs")), "their report");
    EXPECT_EQ(readAll(at("docs") + "/precious"), "precious");
    struct stat st {};
    ASSERT_EQ(stat(at("null").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}
