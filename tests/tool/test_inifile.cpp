/*
 * Tests IniFile and the port-settings functions against files in a temporary folder. They check
 * how values are read from varied, broken or hostile contents. They also check that a save
 * rewrites only the touched lines with CRLF ends, keeps permissions and leaves no temporary file.
 * A failed save must throw IniWriteError with the French message and leave everything as it was.
 * Saves that must fail under a resource limit or another identity run in a forked child through
 * saveInChild, so the limit and the dropped privileges never reach the test process.
 */
#include "filestore.h"
#include "inifile.h"
#include "portsettings.h"

#include "test_user.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <functional>
#include <random>

#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace concert;

namespace {

const QString kSection = QStringLiteral("PortCOM");
const QString kKeys[5] = {QStringLiteral("NumPort"), QStringLiteral("Vitesse"),
                          QStringLiteral("Bits"), QStringLiteral("Parite"),
                          QStringLiteral("Arret")};
// Fallbacks passed to readInteger for the five keys, in the order of kKeys; a missing file reads
// as exactly these.
const int32_t kDefaults[5] = {1, 6, 3, 0, 0};

class IniFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    QString path() const { return dir_.filePath(QStringLiteral("ConfigCOM.ini")); }

    // The ASSERTs end only this helper on failure, not the calling test.
    static void put(const QString &file, const QByteArray &bytes) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }
    void put(const QByteArray &bytes) const { put(path(), bytes); }

    QByteArray get() const {
        QFile f(path());
        // A missing file reads as the marker <missing>, so a comparison with the expected content
        // fails visibly.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    // Hidden entries are listed too, so a leftover temporary file would show up.
    QStringList folderEntries() const {
        return QDir(dir_.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    static std::array<int32_t, 5> readFive(const IniFile &ini) {
        std::array<int32_t, 5> values{};
        for (int i = 0; i < 5; ++i)
            values[i] = ini.readInteger(kSection, kKeys[i], kDefaults[i]);
        return values;
    }

    static void saveFive(IniFile &ini, const std::array<int32_t, 5> &values) {
        for (int i = 0; i < 5; ++i)
            ini.writeInteger(kSection, kKeys[i], values[i]);
        ini.commit();
    }

    QTemporaryDir dir_;
};

constexpr char kFirstFile[] =
    "[PortCOM]\r\nNumPort=1\r\nVitesse=6\r\nBits=3\r\nParite=0\r\nArret=0\r\n";

// The first save of a missing file writes the five keys in order under one header, with CRLF line
// ends, and leaves nothing else in the folder.
TEST_F(IniFileTest, FirstSaveCreatesExactlyTheSixLinesAndReadsBack) {
    IniFile ini(path());
    EXPECT_EQ(readFive(ini), (std::array<int32_t, 5>{1, 6, 3, 0, 0}));
    EXPECT_FALSE(QFile::exists(path())) << "reading must not create the file";

    saveFive(ini, {1, 6, 3, 0, 0});
    EXPECT_EQ(get(), QByteArray(kFirstFile));
    EXPECT_EQ(folderEntries(), QStringList{QStringLiteral("ConfigCOM.ini")});

    // A new file gets the usual permissions (umask applied), not a temporary file's 0600.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &st), 0);
    // With a umask of 022, say, 0666 & ~mask gives 0644.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

    // Negative and large values are stored as given; IniFile does not limit their range.
    IniFile other(path());
    saveFive(other, {99, -1, 15, 4, 2});
    EXPECT_EQ(readFive(IniFile(path())), (std::array<int32_t, 5>{99, -1, 15, 4, 2}));
    EXPECT_EQ(
        get(),
        QByteArray("[PortCOM]\r\nNumPort=99\r\nVitesse=-1\r\nBits=15\r\nParite=4\r\nArret=2\r\n"));
}

TEST_F(IniFileTest, NothingStagedTouchesNothing) {
    // A commit with nothing written before it does not create the file.
    IniFile ini(path());
    ini.commit();
    EXPECT_FALSE(QFile::exists(path()));
}

// A literal with NUL bytes, whole.
template <size_t N> QByteArray withNul(const char (&text)[N]) {
    // N counts the terminating NUL, so N - 1 keeps every byte of the literal, embedded NULs
    // included, where a plain const char* constructor would stop at the first NUL.
    return QByteArray(text, N - 1);
}

struct ReadCase {
    const char *name;
    QByteArray content;
    int32_t expected; // NumPort, default 1
};

TEST_F(IniFileTest, ReadsNumPortFromVariousContents) {
    // Each content replaces the file and is read by a fresh IniFile. Section and key names match
    // without regard to case. Values may be 0x or $ hexadecimal: 0x0A gives 10 and $1F gives 31.
    // Anything that is not a whole 32-bit number falls back to 1, such as 2147483648, one above
    // the largest.
    const ReadCase cases[] = {
        {"plain", "[PortCOM]\r\nNumPort=7\r\n", 7},
        {"lower-case names", "[portcom]\r\nnumport=8\r\n", 8},
        {"upper-case names", "[PORTCOM]\nNUMPORT=9\n", 9},
        {"LF only", "[PortCOM]\nVitesse=2\nNumPort=10\n", 10},
        {"mixed line ends", "[PortCOM]\r\nVitesse=2\nNumPort=11\r\n", 11},
        {"blanks around", "  [ PortCOM ]  \r\n  NumPort \t=  12  \r\n", 12},
        {"quoted value", "[PortCOM]\r\nNumPort=\"13\"\r\n", 13},
        {"hexadecimal", "[PortCOM]\r\nNumPort=0x0A\r\n", 10},
        {"dollar hexadecimal", "[PortCOM]\r\nNumPort=$1F\r\n", 31},
        {"cut mid-line", "[PortCOM]\r\nNumPort=14", 14},
        {"after other sections",
         "[A]\r\nNumPort=2\r\n[PortCOM]\r\nNumPort=15\r\n[B]\r\nNumPort=3\r\n", 15},
        {"first of two sections wins", "[PortCOM]\r\nNumPort=16\r\n[portcom]\r\nNumPort=17\r\n",
         16},
        {"first of two keys wins", "[PortCOM]\r\nNumPort=18\r\nnumport=19\r\n", 18},
        {"section header with text after", "[PortCOM] ; settings\r\nNumPort=20\r\n", 20},
        {"NUL byte on another line", withNul("[PortCOM]\r\nX=\0\r\nNumPort=21\r\n"), 21},
        {"Latin-1 bytes elsewhere", "[Caf\xe9]\r\nN\xe9=1\r\n[PortCOM]\r\nNumPort=22\r\n", 22},
        // Fallbacks.
        {"letters", "[PortCOM]\r\nNumPort=abc\r\n", 1},
        {"empty value", "[PortCOM]\r\nNumPort=\r\n", 1},
        {"decimal number", "[PortCOM]\r\nNumPort=1.5\r\n", 1},
        {"out of range", "[PortCOM]\r\nNumPort=2147483648\r\n", 1},
        {"text after digits", "[PortCOM]\r\nNumPort=5 x\r\n", 1},
        {"key missing", "[PortCOM]\r\nVitesse=3\r\n", 1},
        {"section missing", "[Other]\r\nNumPort=5\r\n", 1},
        {"longer section name", "[PortCOM2]\r\nNumPort=5\r\n", 1},
        {"longer key name", "[PortCOM]\r\nNumPorts=5\r\n", 1},
        {"key before any section", "NumPort=5\r\n[PortCOM]\r\n", 1},
        {"key in a later section only", "[PortCOM]\r\n[Next]\r\nNumPort=5\r\n", 1},
        {"unclosed header", "[PortCOM\r\nNumPort=5\r\n", 1},
        {"NUL inside the value", withNul("[PortCOM]\r\nNumPort=2\0\r\n"), 1},
        {"NUL inside the key", withNul("[PortCOM]\r\nNum\0Port=2\r\n"), 1},
        {"empty file", "", 1},
    };
    for (const auto &c : cases) {
        put(c.content);
        EXPECT_EQ(IniFile(path()).readInteger(kSection, QStringLiteral("NumPort"), 1), c.expected)
            << c.name;
    }
}

TEST_F(IniFileTest, MissingFileOrFolderOfThatNameGivesFallbacks) {
    // A path that is a folder, or lies in a missing folder, reads like a missing file.
    EXPECT_EQ(IniFile(path()).readInteger(kSection, kKeys[0], 42), 42);
    ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("ConfigCOM.ini")));
    EXPECT_EQ(IniFile(path()).readInteger(kSection, kKeys[0], 42), 42);
    EXPECT_EQ(IniFile(dir_.filePath(QStringLiteral("missing/ConfigCOM.ini")))
                  .readInteger(kSection, kKeys[0], 43),
              43);
}

TEST_F(IniFileTest, SaveKeepsOtherLinesInPlaceAndWritesCrLf) {
    // LF-only file with comments, other sections before and after, Latin-1 bytes, keys in
    // other letter cases, two keys missing, a blank line before the next section.
    put("; r\xe9glages\n"
        "[Avant]\n"
        "Cl\xe9=valeur \"quot\xe9\"e\"\n"
        "\n"
        "[portcom]\n"
        "NUMPORT=5\n"
        "Extra=keep me\n"
        "vitesse=12\n"
        "\n"
        "[Apres]\n"
        "NumPort=77\n"
        "garbage line without equals\n");
    IniFile ini(path());
    // As expected below: the section header keeps its case, and present keys take their written
    // spelling in place. Missing keys follow the section's last key, before its blank line. Every
    // line ends in CRLF, the later section's NumPort=77 included.
    saveFive(ini, {3, 8, 2, 1, 0});
    EXPECT_EQ(get(), QByteArray("; r\xe9glages\r\n"
                                "[Avant]\r\n"
                                "Cl\xe9=valeur \"quot\xe9\"e\"\r\n"
                                "\r\n"
                                "[portcom]\r\n"
                                "NumPort=3\r\n"
                                "Extra=keep me\r\n"
                                "Vitesse=8\r\n"
                                "Bits=2\r\n"
                                "Parite=1\r\n"
                                "Arret=0\r\n"
                                "\r\n"
                                "[Apres]\r\n"
                                "NumPort=77\r\n"
                                "garbage line without equals\r\n"));
    EXPECT_EQ(readFive(IniFile(path())), (std::array<int32_t, 5>{3, 8, 2, 1, 0}));
    EXPECT_EQ(IniFile(path()).readInteger(QStringLiteral("APRES"), QStringLiteral("numport"), 0),
              77);
}

TEST_F(IniFileTest, MissingSectionIsAppendedAfterABlankLine) {
    // The unterminated last line gets its CRLF, then a blank line separates the appended section.
    put("[Other]\r\nKey=1"); // cut short: no final line end
    IniFile ini(path());
    saveFive(ini, {2, 6, 3, 0, 0});
    EXPECT_EQ(get(), QByteArray("[Other]\r\nKey=1\r\n\r\n") +
                         QByteArray(kFirstFile).replace("NumPort=1", "NumPort=2"));
}

TEST_F(IniFileTest, DuplicateSectionsWriteTheFirstOneLikeReading) {
    put("[PortCOM]\r\nNumPort=4\r\n[PORTCOM]\r\nNumPort=5\r\nBits=0\r\n");
    IniFile ini(path());
    // Bits exists only in the second section, so reading falls back to 3: only the first section
    // counts.
    EXPECT_EQ(ini.readInteger(kSection, QStringLiteral("Bits"), 3), 3);
    saveFive(ini, {9, 1, 2, 3, 2});
    EXPECT_EQ(readFive(IniFile(path())), (std::array<int32_t, 5>{9, 1, 2, 3, 2}));
    // The second section is left as it was, at the end of the file.
    EXPECT_TRUE(get().endsWith("[PORTCOM]\r\nNumPort=5\r\nBits=0\r\n"));
}

TEST_F(IniFileTest, BinaryAndLargeContentReadsAndSavesWithoutHarm) {
    // A fixed seed makes the noise the same on every run.
    std::mt19937 generator(12345);
    std::uniform_int_distribution<int> byte(0, 255);
    // Large, but within the size that is read at all.
    QByteArray noise(maxStoredFileSize / 2, '\0');
    for (char &c : noise)
        c = static_cast<char>(byte(generator));
    // Strip brackets so that the noise holds no section by chance.
    noise.replace('[', 'x');
    put(noise);
    IniFile ini(path());
    // With no bracket left, the noise holds no section, so all five keys read their defaults.
    EXPECT_EQ(readFive(ini), (std::array<int32_t, 5>{1, 6, 3, 0, 0}));

    saveFive(ini, {5, 4, 3, 2, 1});
    EXPECT_EQ(readFive(IniFile(path())), (std::array<int32_t, 5>{5, 4, 3, 2, 1}));
    // Every byte of the noise is kept; only LF line ends gain their CR.
    QByteArray expected = noise;
    // Normalises every line end to CRLF. The part after the last LF is a line with no end, so only
    // the text up to it is compared.
    expected.replace("\r\n", "\n").replace("\n", "\r\n");
    EXPECT_TRUE(get().startsWith(expected.left(expected.lastIndexOf('\n') + 1)));

    // The section at the end of a large file is found.
    put(noise + "\n[PortCOM]\nNumPort=66\n");
    // After the noise, the section lies far into the file and must still be found.
    EXPECT_EQ(IniFile(path()).readInteger(kSection, kKeys[0], 1), 66);
}

TEST_F(IniFileTest, SaveKeepsPermissionsAndWritesThroughASymlink) {
    put("[PortCOM]\r\nNumPort=4\r\n");
    ASSERT_EQ(::chmod(QFile::encodeName(path()).constData(), 0640), 0);
    const QString link = dir_.filePath(QStringLiteral("link.ini"));
    // The save goes through a link owned by this user to this user's file.
    ASSERT_TRUE(QFile::link(path(), link));

    IniFile ini(link);
    saveFive(ini, {7, 6, 3, 0, 0});
    EXPECT_EQ(IniFile(path()).readInteger(kSection, kKeys[0], 1), 7);
    // The link is still a link after the save, and the target keeps its 0640 mode.
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Links that another user planted in a folder that everyone can write (no
// sticky bit, so the kernel's own link protection does not apply), met by
// root: nothing is read through them, a save fails with its message and
// writes nothing, and the files they lead to stay as they were. A link of
// this user's to this user's file is followed (above).
TEST_F(IniFileTest, PlantedLinksAreNeitherReadNorWritten) {
    concert_test::TestUser other;
    if (!other.made())
        GTEST_SKIP() << "needs root and useradd: another user plants the links";
    const QByteArray folder = QFile::encodeName(dir_.path());
    ASSERT_EQ(::chmod(folder.constData(), 0777), 0);
    const QString victim = dir_.filePath(QStringLiteral("bashrc"));
    const QByteArray victimContent = "[PortCOM]\r\nNumPort=4\r\nalias ls='ls -F'\r\n";
    put(victim, victimContent);
    const QString theirs = dir_.filePath(QStringLiteral("theirs.ini"));
    put(theirs, "[PortCOM]\r\nNumPort=6\r\n");
    ASSERT_EQ(::chown(QFile::encodeName(theirs).constData(), other.uid(), other.gid()), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(theirs).constData(), 0666), 0);
    const QString relay = dir_.filePath(QStringLiteral("relay"));
    const QString missing = dir_.filePath(QStringLiteral("missing"));
    // Replaces whatever is at the given place with a link to `to`; when theirLink is set, lchown
    // gives the link itself, not its target, to the other user.
    const auto link = [&](const QString &to, const QString &at, bool theirLink) {
        QFile::remove(at);
        ASSERT_TRUE(QFile::link(to, at));
        if (theirLink) {
            ASSERT_EQ(::lchown(QFile::encodeName(at).constData(), other.uid(), other.gid()), 0);
        }
    };
    // The four ways a link can lead out of the file; each one is planted at path() in turn,
    // replacing the previous one.
    const struct {
        const char *name;
        std::function<void()> plant;
    } cases[] = {
        {"their link to the victim's file", [&] { link(victim, path(), true); }},
        {"the victim's link to their file", [&] { link(theirs, path(), false); }},
        {"the victim's link through their link",
         [&] {
             link(victim, relay, true);
             link(relay, path(), false);
         }},
        {"their link to a file that does not exist yet", [&] { link(missing, path(), true); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        // The -1 fallback shows nothing was read through the link; readPortSettings likewise gives
        // the default port 1.
        EXPECT_EQ(IniFile(path()).readInteger(kSection, kKeys[0], -1), -1);
        EXPECT_EQ(readPortSettings(path()).portNumber, 1);
        try {
            writePortSettings(path(), PortSettings{});
            ADD_FAILURE() << "saved through the link";
        } catch (const IniWriteError &e) {
            EXPECT_EQ(e.message(), QStringLiteral("Impossible d'écrire dans ") + path());
        }
        // The save must not replace the link with a file either.
        EXPECT_TRUE(QFileInfo(path()).isSymLink());
        // A link to a missing file must not lead the save to create that file.
        EXPECT_FALSE(QFileInfo::exists(missing));
    }
    // After all four cases, both link targets still hold what was put there.
    QFile file(victim);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), victimContent);
    QFile their(theirs);
    ASSERT_TRUE(their.open(QIODevice::ReadOnly));
    EXPECT_EQ(their.readAll(), QByteArray("[PortCOM]\r\nNumPort=6\r\n"));
    // No temporary left, nothing made at the end of a link (a dangling link is
    // listed as a system entry).
    QStringList entries =
        QDir(dir_.path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    entries.sort();
    EXPECT_EQ(entries, (QStringList{QStringLiteral("ConfigCOM.ini"), QStringLiteral("bashrc"),
                                    QStringLiteral("relay"), QStringLiteral("theirs.ini")}));
    // Closes the folder to other users again.
    ASSERT_EQ(::chmod(folder.constData(), 0700), 0);
}

TEST_F(IniFileTest, StaleTemporaryFilesOfAnInterruptedSaveAreRemoved) {
    put("[PortCOM]\r\nNumPort=4\r\n");
    // As this test expects: the file's name plus .tmp and six letters or digits is removed by a
    // save, while seven characters, a dash or another base name are kept.
    const QStringList stale = {QStringLiteral("ConfigCOM.ini.tmpAb12Cd"),
                               QStringLiteral("ConfigCOM.ini.tmp000000")};
    const QStringList kept = {
        QStringLiteral("ConfigCOM.ini.backup"), QStringLiteral("ConfigCOM.ini.tmpAb12Cd7"),
        QStringLiteral("ConfigCOM.ini.tmpAb-2Cd"), QStringLiteral("Other.ini.tmpAb12Cd")};
    // Every name gets a file of its own with NumPort=9, so a read from any of them would show up
    // as 9.
    for (const QString &name : stale + kept)
        put(dir_.filePath(name), "[PortCOM]\r\nNumPort=9\r\n");
    // A stale temporary file does not disturb reading.
    EXPECT_EQ(IniFile(path()).readInteger(kSection, kKeys[0], 1), 4);

    IniFile ini(path());
    saveFive(ini, {5, 6, 3, 0, 0});
    QStringList expected = kept;
    expected << QStringLiteral("ConfigCOM.ini");
    expected.sort();
    QStringList actual = folderEntries();
    actual.sort();
    EXPECT_EQ(actual, expected);
}

// Runs `save` in a child process (as the user `uid` when given) and reports how it ended:
// 0 when it threw IniWriteError with the expected message, 1 when it did not throw, 2 on
// any other exception, 3 when the privileges could not be dropped.
int saveInChild(const std::function<void()> &prepare, const std::function<void()> &save,
                const QString &expectedMessage, std::optional<uid_t> uid = std::nullopt) {
    // prepare runs in the child before privileges are dropped, so it can still set limits that
    // only the child's save meets.
    const pid_t pid = ::fork();
    if (pid == 0) {
        prepare();
        if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0))
            ::_exit(3);
        try {
            save();
        } catch (const IniWriteError &e) {
            // Both message() and what() must carry the expected text, what() being read back as
            // UTF-8.
            const bool same =
                e.message() == expectedMessage && QString::fromUtf8(e.what()) == expectedMessage;
            ::_exit(same ? 0 : 2);
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gives 100 plus its number, clear of the codes 0 to 3.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_F(IniFileTest, FailedSavesThrowTheMessageAndChangeNothing) {
    const QByteArray original = "[Other]\r\nKeep=1\r\n[PortCOM]\r\nNumPort=4\r\n";
    const QString message = QString::fromUtf16(u"Impossible d'écrire dans ") + path();
    const QByteArray file = QFile::encodeName(path());
    const QByteArray folder = QFile::encodeName(dir_.path());
    // A fresh IniFile each time, built inside the child.
    const auto save = [this] {
        IniFile ini(path());
        saveFive(ini, {2, 6, 3, 0, 0});
    };
    const auto nothing = [] {};

    {
        SCOPED_TRACE("read-only file, refused for root too");
        put(original);
        // Root could open a 0444 file for writing anyway; the test expects the save to refuse even
        // then.
        ASSERT_EQ(::chmod(file.constData(), 0444), 0);
        EXPECT_EQ(saveInChild(nothing, save, message), 0);
        EXPECT_EQ(get(), original);
        // Reading a read-only file works as usual.
        EXPECT_EQ(IniFile(path()).readInteger(kSection, kKeys[0], 1), 4);
        ASSERT_EQ(::chmod(file.constData(), 0644), 0);
        EXPECT_EQ(folderEntries(), QStringList{QStringLiteral("ConfigCOM.ini")});
    }
    {
        SCOPED_TRACE("failing write (file size limit, as on a full disk)");
        // The 4096 extra bytes put the file well past the 1024-byte limit set in the child.
        put(original + QByteArray(4096, ';'));
        const auto limitFileSize = [] {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{1024, 1024};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        };
        EXPECT_EQ(saveInChild(limitFileSize, save, message), 0);
        EXPECT_EQ(get(), original + QByteArray(4096, ';'));
        EXPECT_EQ(folderEntries(), QStringList{QStringLiteral("ConfigCOM.ini")});
    }
    {
        SCOPED_TRACE("unwritable folder");
        put(original);
        ASSERT_EQ(::chmod(folder.constData(), 0555), 0);
        // Root may write anywhere: check as an ordinary user then.
        std::optional<uid_t> user;
        // As root, the child drops to the nobody account for this save.
        if (::geteuid() == 0) {
            const passwd *nobody = ::getpwnam("nobody");
            ASSERT_NE(nobody, nullptr);
            user = nobody->pw_uid;
            // The file is made writable for nobody, so only the read-only folder stands in the
            // way.
            ASSERT_EQ(::chmod(file.constData(), 0666), 0); // the file itself is writable
        }
        EXPECT_EQ(saveInChild(nothing, save, message, user), 0);
        ASSERT_EQ(::chmod(folder.constData(), 0755), 0);
        EXPECT_EQ(get(), original);
        EXPECT_EQ(folderEntries(), QStringList{QStringLiteral("ConfigCOM.ini")});
    }
    {
        SCOPED_TRACE("a folder named ConfigCOM.ini");
        ASSERT_TRUE(QFile::remove(path()));
        ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("ConfigCOM.ini")));
        EXPECT_EQ(saveInChild(nothing, save, message), 0);
        // The folder of that name stays a folder after the failed save.
        EXPECT_TRUE(QFileInfo(path()).isDir());
    }
    {
        SCOPED_TRACE("missing folder");
        const QString missing = dir_.filePath(QStringLiteral("missing/ConfigCOM.ini"));
        const auto saveMissing = [&missing] {
            IniFile ini(missing);
            saveFive(ini, {2, 6, 3, 0, 0});
        };
        EXPECT_EQ(saveInChild(nothing, saveMissing,
                              QString::fromUtf16(u"Impossible d'écrire dans ") + missing),
                  0);
        // The save must not create the missing folder.
        EXPECT_FALSE(QFileInfo::exists(dir_.filePath(QStringLiteral("missing"))));
    }
}

} // namespace

// Files no settings file would be: too large (written or sparse) or not regular. Each
// reads as the defaults, and a save fails with the usual message and leaves it as it was.
TEST_F(IniFileTest, HostileFilesReadAsDefaultsAndAreNotSaved) {
    const QByteArray settings = "[PortCOM]\r\nNumPort=7\r\nVitesse=2\r\n";
    struct Case {
        const char *name;
        qint64 size; // the file's size, the settings at its start
        bool sparse; // grown with ftruncate, no data written
        bool readable;
    };
    // Only the first case is readable, at exactly maxStoredFileSize bytes; one byte more, or a
    // sparse 200 MB or 1 TiB file, reads as the defaults.
    const Case cases[] = {
        {"just within the limit", maxStoredFileSize, false, true},
        {"one byte over", maxStoredFileSize + 1, false, false},
        {"200 MB", 200'000'000, true, false},
        {"sparse 1 TiB", qint64(1) << 40, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(path());
        QByteArray content = settings;
        // Pads the file with line ends up to the case's size.
        if (!c.sparse)
            content += QByteArray(c.size - settings.size(), '\n');
        put(content);
        if (c.sparse) {
            // truncate grows the file to the size without writing any data, so even 1 TiB costs no
            // disk space.
            ASSERT_EQ(::truncate(QFile::encodeName(path()).constData(), c.size), 0);
        }

        const PortSettings read = readPortSettings(path());
        if (c.readable) {
            EXPECT_EQ(read.portNumber, 7);
            EXPECT_EQ(read.speedIndex, 2);
            // A file within the limit is saved normally.
            EXPECT_NO_THROW(writePortSettings(path(), PortSettings{}));
            continue;
        }
        EXPECT_EQ(read, PortSettings{});
        try {
            writePortSettings(path(), PortSettings{});
            ADD_FAILURE() << "the save went through";
        } catch (const IniWriteError &error) {
            EXPECT_EQ(error.message(), QStringLiteral("Impossible d'écrire dans ") + path());
        }
        // The size is unchanged, so the failed save neither truncated nor rewrote the file.
        EXPECT_EQ(QFileInfo(path()).size(), c.size);
        EXPECT_EQ(folderEntries(), QStringList{QStringLiteral("ConfigCOM.ini")});
    }
    QFile::remove(path());
}

TEST_F(IniFileTest, PortSettingsReadBackAsSaved) {
    EXPECT_EQ(readPortSettings(path()), PortSettings{}); // no file
    // Bits of -1 is stored and read back as given.
    const PortSettings stored{42, 14, -1, 4, 2};
    writePortSettings(path(), stored);
    EXPECT_EQ(get(), QByteArray("[PortCOM]\r\nNumPort=42\r\nVitesse=14\r\nBits=-1\r\n"
                                "Parite=4\r\nArret=2\r\n"));
    EXPECT_EQ(readPortSettings(path()), stored);
    // A port number outside 1..99 reads as 1, the rest as stored.
    writePortSettings(path(), {100, 1, 1, 1, 1});
    EXPECT_EQ(readPortSettings(path()), (PortSettings{1, 1, 1, 1, 1}));
}
