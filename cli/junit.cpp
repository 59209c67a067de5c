#include "junit.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace concert_cli {

namespace {

// XML 1.0 text: the five entities, and control characters that XML cannot
// carry at all shown as '?'.
std::string escaped(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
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
            if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t')
                out += '?';
            else
                out += c;
        }
    }
    return out;
}

std::string number(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds < 0 ? 0.0 : seconds);
    return text;
}

} // namespace

std::string junitXml(const JUnitSuite &suite) {
    std::size_t failures = 0;
    for (const auto &c : suite.cases)
        if (c.failure)
            ++failures;
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    xml += "<testsuites tests=\"" + std::to_string(suite.cases.size()) + "\" failures=\"" +
           std::to_string(failures) + "\" errors=\"0\" time=\"" + number(suite.seconds) + "\">\n";
    xml += "  <testsuite name=\"" + escaped(suite.name) + "\" tests=\"" +
           std::to_string(suite.cases.size()) + "\" failures=\"" + std::to_string(failures) +
           "\" errors=\"0\" skipped=\"0\" time=\"" + number(suite.seconds) + "\"";
    if (!suite.timestamp.empty())
        xml += " timestamp=\"" + escaped(suite.timestamp) + "\"";
    xml += ">\n";
    for (const auto &c : suite.cases) {
        xml += "    <testcase name=\"" + escaped(c.name) + "\" classname=\"" + escaped(suite.name) +
               "\" time=\"" + number(c.seconds) + "\"";
        if (!c.failure && c.systemOut.empty()) {
            xml += "/>\n";
            continue;
        }
        xml += ">\n";
        if (c.failure) {
            const auto firstLine = c.failure->substr(0, c.failure->find('\n'));
            xml += "      <failure message=\"" + escaped(firstLine) + "\">" + escaped(*c.failure) +
                   "</failure>\n";
        }
        if (!c.systemOut.empty())
            xml += "      <system-out>" + escaped(c.systemOut) + "</system-out>\n";
        xml += "    </testcase>\n";
    }
    xml += "  </testsuite>\n</testsuites>\n";
    return xml;
}

std::string writeFileAtomically(const std::string &path, const std::string &content) {
    const std::string temporary = path + ".tmp." + std::to_string(getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return temporary + ": " + std::strerror(errno);
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const std::string why = temporary + ": " + std::strerror(n < 0 ? errno : EIO);
            ::close(fd);
            ::unlink(temporary.c_str());
            return why;
        }
        done += static_cast<std::size_t>(n);
    }
    const int syncError = fsync(fd) == 0 ? 0 : errno;
    const int closeError = ::close(fd) == 0 ? 0 : errno;
    if (syncError != 0 || closeError != 0) {
        const std::string why =
            temporary + ": " + std::strerror(syncError != 0 ? syncError : closeError);
        ::unlink(temporary.c_str());
        return why;
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string why = path + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return why;
    }
    return {};
}

} // namespace concert_cli
