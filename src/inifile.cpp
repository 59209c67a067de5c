/*
 * Reads and edits INI text held in memory as byte views, with whole-file access going through
 * readStoredFile, openStoredFileForUpdate and replaceStoredFile. Reading makes one pass over the
 * file and copies the key lines of the wanted section into an IniSection, whose lookups then need
 * no further file access. Writing is staged: writeInteger only records section, key and value, and
 * commit() later splits the current content into lines, applies every staged value in order,
 * rejoins the lines with CR LF and replaces the file in one step.
 */
#include "inifile.h"

#include "numbers.h"

#include "filestore.h"

#include <QDir>
#include <QFileInfo>

#include <optional>

namespace concert {

namespace {

// ---- parsing ---------------------------------------------------------------------

bool isBlank(char c) {
    // CR counts as a blank so that the CR of a CR LF line end, left on a line that was split only
    // at LF, is trimmed away.
    return c == ' ' || c == '\t' || c == '\r';
}

// Only the view is narrowed and no bytes are copied; an all-blank input gives an empty view.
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

// Only A to Z are folded, so bytes above 127 must match exactly, and names of different lengths
// never match.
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
        // Example: "a\r\nb" gives "a" and "b", "a\n" gives only "a", and a CR that is not followed
        // by LF stays part of its line.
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
    // The first ']' ends the name and anything after it is ignored: "[ Main ] x" names "Main", and
    // "[]" gives an empty name.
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
    // The first '=' splits the line, so a value may itself contain '='.
    const qsizetype eq = line.indexOf('=');
    if (eq < 0)
        return std::nullopt;
    const QByteArrayView name = trimmed(line.first(eq));
    if (name.isEmpty())
        return std::nullopt;
    QByteArrayView value = trimmed(line.sliced(eq + 1));
    // Quotes come off only as a matching pair at both ends: "\"5\"" reads as 5, while a lone quote
    // or a mixed pair is kept as it is.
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
        // The section runs up to the next header line or the end of the file, so blank and foreign
        // lines after its keys belong to it.
        size_t end = i + 1;
        while (end < lines.size() && !sectionName(lines[end]))
            ++end;
        return Range{i + 1, end};
    }
    return std::nullopt;
}

std::optional<size_t> findKey(const std::vector<QByteArray> &lines, Range range,
                              QByteArrayView key) {
    // The first matching key line is the one returned, so a duplicated key is rewritten at its
    // first occurrence only.
    for (size_t i = range.first; i < range.last; ++i) {
        const auto kl = keyLine(lines[i]);
        if (kl && sameName(kl->name, key))
            return i;
    }
    return std::nullopt;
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

IniSection IniFile::readSection(const QString &section) const noexcept {
    IniSection found;
    try {
        const std::optional<QByteArray> content = readStoredFile(path_);
        if (!content)
            return found;
        const QByteArray wanted = section.toLatin1();
        // One pass over the lines: the key lines of the first section of that name.
        bool inSection = false;
        bool seen = false;
        qsizetype start = 0;
        while (start < content->size()) {
            // Lines are cut at LF only; a CR before it is removed by the trimming inside
            // sectionName and keyLine.
            const qsizetype lf = content->indexOf('\n', start);
            const qsizetype end = lf < 0 ? content->size() : lf;
            const QByteArrayView line = QByteArrayView(*content).sliced(start, end - start);
            start = end + 1;
            if (const auto name = sectionName(line)) {
                // The next header after the wanted section ends the loop, so later sections of the
                // same name are never read.
                if (inSection)
                    break;
                inSection = !seen && sameName(*name, wanted);
                seen = seen || inSection;
                continue;
            }
            if (!inSection)
                continue;
            // Every key line is kept, duplicates included; IniSection::readInteger returns the
            // first match, so the first occurrence is the one read.
            if (const auto kl = keyLine(line))
                found.entries_.push_back({kl->name.toByteArray(), kl->value.toByteArray()});
        }
    } catch (...) {
        found.entries_.clear(); // out of memory: the file counts as unreadable
    }
    return found;
}

int32_t IniSection::readInteger(const QString &key, int32_t fallback) const {
    const QByteArray wanted = key.toLatin1();
    for (const Entry &entry : entries_)
        if (sameName(entry.name, wanted))
            return readWholeNumber(QString::fromLatin1(entry.value), fallback);
    return fallback;
}

int32_t IniFile::readInteger(const QString &section, const QString &key, int32_t fallback) const {
    return readSection(section).readInteger(key, fallback);
}

void IniFile::writeInteger(const QString &section, const QString &key, int32_t value) {
    // Values for the same key are staged and later applied in order, so the last one written wins.
    staged_.push_back({section.toLatin1(), key.toLatin1(), QByteArray::number(value)});
}

void IniFile::commit() {
    if (staged_.empty())
        return;

    // The absolute, native form of the path is used only for the error text.
    const QString fullPath = QDir::toNativeSeparators(QFileInfo(path_).absoluteFilePath());
    const auto fail = [&fullPath]() { throw IniWriteError(fullPath); };

    const StoredFile current = openStoredFileForUpdate(path_);
    // A file that exists but cannot be read is refused rather than overwritten, since its other
    // sections would be lost; a missing file gives empty content and is created.
    if (current.state == StoredFileState::Unusable)
        fail(); // its other sections could not be kept
    const QByteArray &content = current.content;

    std::vector<QByteArray> lines = splitLines(content);
    // Each staged value sees the lines as changed by the ones before it, so a section added by one
    // is found by the next.
    for (const StagedValue &staged : staged_) {
        const QByteArray newLine = staged.key + '=' + staged.value;
        auto range = findSection(lines, staged.section);
        if (!range) {
            // A blank line is added only when the file has content whose last line is not blank
            // already; a new file starts directly with the header.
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
        // Example: lines "[A]", "x=1", "", "[B]" give the range 1 to 3; the blank line at 2 is
        // stepped over, so "y=2" goes in after "x=1" and the blank line still separates the
        // sections.
        while (insertAt > range->first && isBlankLine(lines[insertAt - 1]))
            --insertAt;
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt), newLine);
    }
    QByteArray newContent;
    // Every line, the last one included, ends in CR LF, so LF-only line ends of the old file
    // become CR LF.
    for (const QByteArray &line : lines)
        newContent += line + "\r\n";

    if (!replaceStoredFile(path_, newContent))
        fail();
    // Cleared only after a successful replace, so after an IniWriteError the same values stay
    // staged for another commit().
    staged_.clear();
}

} // namespace concert
