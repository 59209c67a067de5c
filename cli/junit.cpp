/*
 * Builds JUnit XML reports and writes them to disk whole or not at all. JunitReport collects one
 * JUnitCase per request: one that ran, one whose line could not be opened, or one that was not
 * run. It keeps the cases of requests that ran in ran_, so late answers can be attached to them
 * afterwards. suite() packages the cases, and junitXml, suiteElement and junitDocument render them
 * as escaped XML with counts added up. AtomicFile::open must come before commit: open makes a
 * temporary file in a held folder, and commit writes, syncs, rechecks and renames it, while the
 * destructor removes a temporary file that was never committed.
 */
#include "junit.h"

#include "json_line.h"
#include "trace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace concert_cli {

namespace {

// Three decimals, as the time attributes use them: 1.23456 becomes "1.235".
std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

// The leading space lets attributes be chained straight after an element name; a value "a&b"
// yields ` name="a&amp;b"`.
std::string attribute(const char *name, const std::string &value) {
    return std::string(" ") + name + "=\"" + xmlText(value) + "\"";
}

} // namespace

// Walks byte by byte. An ASCII byte is escaped on its own, while a byte of 0x80 or above must
// start a sequence that utf8Sequence accepts, and that whole sequence is copied unchanged.
std::string xmlText(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            unsigned code = 0;
            const auto length = concert_json::utf8Sequence(text, i, code);
            // A rejected sequence costs only one byte: the next byte is tried again on its own, so
            // one bad byte never swallows valid text after it.
            if (length == 0) {
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        ++i;
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            if ((byte < 0x20 && c != '\t' && c != '\n' && c != '\r') || byte == 0x7F) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out;
}

std::string testCaseName(const Request &request) {
    // A request without a file came from the command line, hence "argument" rather than "line". A
    // Test carries no amount or till, so only other kinds get them appended.
    std::string name = (request.file.empty() ? "argument " : "line ") +
                       std::to_string(request.line) + ": " + std::string(requestName(request.kind));
    if (request.kind != RequestKind::Test)
        name += " " + euros(request.amountCents) + " EUR, till " + std::to_string(request.till);
    return name;
}

namespace {
std::string classnameOf(const Request &request) {
    return request.file.empty() ? "command line" : request.file;
}
} // namespace

void JunitReport::request(const RequestReport &report) {
    JUnitCase c;
    c.name = testCaseName(report.request);
    c.classname = classnameOf(report.request);
    c.seconds = report.seconds;
    // A Test has no outcome text of its own, so its failure quotes the library's raw result
    // instead. Every other kind uses its outcome name and text.
    if (!met(report)) {
        const std::string type(report.request.kind == RequestKind::Test
                                   ? std::string_view("internal-error")
                                   : outcomeName(report.outcome));
        const std::string text = report.request.kind == RequestKind::Test
                                     ? "the library answers " + std::to_string(report.result)
                                     : report.outcomeText;
        c.failureType = type;
        c.failure = text + "; expected " + expectedNames(report.request);
        c.failureBody = humanLine(report);
    } else if (movedOtherMoney(report)) {
        c.failureType = outcomeName(report.outcome);
        c.failure = report.outcomeText + "; money moved that was not asked for";
        c.failureBody = humanLine(report);
    }
    // The index is taken before the push, so it is this case's position in cases_. Only request()
    // adds to ran_, which keeps late answers off cases for requests that were never run.
    ran_.push_back({cases_.size(), report.request.file, report.request.line});
    cases_.push_back(std::move(c));
}

void JunitReport::lateAnswer(const LateAnswer &late, const Request *answers) {
    const auto line = lateAnswerHumanLine(late) + "\n";
    // Each matching entry replaces the earlier choice, so the latest case with the same file and
    // line wins. With no match, the last case that ran takes the answer.
    const RanCase *to = ran_.empty() ? nullptr : &ran_.back();
    if (answers)
        for (const auto &r : ran_)
            if (r.file == answers->file && r.line == answers->line)
                to = &r;
    if (!to) {
        suiteOut_ += line;
        return;
    }
    auto &c = cases_[to->index];
    c.systemOut += line;
    // A late acceptance moved money: the request it answers fails, as the run does.
    if (movedOtherMoney(late, answers) && !c.failure && !c.error) {
        c.failureType = "late-answer";
        c.failure = "the terminal accepted after the request had ended";
        c.failureBody = lateAnswerHumanLine(late);
    }
}

void JunitReport::lineNotOpened(const Request &request, const std::string &outcome,
                                const std::string &text) {
    JUnitCase c;
    c.name = testCaseName(request);
    c.classname = classnameOf(request);
    // Recorded as an error rather than a failure, with no duration, so its time renders as 0.000.
    c.error = {{outcome, "the line cannot be opened: " + text}};
    cases_.push_back(std::move(c));
}

void JunitReport::notRun(const Request &request, const std::string &why) {
    JUnitCase c;
    c.name = testCaseName(request);
    c.classname = classnameOf(request);
    c.skipped = why;
    cases_.push_back(std::move(c));
}

std::string JunitReport::xml(std::int64_t startedAtMs, double runSeconds) const {
    return junitXml(suite("concert", startedAtMs, runSeconds));
}

// Properties are left empty here; a caller that wants them fills them in on the returned suite.
JUnitSuite JunitReport::suite(std::string name, std::int64_t startedAtMs, double runSeconds) const {
    // JUnit's timestamp has no zone and no fraction: UTC, to the second.
    return {std::move(name), runSeconds, utcTime(startedAtMs).substr(0, 19), cases_, suiteOut_, {}};
}

// A document for a run that never started: zero seconds, and one case whose error carries the
// reason.
std::string refusalXml(const std::string &why, std::int64_t atMs) {
    JUnitCase c;
    c.name = "the run";
    c.classname = "command line";
    c.error = {{"usage", "refused, nothing sent: " + why}};
    return junitXml({"concert", 0, utcTime(atMs).substr(0, 19), {c}, {}, {}});
}

// The counts are filled in by suiteElement, then summed again by junitDocument for the single
// suite.
std::string junitXml(const JUnitSuite &suite) {
    JUnitCounts counts;
    auto element = suiteElement(suite, counts);
    return junitDocument(suite.name, {{counts, std::move(element)}});
}

namespace {
std::string countAttributes(const JUnitCounts &counts) {
    return attribute("tests", std::to_string(counts.tests)) +
           attribute("failures", std::to_string(counts.failures)) +
           attribute("errors", std::to_string(counts.errors)) +
           attribute("skipped", std::to_string(counts.skipped)) +
           attribute("time", seconds(counts.seconds));
}
} // namespace

std::string junitDocument(const std::string &name,
                          const std::vector<std::pair<JUnitCounts, std::string>> &suites) {
    // Counts add up across suites, but time does not: suites taking 2.0 s and 3.5 s give a
    // document time of 3.5.
    JUnitCounts total;
    for (const auto &[counts, element] : suites) {
        total.tests += counts.tests;
        total.failures += counts.failures;
        total.errors += counts.errors;
        total.skipped += counts.skipped;
        // In parallel, the longest suite is the document's time.
        total.seconds = std::max(total.seconds, counts.seconds);
    }
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<testsuites" + attribute("name", name) + countAttributes(total) + ">\n";
    for (const auto &suite : suites)
        out += suite.second;
    out += "</testsuites>\n";
    return out;
}

std::string suiteElement(const JUnitSuite &suite, JUnitCounts &counts) {
    // Reset first, because the caller's counts may hold older values. Every case counts as a test,
    // skipped ones included, and a case holding both a failure and an error counts in both.
    counts = {};
    counts.tests = suite.cases.size();
    counts.seconds = suite.seconds;
    for (const auto &c : suite.cases) {
        counts.failures += c.failure ? 1 : 0;
        counts.errors += c.error ? 1 : 0;
        counts.skipped += c.skipped ? 1 : 0;
    }
    std::string out = "  <testsuite" + attribute("name", suite.name) + countAttributes(counts) +
                      (suite.timestamp.empty() ? std::string() : attribute("timestamp", suite.timestamp)) +
                      ">\n";
    if (!suite.properties.empty()) {
        out += "    <properties>\n";
        for (const auto &[name, value] : suite.properties)
            out += "      <property" + attribute("name", name) + attribute("value", value) + "/>\n";
        out += "    </properties>\n";
    }
    for (const auto &c : suite.cases) {
        out += "    <testcase" + attribute("name", c.name) +
               attribute("classname", c.classname.empty() ? suite.name : c.classname) +
               attribute("time", seconds(c.seconds));
        // A case with nothing to say is written self-closed.
        if (!c.failure && !c.error && !c.skipped && c.systemOut.empty()) {
            out += "/>\n";
            continue;
        }
        out += ">\n";
        if (c.failure) {
            // Without a newline, find returns npos and substr keeps the whole text as the message.
            const std::string message = c.failure->substr(0, c.failure->find('\n'));
            out += "      <failure" +
                   (c.failureType.empty() ? std::string() : attribute("type", c.failureType)) +
                   attribute("message", message) + ">" +
                   xmlText(c.failureBody.empty() ? *c.failure : c.failureBody) + "</failure>\n";
        }
        if (c.error)
            out += "      <error" + attribute("type", c.error->first) +
                   attribute("message", c.error->second) + "/>\n";
        if (c.skipped)
            out += "      <skipped" + attribute("message", *c.skipped) + "/>\n";
        if (!c.systemOut.empty())
            out += "      <system-out>" + xmlText(c.systemOut) + "</system-out>\n";
        out += "    </testcase>\n";
    }
    if (!suite.systemOut.empty())
        out += "    <system-out>" + xmlText(suite.systemOut) + "</system-out>\n";
    out += "  </testsuite>\n";
    return out;
}

AtomicFile::~AtomicFile() {
    // A descriptor still open means commit never ran: the temporary file is closed and removed,
    // leaving the target path untouched.
    if (fd_ >= 0) {
        close(fd_);
        unlinkat(folder_, temporary_.c_str(), 0);
    }
    if (folder_ >= 0)
        vantelo::trace_file::close(folder_);
}

std::optional<std::string> AtomicFile::open(const std::string &path) {
    path_ = path;
    // The path is checked with the trace's rules: its folders walked one at a
    // time (another user's link refused), the file itself absent or a regular
    // file of the user. The folder reached is held, so the temporary file and
    // the rename land where the check looked.
    std::string why;
    const auto folder = vantelo::trace_file::openFolder(path, name_, &why);
    if (folder == vantelo::trace_file::kNone)
        return path + ": " + why;
    folder_ = static_cast<int>(folder);
    // Beside the file, so that the rename stays on one file system; its mode
    // what a file made by the user's own tools would get (the umask applies).
    std::random_device random;
    // Each try picks a random six-hex-digit suffix. O_EXCL makes an existing name fail with
    // EEXIST, which alone prompts another try; any other error ends the loop at once.
    for (int tries = 0; tries < 100; ++tries) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%06x", random() & 0xFFFFFFu);
        const std::string temporary = name_ + suffix;
        fd_ = openat(folder_, temporary.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            temporary_ = temporary;
            return std::nullopt;
        }
        if (errno != EEXIST)
            break;
    }
    // Reports errno from the last openat, which is EEXIST when all 100 names were taken.
    return path + ": " + std::strerror(errno);
}

std::optional<std::string> AtomicFile::commit(const std::string &content) {
    if (fd_ < 0)
        return path_ + ": not opened";
    std::size_t written = 0;
    std::optional<std::string> error;
    // Loops on short writes and retries on EINTR. A write returning zero is reported as EIO, so
    // the loop cannot spin forever.
    while (written < content.size()) {
        const auto n = write(fd_, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = temporary_ + ": " + std::strerror(n < 0 ? errno : EIO);
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    if (!error && fsync(fd_) != 0)
        error = temporary_ + ": " + std::strerror(errno);
    // Close is attempted even after an earlier error, but only the first error is reported.
    // Setting fd_ to -1 stops the destructor from closing it twice.
    if (close(fd_) != 0 && !error)
        error = temporary_ + ": " + std::strerror(errno);
    fd_ = -1;
    // Looked at again: something may have taken the name since the start.
    if (!error)
        if (const auto why = vantelo::trace_file::replaceable(folder_, name_); !why.empty())
            error = path_ + ": " + why;
    // Both names sit in the same held folder, so the rename swaps the file in one step on one file
    // system.
    if (!error && renameat(folder_, temporary_.c_str(), folder_, name_.c_str()) != 0)
        error = path_ + ": " + std::strerror(errno);
    // On any failure the temporary file is removed and the existing file at the path is left as it
    // was.
    if (error)
        unlinkat(folder_, temporary_.c_str(), 0);
    return error;
}

// An empty result means success; otherwise it holds the first error from open or commit.
std::string writeFileAtomically(const std::string &path, const std::string &content) {
    AtomicFile file;
    if (auto error = file.open(path))
        return *error;
    if (auto error = file.commit(content))
        return *error;
    return {};
}

} // namespace concert_cli
