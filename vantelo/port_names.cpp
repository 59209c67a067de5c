#include "port_names.h"

#include "port_url.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace vantelo {

namespace {

std::string environment(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

#if !defined(_WIN32)
// The whole file, or nothing (with a note, unless it simply does not exist).
// Non-blocking open and regular files only, so that a FIFO or a device named
// here cannot hang the caller; the size cap keeps memory bounded.
std::optional<std::string> readPortsFile(const std::string &path, std::vector<std::string> &notes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT && errno != ENOTDIR)
            notes.push_back(path + ": not read: " + std::strerror(errno));
        return std::nullopt;
    }
    struct stat st {};
    std::optional<std::string> content;
    if (fstat(fd, &st) != 0) {
        notes.push_back(path + ": not read: " + std::strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
        notes.push_back(path + ": not read: not a regular file");
    } else if (st.st_size > kMaxPortsFileSize) {
        notes.push_back(path + ": not read: larger than " + std::to_string(kMaxPortsFileSize) +
                        " bytes");
    } else {
        // Read one byte past the cap, in case the file grew since fstat.
        std::string text(static_cast<std::size_t>(kMaxPortsFileSize) + 1, '\0');
        std::size_t got = 0;
        int readError = 0;
        while (got < text.size()) {
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                readError = errno;
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        if (readError != 0)
            notes.push_back(path + ": not read: " + std::strerror(readError));
        else if (got > static_cast<std::size_t>(kMaxPortsFileSize))
            notes.push_back(path + ": not read: larger than " + std::to_string(kMaxPortsFileSize) +
                            " bytes");
        else
            content = text.substr(0, got);
    }
    ::close(fd);
    return content;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

bool hasControlCharacter(std::string_view s) {
    for (const char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return true;
    return false;
}

// "COM<n>" with n 1..99 written without leading zeros, else 0.
int portNumberOf(std::string_view key) {
    if (key.size() < 4 || key.size() > 5 || key.substr(0, 3) != "COM" || key[3] == '0')
        return 0;
    int n = 0;
    for (const char c : key.substr(3)) {
        if (c < '0' || c > '9')
            return 0;
        n = n * 10 + (c - '0');
    }
    return n;
}

struct FileEntry {
    int portNumber = 0;
    std::string device;
    int lineNumber = 0;
};

// The ports the file maps, in its order. Every line the file does not use
// gets a note, wherever the port is, so that a mistake shows in the trace.
std::vector<FileEntry> readEntries(const std::string &path, std::vector<std::string> &notes) {
    std::vector<FileEntry> entries;
    const auto content = readPortsFile(path, notes);
    if (!content)
        return entries;
    bool seen[100] = {};
    std::string_view rest = *content;
    // A byte-order mark that an editor put at the start belongs to no line.
    if (rest.starts_with("\xEF\xBB\xBF"))
        rest.remove_prefix(3);
    for (int lineNumber = 1; !rest.empty(); ++lineNumber) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos)
            line = line.substr(0, hash);
        line = trimmed(line);
        if (line.empty())
            continue;
        const auto note = [&](const char *why) {
            notes.push_back(path + ":" + std::to_string(lineNumber) + ": ignored: " + why);
        };
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            note("not COM<n>=<device path>");
            continue;
        }
        const int n = portNumberOf(trimmed(line.substr(0, equals)));
        const std::string_view device = trimmed(line.substr(equals + 1));
        if (n == 0) {
            note("not a port name COM1 to COM99");
        } else if (device.empty() || (device.front() != '/' && !isPortUrl(device))) {
            note("the device is neither an absolute path nor a socket:// or rfc2217:// URL");
        } else if (hasControlCharacter(device)) {
            note("the device path holds a control character");
        } else if (seen[n]) {
            note("this port is named on an earlier line");
        } else {
            seen[n] = true;
            entries.push_back({n, std::string(device), lineNumber});
        }
    }
    return entries;
}

std::optional<std::string> findInFile(const std::string &path, int portNumber,
                                      std::vector<std::string> &notes) {
    for (FileEntry &entry : readEntries(path, notes))
        if (entry.portNumber == portNumber)
            return std::move(entry.device);
    return std::nullopt;
}
#endif

} // namespace

PortsFiles defaultPortsFiles() {
    PortsFiles files;
#if !defined(_WIN32)
    files.system = "/etc/vantelo/ports.conf";
    const std::string config = environment("XDG_CONFIG_HOME");
    const std::string home = environment("HOME");
    if (!config.empty() && config.front() == '/')
        files.user = config + "/vantelo/ports.conf";
    else if (!home.empty() && home.front() == '/')
        files.user = home + "/.config/vantelo/ports.conf";
#endif
    return files;
}

DeviceLookup lookUpDevice(int portNumber, [[maybe_unused]] const PortsFiles &files) {
    DeviceLookup lookup;
    // A number outside 1..99 names no device: nothing is looked up for it.
    if (portNumber < 1 || portNumber > 99)
        return lookup;
    if (const std::string path = environment(("VANTELO_COM" + std::to_string(portNumber)).c_str());
        !path.empty()) {
        lookup.path = path;
#if defined(_WIN32)
        // A bare COM name (COM10, com3, COM10:), as Windows programs take it:
        // its device namespace name, without which COM10 and above are not found.
        std::string_view name(path);
        if (!name.empty() && name.back() == ':')
            name.remove_suffix(1);
        const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
        if (name.size() > 3 && name.size() <= 6 && upper(name[0]) == 'C' && upper(name[1]) == 'O' &&
            upper(name[2]) == 'M' &&
            std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            lookup.path = "\\\\.\\COM" + std::string(name.substr(3));
#endif
        return lookup;
    }
#if defined(_WIN32)
    // The device namespace name: COM10 and above are reachable only this way.
    lookup.path = "\\\\.\\COM" + std::to_string(portNumber);
#else
    for (const std::string *file : {&files.user, &files.system}) {
        if (file->empty())
            continue;
        if (auto device = findInFile(*file, portNumber, lookup.notes)) {
            lookup.path = std::move(*device);
            return lookup;
        }
    }
    lookup.path = "/dev/ttyS" + std::to_string(portNumber - 1);
#endif
    return lookup;
}

DeviceLookup lookUpDevice(int portNumber) {
    return lookUpDevice(portNumber, defaultPortsFiles());
}

std::vector<PortSetting> portSettings(const PortsFiles &files, std::vector<std::string> *notes) {
    std::vector<PortSetting> settings;
    for (int n = 1; n <= 99; ++n) {
        const std::string name = "VANTELO_COM" + std::to_string(n);
        if (std::string device = environment(name.c_str()); !device.empty())
            settings.push_back({n, std::move(device), "environment " + name, 0});
    }
#if !defined(_WIN32)
    std::vector<std::string> ignored;
    for (const std::string *file : {&files.user, &files.system}) {
        if (file->empty())
            continue;
        for (FileEntry &entry : readEntries(*file, notes ? *notes : ignored))
            settings.push_back(
                {entry.portNumber, std::move(entry.device), *file, entry.lineNumber});
    }
#else
    (void)files;
    (void)notes;
#endif
    // By port, each port's settings in the order that decides (stable sort).
    std::stable_sort(
        settings.begin(), settings.end(),
        [](const PortSetting &a, const PortSetting &b) { return a.portNumber < b.portNumber; });
    return settings;
}

std::string devicePath(int portNumber) {
    return lookUpDevice(portNumber).path;
}

} // namespace vantelo
