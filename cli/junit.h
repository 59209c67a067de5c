// A JUnit XML report as CI systems read it (GitLab, Jenkins): one testsuite,
// one testcase each, a failure when the case did not pass. Written whole to a
// temporary file, then renamed over the report: a reader never sees half a file.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace concert_cli {

struct JUnitCase {
    std::string name;
    double seconds = 0;
    std::optional<std::string> failure; // the text of a failed case
    std::string systemOut;              // empty: none
};

struct JUnitSuite {
    std::string name;
    double seconds = 0;
    std::string timestamp; // ISO 8601, empty: none
    std::vector<JUnitCase> cases;
};

std::string junitXml(const JUnitSuite &suite);

// Writes content to path through path.tmp.<pid> and a rename; an empty text
// when it worked, else why. Safe to call from one thread at a time.
std::string writeFileAtomically(const std::string &path, const std::string &content);

} // namespace concert_cli
