#include "ports.h"

#include "json_line.h"
#include "port_url.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace concert_cli {

namespace fs = std::filesystem;

namespace {

// The entries of dir whose name starts with prefix, sorted; none when the
// directory does not exist.
std::vector<fs::path> entries(const fs::path &dir, std::string_view prefix) {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
        if (it->path().filename().string().starts_with(prefix))
            found.push_back(it->path());
    std::sort(found.begin(), found.end());
    return found;
}

// A device path that names nothing now (a URL is never absent).
bool absent(const std::string &device) {
    if (vantelo::isPortUrl(device))
        return false;
    std::error_code error;
    return !fs::exists(device, error);
}

std::string sourceText(const vantelo::PortSetting &s) {
    return s.lineNumber ? s.source + ":" + std::to_string(s.lineNumber) : s.source;
}

} // namespace

PortsListing listPorts(const vantelo::PortsFiles &files, const std::string &deviceRoot) {
    PortsListing listing;
    listing.configured = vantelo::portSettings(files, &listing.notes);
    const fs::path root(deviceRoot);
    for (const fs::path &link : entries(root / "serial" / "by-id", "")) {
        std::error_code error;
        const fs::path target = fs::canonical(link, error);
        listing.present.push_back({link.string(), error ? std::string() : target.string()});
    }
    for (const char *prefix : {"ttyUSB", "ttyACM"})
        for (const fs::path &device : entries(root, prefix))
            listing.present.push_back({device.string(), {}});
    return listing;
}

int printPorts(const PortsListing &listing, bool json, std::FILE *out) {
    using concert_json::quote;
    int previous = 0;
    if (!json)
        std::fprintf(out, "Configured ports (for each COM number the first line decides):\n");
    if (!json && listing.configured.empty())
        std::fprintf(out, "  none: COM<n> is /dev/ttyS<n-1>\n");
    for (const auto &s : listing.configured) {
        const bool used = s.portNumber != previous;
        previous = s.portNumber;
        const bool missing = absent(s.device);
        if (json) {
            std::fprintf(out,
                         "{\"port\":%d,\"device\":%s,\"source\":%s,\"line\":%d,\"used\":%s,"
                         "\"absent\":%s}\n",
                         s.portNumber, quote(s.device).c_str(), quote(s.source).c_str(),
                         s.lineNumber, used ? "true" : "false", missing ? "true" : "false");
        } else {
            std::fprintf(out, "  COM%-2d %s%s  (%s%s)\n", s.portNumber, s.device.c_str(),
                         missing ? " [absent]" : "", sourceText(s).c_str(),
                         used ? "" : ", overridden by the line above");
        }
    }
    for (const auto &note : listing.notes) {
        if (json)
            std::fprintf(out, "{\"note\":%s}\n", quote(note).c_str());
        else
            std::fprintf(out, "  note: %s\n", note.c_str());
    }
    if (!json)
        std::fprintf(out, "Serial devices present:\n");
    if (!json && listing.present.empty())
        std::fprintf(out, "  none\n");
    for (const auto &d : listing.present) {
        if (json)
            std::fprintf(out, "{\"present\":%s%s}\n", quote(d.path).c_str(),
                         d.target.empty() ? "" : (",\"target\":" + quote(d.target)).c_str());
        else
            std::fprintf(out, "  %s%s\n", d.path.c_str(),
                         d.target.empty() ? "" : (" -> " + d.target).c_str());
    }
    return std::ferror(out) ? 1 : 0;
}

} // namespace concert_cli
