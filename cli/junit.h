// concert --junit FILE: the run as a JUnit XML report, as CI systems read it
// (GitLab, Jenkins): one testsuite, one testcase per request.
#pragma once

#include "report.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace concert_cli {

class JunitReport {
public:
    // A request that ran; its late answers are added after it.
    void request(const RequestReport &report);
    // A late answer, given to the last request that ran before it was taken
    // (the request it most likely answers); before any, to the suite.
    void lateAnswer(const LateAnswer &late);
    // The request that needed the line when it could not be opened.
    void lineNotOpened(const Request &request, const std::string &outcome, const std::string &text);
    // A request that did not run (the run was stopped, or --stop-on-failure).
    void notRun(const Request &request, const std::string &why);

    // The whole document; startedAtMs the run's start (UTC), seconds its length.
    std::string xml(std::int64_t startedAtMs, double seconds) const;

private:
    struct Case {
        std::string name;
        std::string file; // classname
        double seconds = 0;
        std::optional<std::pair<std::string, std::string>> failure; // type, message
        std::string failureBody;
        std::optional<std::pair<std::string, std::string>> error; // type, message
        std::optional<std::string> skipped;
        std::string systemOut;
    };
    std::vector<Case> cases_;
    std::string suiteOut_;
};

// The name of a request's test case: "line 3: debit 12.50 EUR, till 3"
// ("argument 2: ..." for one from the command line).
std::string testCaseName(const Request &request);

// Text for XML: the five special characters as entities, a control character
// that XML cannot carry as \u00XX, a byte that is not UTF-8 as U+FFFD.
std::string xmlText(std::string_view text);

// A file written whole or not at all: a temporary file beside it, renamed
// over it on commit. Made at the start of the run, so that a path that cannot
// be written refuses the run before anything is sent.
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
    std::string temporary_;
    int fd_ = -1;
};

} // namespace concert_cli
