#include "inifile.h"

#include "numbers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <optional>
#include <random>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace concert {

namespace {

// ---- parsing ---------------------------------------------------------------------

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

QByteArrayView trimmed(QByteArrayView v) {
    while (!v.isEmpty() && isBlank(v.front()))
        v = v.sliced(1);
    while (!v.isEmpty() && isBlank(v.back()))
        v.chop(1);
    return v;
}

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameName(QByteArrayView a, QByteArrayView b) {
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    }
    return true;
}

// Splits on LF; a CR before the LF belongs to the line end. A last line without a line
// end (a file cut short) is still a line; nothing after a final line end is.
std::vector<QByteArray> splitLines(const QByteArray &content) {
    std::vector<QByteArray> lines;
    qsizetype start = 0;
    while (start < content.size()) {
        qsizetype lf = content.indexOf('\n', start);
        const qsizetype next = lf < 0 ? content.size() : lf + 1;
        qsizetype end = lf < 0 ? content.size() : lf;
        if (lf >= 0 && end > start && content[end - 1] == '\r')
            --end;
        lines.push_back(content.sliced(start, end - start));
        start = next;
    }
    return lines;
}

std::optional<QByteArrayView> sectionName(QByteArrayView line) {
    QByteArrayView v = trimmed(line);
    if (v.isEmpty() || v.front() != '[')
        return std::nullopt;
    const qsizetype close = v.indexOf(']');
    if (close < 0)
        return std::nullopt;
    return trimmed(v.sliced(1, close - 1));
}

struct KeyLine {
    QByteArrayView name;
    QByteArrayView value;
};

std::optional<KeyLine> keyLine(QByteArrayView line) {
    const qsizetype eq = line.indexOf('=');
    if (eq < 0)
        return std::nullopt;
    const QByteArrayView name = trimmed(line.first(eq));
    if (name.isEmpty())
        return std::nullopt;
    QByteArrayView value = trimmed(line.sliced(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        value = value.sliced(1, value.size() - 2);
    return KeyLine{name, value};
}

bool isBlankLine(QByteArrayView line) {
    return trimmed(line).isEmpty();
}

// Lines [first, last) of the first section of that name, first being the line after
// its header; nullopt when there is none.
struct Range {
    size_t first;
    size_t last;
};

std::optional<Range> findSection(const std::vector<QByteArray> &lines, QByteArrayView section) {
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto name = sectionName(lines[i]);
        if (!name || !sameName(*name, section))
            continue;
        size_t end = i + 1;
        while (end < lines.size() && !sectionName(lines[end]))
            ++end;
        return Range{i + 1, end};
    }
    return std::nullopt;
}

std::optional<size_t> findKey(const std::vector<QByteArray> &lines, Range range,
                              QByteArrayView key) {
    for (size_t i = range.first; i < range.last; ++i) {
        const auto kl = keyLine(lines[i]);
        if (kl && sameName(kl->name, key))
            return i;
    }
    return std::nullopt;
}

// ---- file access -----------------------------------------------------------------

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    ~FileDescriptor() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Reads a regular file whole; nullopt when it cannot be opened or read or is not a
// regular file (never blocks on a FIFO or a device).
std::optional<QByteArray> readRegularFile(const QByteArray &path) {
    FileDescriptor fd(::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid())
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    QByteArray content;
    content.reserve(static_cast<qsizetype>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return content;
        content.append(buffer, n);
    }
}

bool writeAll(int fd, const QByteArray &data) {
    const char *p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

// Temporary files are named "<file name>.tmp" followed by six letters or digits.
constexpr qsizetype temporarySuffixLength = 6;

QByteArray temporaryPrefix(const QByteArray &fileName) {
    return fileName + ".tmp";
}

bool isTemporaryName(const QByteArray &name, const QByteArray &prefix) {
    if (name.size() != prefix.size() + temporarySuffixLength || !name.startsWith(prefix))
        return false;
    for (qsizetype i = prefix.size(); i < name.size(); ++i) {
        const char c = name[i];
        const bool alnum =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum)
            return false;
    }
    return true;
}

// Holds an exclusive lock on the folder while a save runs, so that temporary files found
// then belong to a save that was interrupted (the lock goes with its process).
bool lockFolder(int dirFd) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + seconds(2);
    for (;;) {
        if (::flock(dirFd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
}

void removeStaleTemporaries(int dirFd, const QByteArray &prefix) {
    const int listFd = ::dup(dirFd);
    if (listFd < 0)
        return;
    DIR *dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return;
    }
    ::rewinddir(dir);
    std::vector<QByteArray> stale;
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        struct stat st {};
        if (isTemporaryName(name, prefix) &&
            ::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            stale.push_back(name);
    }
    ::closedir(dir);
    for (const QByteArray &name : stale)
        ::unlinkat(dirFd, name.constData(), 0);
}

QByteArray randomSuffix() {
    static constexpr char alphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Seeded at each save: a forked process must not repeat its parent's names.
    std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof alphabet) - 2);
    QByteArray suffix;
    for (qsizetype i = 0; i < temporarySuffixLength; ++i)
        suffix += alphabet[pick(generator)];
    return suffix;
}

} // namespace

// ---- IniWriteError ---------------------------------------------------------------

static QString writeErrorText(const QString &fullPath) {
    return QStringLiteral(u"Impossible d'écrire dans ") + fullPath;
}

IniWriteError::IniWriteError(const QString &fullPath)
    : std::runtime_error(writeErrorText(fullPath).toStdString()), fullPath_(fullPath) {}

QString IniWriteError::message() const {
    return writeErrorText(fullPath_);
}

// ---- IniFile ---------------------------------------------------------------------

IniFile::IniFile(QString path) : path_(std::move(path)) {}

int32_t IniFile::readInteger(const QString &section, const QString &key, int32_t fallback) const {
    const std::optional<QByteArray> content = readRegularFile(QFile::encodeName(path_));
    if (!content)
        return fallback;
    const std::vector<QByteArray> lines = splitLines(*content);
    const auto range = findSection(lines, section.toLatin1());
    if (!range)
        return fallback;
    const auto index = findKey(lines, *range, key.toLatin1());
    if (!index)
        return fallback;
    return readWholeNumber(QString::fromLatin1(keyLine(lines[*index])->value), fallback);
}

void IniFile::writeInteger(const QString &section, const QString &key, int32_t value) {
    staged_.push_back({section.toLatin1(), key.toLatin1(), QByteArray::number(value)});
}

void IniFile::commit() {
    if (staged_.empty())
        return;

    const QString fullPath = QDir::toNativeSeparators(QFileInfo(path_).absoluteFilePath());
    const auto fail = [&fullPath]() { throw IniWriteError(fullPath); };

    // Write through a symbolic link to the file it names.
    QString targetPath = QFileInfo(path_).absoluteFilePath();
    const QString canonical = QFileInfo(targetPath).canonicalFilePath();
    if (!canonical.isEmpty())
        targetPath = canonical;
    const QByteArray target = QFile::encodeName(targetPath);
    const QByteArray folder = QFile::encodeName(QFileInfo(targetPath).absolutePath());
    const QByteArray fileName = QFile::encodeName(QFileInfo(targetPath).fileName());

    struct stat old {};
    const bool exists = ::stat(target.constData(), &old) == 0;
    if (!exists && errno != ENOENT)
        fail();
    QByteArray content;
    if (exists) {
        // A file without any write bit is read-only, whoever runs the tool.
        if (!S_ISREG(old.st_mode) || (old.st_mode & 0222) == 0 ||
            ::access(target.constData(), W_OK) != 0)
            fail();
        const auto current = readRegularFile(target);
        if (!current)
            fail(); // its other sections could not be kept
        content = *current;
    }

    std::vector<QByteArray> lines = splitLines(content);
    for (const StagedValue &staged : staged_) {
        const QByteArray newLine = staged.key + '=' + staged.value;
        auto range = findSection(lines, staged.section);
        if (!range) {
            if (!lines.empty() && !isBlankLine(lines.back()))
                lines.emplace_back();
            lines.push_back('[' + staged.section + ']');
            lines.push_back(newLine);
            continue;
        }
        if (const auto index = findKey(lines, *range, staged.key)) {
            lines[*index] = newLine;
            continue;
        }
        size_t insertAt = range->last;
        while (insertAt > range->first && isBlankLine(lines[insertAt - 1]))
            --insertAt;
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt), newLine);
    }
    QByteArray newContent;
    for (const QByteArray &line : lines)
        newContent += line + "\r\n";

    FileDescriptor dirFd(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd.valid())
        fail();
    const QByteArray prefix = temporaryPrefix(fileName);
    if (lockFolder(dirFd.get()))
        removeStaleTemporaries(dirFd.get(), prefix);

    QByteArray temporaryName;
    FileDescriptor fd;
    for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
        temporaryName = prefix + randomSuffix();
        fd.reset(::openat(dirFd.get(), temporaryName.constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          exists ? 0600 : 0666));
        if (!fd.valid() && errno != EEXIST)
            break;
    }
    if (!fd.valid())
        fail();

    bool written = writeAll(fd.get(), newContent);
    if (written && exists) {
        // Keep the owner when root saves another user's file; a refusal here is harmless.
        if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
        }
        written = ::fchmod(fd.get(), old.st_mode & 07777) == 0;
    }
    written = written && ::fsync(fd.get()) == 0;
    written = ::close(fd.release()) == 0 && written;
    written = written && ::renameat(dirFd.get(), temporaryName.constData(), dirFd.get(),
                                    fileName.constData()) == 0;
    if (!written) {
        ::unlinkat(dirFd.get(), temporaryName.constData(), 0);
        fail();
    }
    // Make the rename itself durable; the file is already in place, so a failure here
    // is not reported.
    ::fsync(dirFd.get());
    staged_.clear();
}

} // namespace concert
