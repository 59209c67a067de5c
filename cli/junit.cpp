#include "junit.h"

#include "json_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace concert_cli {

namespace {

std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

std::string attribute(const char *name, const std::string &value) {
    return std::string(" ") + name + "=\"" + xmlText(value) + "\"";
}

} // namespace

std::string xmlText(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            unsigned code = 0;
            const auto length = concert_json::utf8Sequence(text, i, code);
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
    ran_.push_back({cases_.size(), report.request.file, report.request.line});
    cases_.push_back(std::move(c));
}

void JunitReport::lateAnswer(const LateAnswer &late, const Request *answers) {
    const auto line = lateAnswerHumanLine(late) + "\n";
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
    // JUnit's timestamp has no zone and no fraction: UTC, to the second.
    return junitXml({"concert", runSeconds, utcTime(startedAtMs).substr(0, 19), cases_, suiteOut_});
}

std::string junitXml(const JUnitSuite &suite) {
    std::size_t failures = 0, errors = 0, skipped = 0;
    for (const auto &c : suite.cases) {
        failures += c.failure ? 1 : 0;
        errors += c.error ? 1 : 0;
        skipped += c.skipped ? 1 : 0;
    }
    const auto counts = attribute("tests", std::to_string(suite.cases.size())) +
                        attribute("failures", std::to_string(failures)) +
                        attribute("errors", std::to_string(errors)) +
                        attribute("skipped", std::to_string(skipped)) +
                        attribute("time", seconds(suite.seconds));
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<testsuites" + attribute("name", suite.name) + counts + ">\n";
    out += "  <testsuite" + attribute("name", suite.name) + counts +
           (suite.timestamp.empty() ? std::string() : attribute("timestamp", suite.timestamp)) +
           ">\n";
    for (const auto &c : suite.cases) {
        out += "    <testcase" + attribute("name", c.name) +
               attribute("classname", c.classname.empty() ? suite.name : c.classname) +
               attribute("time", seconds(c.seconds));
        if (!c.failure && !c.error && !c.skipped && c.systemOut.empty()) {
            out += "/>\n";
            continue;
        }
        out += ">\n";
        if (c.failure) {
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
    out += "  </testsuite>\n</testsuites>\n";
    return out;
}

AtomicFile::~AtomicFile() {
    if (fd_ >= 0) {
        close(fd_);
        unlink(temporary_.c_str());
    }
}

std::optional<std::string> AtomicFile::open(const std::string &path) {
    path_ = path;
    // Beside the file, so that the rename stays on one file system.
    std::string pattern = path + ".XXXXXX";
    fd_ = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0)
        return path + ": " + std::strerror(errno);
    temporary_ = pattern;
    // What a file made by the user's own tools would get (mkostemp gives 0600).
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd_, 0666 & ~mask);
    return std::nullopt;
}

std::optional<std::string> AtomicFile::commit(const std::string &content) {
    if (fd_ < 0)
        return path_ + ": not opened";
    std::size_t written = 0;
    std::optional<std::string> error;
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
    if (close(fd_) != 0 && !error)
        error = temporary_ + ": " + std::strerror(errno);
    fd_ = -1;
    if (!error && std::rename(temporary_.c_str(), path_.c_str()) != 0)
        error = path_ + ": " + std::strerror(errno);
    if (error)
        unlink(temporary_.c_str());
    return error;
}

std::string writeFileAtomically(const std::string &path, const std::string &content) {
    AtomicFile file;
    if (auto error = file.open(path))
        return *error;
    if (auto error = file.commit(content))
        return *error;
    return {};
}

} // namespace concert_cli
