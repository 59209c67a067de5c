#include "filestore.h"

#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace concert {

namespace {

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

// The file that `path` names: the path itself when it is no symbolic link (or is
// missing), else the end of its chain of links when every link and the file at its
// end belong to the user running the tool; nullopt otherwise. Each link is opened as
// itself (O_PATH) and read from that descriptor, so that a link swapped meanwhile is
// not the one judged. `linked` tells whether a link was followed.
std::optional<QByteArray> ownTarget(const QByteArray &path, bool *linked) {
    *linked = false;
    QByteArray current = path;
    for (int hop = 0; hop < 16; ++hop) {
        FileDescriptor fd(::open(current.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid())
            return !*linked && errno == ENOENT ? std::optional(current) : std::nullopt;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0)
            return std::nullopt;
        // A file named directly may be anyone's (the rules for writing it follow);
        // one reached through a link must be this user's, as must every link.
        if (!S_ISLNK(st.st_mode))
            return *linked && st.st_uid != ::geteuid() ? std::nullopt : std::optional(current);
        if (st.st_uid != ::geteuid())
            return std::nullopt;
        char buffer[4096];
        const ssize_t n = ::readlinkat(fd.get(), "", buffer, sizeof buffer);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer)
            return std::nullopt;
        QByteArray next(buffer, n);
        if (!next.startsWith('/')) {
            const qsizetype slash = current.lastIndexOf('/');
            next.prepend(slash < 0 ? QByteArray() : current.left(slash + 1));
        }
        current = next;
        *linked = true;
    }
    return std::nullopt;
}

// `ownerOnly`: the file reached through a link, which must be this user's.
std::optional<QByteArray> readRegularFile(const QByteArray &path, bool ownerOnly) {
    FileDescriptor fd(::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid())
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > maxStoredFileSize ||
        (ownerOnly && st.st_uid != ::geteuid()))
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
        // A file that grows while it is read is held to the same limit.
        if (content.size() + n > maxStoredFileSize)
            return std::nullopt;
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

// The file that a save replaces, as an absolute path: see ownTarget.
std::optional<QString> targetPath(const QString &path, bool *linked) {
    const auto target = ownTarget(QFile::encodeName(QFileInfo(path).absoluteFilePath()), linked);
    if (!target)
        return std::nullopt;
    return QFileInfo(QFile::decodeName(*target)).absoluteFilePath();
}

} // namespace

std::optional<QByteArray> readStoredFile(const QString &path) noexcept {
    try {
        bool linked = false;
        const auto target = ownTarget(QFile::encodeName(path), &linked);
        if (!target)
            return std::nullopt;
        return readRegularFile(*target, linked);
    } catch (...) {
        return std::nullopt; // out of memory: the file counts as unreadable
    }
}

StoredFile openStoredFileForUpdate(const QString &path) {
    bool linked = false;
    const std::optional<QString> targetName = targetPath(path, &linked);
    if (!targetName)
        return {};
    const QByteArray target = QFile::encodeName(*targetName);
    struct stat st {};
    if (::lstat(target.constData(), &st) != 0)
        return {errno == ENOENT ? StoredFileState::Missing : StoredFileState::Unusable, {}};
    // A file without any write bit is read-only, whoever runs the tool.
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0222) == 0 || ::access(target.constData(), W_OK) != 0)
        return {};
    std::optional<QByteArray> content = readRegularFile(target, linked);
    if (!content)
        return {};
    return {StoredFileState::Readable, std::move(*content)};
}

bool replaceStoredFile(const QString &path, const QByteArray &content) {
    bool linked = false;
    const std::optional<QString> target_ = targetPath(path, &linked);
    if (!target_)
        return false;
    const QString &targetName = *target_;
    const QByteArray target = QFile::encodeName(targetName);
    const QByteArray folder = QFile::encodeName(QFileInfo(targetName).absolutePath());
    const QByteArray fileName = QFile::encodeName(QFileInfo(targetName).fileName());

    struct stat old {};
    const bool exists = ::lstat(target.constData(), &old) == 0;
    if (!exists && errno != ENOENT)
        return false;

    FileDescriptor dirFd(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd.valid())
        return false;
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
        return false;

    bool written = writeAll(fd.get(), content);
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
        return false;
    }
    // Make the rename itself durable; the file is already in place, so a failure here
    // is not reported.
    ::fsync(dirFd.get());
    return true;
}

} // namespace concert
