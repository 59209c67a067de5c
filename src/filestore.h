#pragma once
// All-or-nothing access to a small file: it is read whole or not at all, and it is
// replaced whole or left as it was.
//
// Replacing writes a new file beside the old one ("<name>.tmp" and six letters or
// digits), flushes it to disk, gives it the old file's owner and permission bits and
// renames it over the old one, then flushes the folder; so the file is either the old
// one or the new one, never a mixture, even when the power fails. A folder lock held
// during the save tells temporaries of a save that was interrupted (removed) from those
// of a save running now in another process (kept).

#include <QByteArray>
#include <QString>

#include <optional>

namespace concert {

// The largest file that is read at all. A settings file is a few dozen bytes; the
// Windows profile functions that the file format comes from never read more than
// 64 KB of a file on the systems where they had a limit, and a file of more than
// 1 MiB is no settings file but damage (a sparse or runaway file) whose reading
// would cost time and memory for nothing.
inline constexpr qint64 maxStoredFileSize = 1024 * 1024;

// A symbolic link at `path` is followed only when the link (each link of a chain) and
// the file it leads to belong to the user running the tool: another user's link, in a
// folder that others can write, could otherwise lead to this user's own files. A link
// that is not followed counts as a file that cannot be read or written.

// The content of a regular file of at most maxStoredFileSize bytes; nullopt when it
// is missing, cannot be opened or read, is larger, or is not a regular file (never
// blocks on a FIFO or a device), or is a link that is not followed. Never throws.
std::optional<QByteArray> readStoredFile(const QString &path) noexcept;

enum class StoredFileState { Missing, Readable, Unusable };
// Whether `path` (a symbolic link followed as above) is missing, a regular file that can be
// written and read, or something that cannot be replaced while keeping its content:
// no write bit (refused for root too), not writable by this user, unreadable, too
// large, not a regular file, a link that is not followed, or a folder on the way that
// cannot be searched.
struct StoredFile {
    StoredFileState state = StoredFileState::Unusable;
    QByteArray content; // when Readable
};
StoredFile openStoredFileForUpdate(const QString &path);

// Replaces the file at `path` (a symbolic link followed as above) with `content`.
// False on any failure, with the file unchanged and no temporary left behind.
bool replaceStoredFile(const QString &path, const QByteArray &content);

} // namespace concert
