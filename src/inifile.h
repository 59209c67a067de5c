#pragma once
// A small INI file with the Windows profile-file rules the tool relies on: section and
// key names match without regard to ASCII letter case, other sections, keys and lines
// are kept as they are, lines end in CR LF, the text is 8-bit (bytes kept unchanged).
//
// Reading rules: a section starts at a line whose first non-blank character is '[' and
// that has a ']' (the name is what stands between, blanks trimmed); a key line is
// "name=value" with blanks (space, tab, CR) trimmed around name and value, and one pair
// of matching quotes around the value removed. Lines before the first section and lines
// of any other form are ignored when reading and kept when writing. When a section or a
// key appears more than once, the first one is read and the first one is written.
//
// A file larger than maxStoredFileSize (filestore.h) counts as unreadable: reading gives
// the defaults and saving fails, leaving it as it is. Saving replaces the file in one
// step (filestore.h), so it is either the old one or the new one, never a mixture.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace concert {

class IniWriteError : public std::runtime_error {
public:
    explicit IniWriteError(const QString &fullPath);
    // "Impossible d'écrire dans <full path>"; what() gives the same text in UTF-8.
    QString message() const;
    const QString &fullPath() const { return fullPath_; }

private:
    QString fullPath_;
};

// The key lines of one section, as read in one pass over the file.
class IniSection {
public:
    // The key's value read as a whole number; `fallback` when the key is missing or the
    // value is not a whole number.
    int32_t readInteger(const QString &key, int32_t fallback) const;

private:
    friend class IniFile;
    struct Entry {
        QByteArray name;
        QByteArray value;
    };
    std::vector<Entry> entries_;
};

class IniFile {
public:
    explicit IniFile(QString path); // does not touch the file
    const QString &path() const { return path_; }

    // The key's value read as a whole number; `fallback` when the file, the section or
    // the key is missing, the path is not a regular file, or the value is not a whole
    // number. Reads the whole file: use readSection() for several keys. Never throws.
    int32_t readInteger(const QString &section, const QString &key, int32_t fallback) const;
    // The first section of that name, read in one pass: empty when the file or the
    // section is missing or the file cannot be read. Never throws.
    IniSection readSection(const QString &section) const noexcept;

    // Stages the value (decimal, '-' when negative); nothing is written before commit().
    void writeInteger(const QString &section, const QString &key, int32_t value);

    // Writes the staged values in one step: creates the file, adds a missing section at
    // the end (after a blank line when the file has content), adds a missing key after
    // the last non-blank line of its section, replaces an existing key's line. With
    // nothing staged the file is not touched. Throws IniWriteError on any failure: the
    // file has no write permission bit (refused for root too) or is not writable by
    // this user, it cannot be read (its other lines could not be kept) or is too large,
    // the path is a folder or another non-regular file, the folder is missing or cannot be written,
    // a write or the flush fails. After a failure the file is unchanged and no temporary file is
    // left. Leftover temporary files of an earlier, interrupted save are removed. The staged values
    // are cleared after a success.
    void commit();

private:
    struct StagedValue {
        QByteArray section;
        QByteArray key;
        QByteArray value;
    };
    QString path_;
    std::vector<StagedValue> staged_;
};

} // namespace concert
