/*
 * Lists serial ports: listPorts collects the configured COM mappings from the ports files, notes
 * about them, and the serial devices found under a device root, and portsText renders that listing
 * as indented text or as one JSON object per line. Configured entries must be grouped by COM
 * number, because portsText marks only the first line of each number as used. Whether a device is
 * absent is checked when rendering, not when listing.
 */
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
    // If the directory cannot be opened or iteration fails, the loop stops quietly and returns
    // what was read so far; an empty prefix keeps every entry.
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
    // An error from exists also counts as absent, since exists then yields false.
    return !fs::exists(device, error);
}

std::string sourceText(const vantelo::PortSetting &s) {
    // A zero line number means there is no line to cite, so the result is "file:7" or just "file".
    return s.lineNumber ? s.source + ":" + std::to_string(s.lineNumber) : s.source;
}

} // namespace

PortsListing listPorts(const vantelo::PortsFiles &files, const std::string &deviceRoot) {
    PortsListing listing;
    // portSettings may add its own notes first, and the URL checks below append theirs after.
    listing.configured = vantelo::portSettings(files, &listing.notes);
    // A URL that cannot be opened as written is said before any request fails on it.
    for (const auto &s : listing.configured) {
        std::string why;
        if (vantelo::isPortUrl(s.device) && !vantelo::parsePortUrl(s.device, &why))
            listing.notes.push_back(sourceText(s) + ": COM" + std::to_string(s.portNumber) + " " +
                                    s.device + " is no device server's address: " + why);
    }
    const fs::path root(deviceRoot);
    for (const fs::path &link : entries(root / "serial" / "by-id", "")) {
        std::error_code error;
        // Each by-id link is resolved to its final device. If that fails, the target stays empty
        // and the link is still listed.
        const fs::path target = fs::canonical(link, error);
        listing.present.push_back({link.string(), error ? std::string() : target.string()});
    }
    // Plain USB and ACM nodes directly under the root are listed without a target, so one device
    // can appear both here and as a by-id target.
    for (const char *prefix : {"ttyUSB", "ttyACM"})
        for (const fs::path &device : entries(root, prefix))
            listing.present.push_back({device.string(), {}});
    return listing;
}

std::string portsText(const PortsListing &listing, bool json) {
    using concert_json::quote;
    const auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
    std::string out;
    int previous = 0;
    if (!json)
        out += "Configured ports (for each COM number the first line decides):\n";
    if (!json && listing.configured.empty())
        out += "  none: COM<n> is /dev/ttyS<n-1>\n";
    for (const auto &s : listing.configured) {
        // For COM numbers 1, 1, 2 in that order, the used flags are true, false, true.
        const bool used = s.portNumber != previous;
        previous = s.portNumber;
        const bool missing = absent(s.device);
        if (json) {
            out += "{\"port\":" + std::to_string(s.portNumber) + ",\"device\":" + quote(s.device) +
                   ",\"source\":" + quote(s.source) + ",\"line\":" + std::to_string(s.lineNumber) +
                   ",\"used\":" + flag(used) + ",\"absent\":" + flag(missing) + "}\n";
        } else {
            std::string number = std::to_string(s.portNumber);
            // Pads to two columns, so "3" becomes "3 " and lines up with "12".
            number.resize(std::max<std::size_t>(number.size(), 2), ' ');
            out += "  COM" + number + " " + concert_json::oneLine(s.device) +
                   (missing ? " [absent]" : "") + "  (" + concert_json::oneLine(sourceText(s)) +
                   (used ? "" : ", overridden by the line above") + ")\n";
        }
    }
    // In both formats, notes come after all configured lines and before the devices that are
    // present.
    for (const auto &note : listing.notes)
        out += json ? "{\"note\":" + quote(note) + "}\n"
                    : "  note: " + concert_json::oneLine(note) + "\n";
    if (!json)
        out += "Serial devices present:\n";
    if (!json && listing.present.empty())
        out += "  none\n";
    for (const auto &d : listing.present) {
        if (json)
            out += "{\"present\":" + quote(d.path) +
                   (d.target.empty() ? "" : ",\"target\":" + quote(d.target)) + "}\n";
        else
            out += "  " + concert_json::oneLine(d.path) +
                   (d.target.empty() ? "" : " -> " + concert_json::oneLine(d.target)) + "\n";
    }
    return out;
}

} // namespace concert_cli
