// JUnit XML reports as CI systems read them (GitLab, Jenkins): one testsuite,
// one testcase each. concert --junit FILE reports a run's requests, concert
// spy --junit FILE the requests it saw; both are written through one writer.
#pragma once

#include "report.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace concert_cli {

struct JUnitCase {
    std::string name;
    double seconds = 0;
    // A failed case: its message (the first line goes into the message
    // attribute; the whole text is the body unless failureBody is given).
    std::optional<std::string> failure;
    std::string systemOut; // empty: none
    std::string classname; // empty: the suite's name
    std::string failureType;
    std::string failureBody;
    std::optional<std::pair<std::string, std::string>> error; // type, message
    std::optional<std::string> skipped;                       // why
};

struct JUnitSuite {
    std::string name;
    double seconds = 0;
    std::string timestamp; // ISO 8601 without zone (UTC), empty: none
    std::vector<JUnitCase> cases;
    std::string systemOut; // the suite's own, empty: none
    // Its <properties>: the device, the line settings, the versions, the host.
    std::vector<std::pair<std::string, std::string>> properties;
};

std::string junitXml(const JUnitSuite &suite);

// A suite's counts, as <testsuites> adds them up.
struct JUnitCounts {
    std::size_t tests = 0, failures = 0, errors = 0, skipped = 0;
    double seconds = 0;
};
// The <testsuite> element alone (indented for a document), and its counts.
std::string suiteElement(const JUnitSuite &suite, JUnitCounts &counts);
// A whole document of suites, each given as its element and counts, in order.
std::string junitDocument(const std::string &name,
                          const std::vector<std::pair<JUnitCounts, std::string>> &suites);

class JunitReport {
public:
    // A request that ran; its late answers are added after it.
    void request(const RequestReport &report);
    // A late answer, in the system-out of the request it answers when that
    // is known (`answers`), else of the last request that ran; before any,
    // the suite's. Never on a request that did not run. An acceptance that
    // was not planned for fails that request's case.
    void lateAnswer(const LateAnswer &late, const Request *answers);
    // The request that needed the line when it could not be opened.
    void lineNotOpened(const Request &request, const std::string &outcome, const std::string &text);
    // A request that did not run (the run was stopped, or --stop-on-failure).
    void notRun(const Request &request, const std::string &why);

    // The whole document; startedAtMs the run's start (UTC), seconds its length.
    std::string xml(std::int64_t startedAtMs, double seconds) const;
    // The suite alone, for a document of several (one per terminal).
    JUnitSuite suite(std::string name, std::int64_t startedAtMs, double seconds) const;

private:
    std::vector<JUnitCase> cases_;
    std::string suiteOut_;
    // The cases of the requests that ran, with where each request was
    // written (its file, its line).
    struct RanCase {
        std::size_t index;
        std::string file;
        std::size_t line;
    };
    std::vector<RanCase> ran_;
};

// The report of a run refused before anything was sent (a bad argument or
// batch line): one test case holding the refusal as an error.
std::string refusalXml(const std::string &why, std::int64_t atMs);

// The name of a request's test case: "line 3: debit 12.50 EUR, till 3"
// ("argument 2: ..." for one from the command line).
std::string testCaseName(const Request &request);

// Text for XML: the five special characters as entities, a control character
// that XML cannot carry as \u00XX, a byte that is not UTF-8 as U+FFFD.
std::string xmlText(std::string_view text);

// A file written whole or not at all: a temporary file beside it, renamed
// over it on commit. Made at the start of the run, so that a path that cannot
// be written refuses the run before anything is sent. Only a missing path or
// a regular file of the user is replaced, with the trace's rules for the path.
class AtomicFile {
public:
    AtomicFile() = default;
    ~AtomicFile();
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;

    // Makes the temporary file; an error text when it cannot.
    std::optional<std::string> open(const std::string &path);
    // Writes the content, syncs it and renames it over the path; an error text
    // when any step fails (the temporary file is then removed).
    std::optional<std::string> commit(const std::string &content);

private:
    std::string path_;
    std::string name_;      // the file's name in its folder
    std::string temporary_; // the temporary file's, in the same folder
    int folder_ = -1;
    int fd_ = -1;
};

// Writes content to path through an AtomicFile; an empty text when it
// worked, else why.
std::string writeFileAtomically(const std::string &path, const std::string &content);

} // namespace concert_cli
