// Any bytes as ConfigCOM.ini: reading the five keys never fails, a save of five values
// reads back to them, keeps every other line and is stable when repeated.

#include "inifile.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

const QString kSection = QStringLiteral("PortCOM");
const QString kKeys[5] = {QStringLiteral("NumPort"), QStringLiteral("Vitesse"),
                          QStringLiteral("Bits"), QStringLiteral("Parite"),
                          QStringLiteral("Arret")};

// One folder per process, on a memory file system when there is one (saves flush to disk).
std::string folder;

void removeFolder() {
    if (!folder.empty())
        QDir(QString::fromStdString(folder)).removeRecursively();
}

const QString &iniPath() {
    static const QString path = [] {
        const char *base = ::access("/dev/shm", W_OK) == 0
                               ? "/dev/shm"
                               : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
        std::string pattern = std::string(base) + "/concert-fuzz-ini-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            std::abort();
        folder = pattern;
        std::atexit(removeFolder);
        return QString::fromStdString(folder) + QStringLiteral("/ConfigCOM.ini");
    }();
    return path;
}

void check(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

QByteArray contentOf(const QString &path) {
    QFile f(path);
    check(f.open(QIODevice::ReadOnly), "file readable");
    return f.readAll();
}

qsizetype lineCount(const QByteArray &content) {
    qsizetype lines = content.count('\n');
    if (!content.isEmpty() && !content.endsWith('\n'))
        ++lines;
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QString &path = iniPath();
    const QByteArray input(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    {
        QFile f(path);
        check(f.open(QIODevice::WriteOnly | QIODevice::Truncate), "input written");
        check(f.write(input) == input.size(), "input written whole");
    }

    concert::IniFile ini(path);
    std::array<int32_t, 5> values{};
    for (int i = 0; i < 5; ++i)
        values[i] = ini.readInteger(kSection, kKeys[i], -1000 - i);

    // New values that differ from what was read, with the full range of int32 in play.
    for (int i = 0; i < 5; ++i) {
        const uint32_t mixed =
            static_cast<uint32_t>(values[i]) ^ (0x9E3779B9u * static_cast<uint32_t>(i + 1));
        values[i] = static_cast<int32_t>(mixed);
        ini.writeInteger(kSection, kKeys[i], values[i]);
    }
    ini.commit();

    concert::IniFile reread(path);
    for (int i = 0; i < 5; ++i)
        check(reread.readInteger(kSection, kKeys[i], 0) == values[i] &&
                  reread.readInteger(kSection, kKeys[i], 1) == values[i],
              "saved value reads back");

    const QByteArray saved = contentOf(path);
    check(saved.endsWith("\r\n"), "ends with CR LF");
    for (qsizetype at = saved.indexOf('\n'); at >= 0; at = saved.indexOf('\n', at + 1))
        check(at > 0 && saved[at - 1] == '\r', "every line ends with CR LF");
    // Five keys replaced or added, plus at most a blank line and a section header.
    check(lineCount(saved) >= lineCount(input) && lineCount(saved) <= lineCount(input) + 7,
          "other lines kept");

    for (int i = 0; i < 5; ++i)
        reread.writeInteger(kSection, kKeys[i], values[i]);
    reread.commit();
    check(contentOf(path) == saved, "saving the same values again changes nothing");
    return 0;
}
