// Saves the settings over and over in a child process and kills it with SIGKILL at
// random moments: the file must always hold either the old or the new values, whole,
// with the other section intact, and a temporary file left by a kill must neither
// disturb reading nor pile up.

#include "inifile.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <array>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace concert;
using Values = std::array<int32_t, 5>;

namespace {

const QString kSection = QStringLiteral("PortCOM");
const QString kKeys[5] = {QStringLiteral("NumPort"), QStringLiteral("Vitesse"),
                          QStringLiteral("Bits"), QStringLiteral("Parite"),
                          QStringLiteral("Arret")};
constexpr Values kOld{1, 6, 3, 0, 0};
constexpr Values kNew{42, 14, 0, 4, 2};

void save(const QString &path, const Values &values) {
    IniFile ini(path);
    for (int i = 0; i < 5; ++i)
        ini.writeInteger(kSection, kKeys[i], values[i]);
    ini.commit();
}

Values readFive(const QString &path) {
    IniFile ini(path);
    Values values{};
    for (int i = 0; i < 5; ++i)
        values[i] = ini.readInteger(kSection, kKeys[i], -999);
    return values;
}

// Kills and reaps the saving child if a check fails before the test has done so.
struct ChildGuard {
    pid_t pid = -1;
    ~ChildGuard() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

QByteArray contentOf(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(SettingsSaveKilled, FileIsAlwaysTheOldOrTheNewOne) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("ConfigCOM.ini"));

    // A large other section makes each save long enough to be cut in the middle.
    QByteArray other = "[Other]\r\n";
    for (int i = 0; i < 3000; ++i)
        other += "Key" + QByteArray::number(i) + "=some value kept as it is\r\n";
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(other);
    }
    save(path, kNew);
    const QByteArray newContent = contentOf(path);
    const auto start = std::chrono::steady_clock::now();
    constexpr int timedSaves = 5;
    for (int i = 0; i < timedSaves; ++i)
        save(path, kOld);
    const auto oneSave = (std::chrono::steady_clock::now() - start) / timedSaves;
    const QByteArray oldContent = contentOf(path);
    ASSERT_TRUE(oldContent.startsWith(other));
    ASSERT_NE(oldContent, newContent);

    // Kill moments spread over a few saves' time.
    const auto spread = std::chrono::duration_cast<std::chrono::microseconds>(oneSave * 4) +
                        std::chrono::microseconds(200);
    std::mt19937 generator(20261216);
    std::uniform_int_distribution<long long> delayMicros(0, spread.count());

    int endedOld = 0, endedNew = 0, leftTemporary = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    constexpr int kills = 200;
    for (int round = 0; round < kills && std::chrono::steady_clock::now() < deadline; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(ready[0]);
            const char byte = 'r';
            if (::write(ready[1], &byte, 1) != 1)
                ::_exit(3);
            try {
                for (bool useNew = true;; useNew = !useNew)
                    save(path, useNew ? kNew : kOld);
            } catch (...) {
                ::_exit(2);
            }
        }
        ChildGuard child{pid};
        ::close(ready[1]);
        // The random delay counts from the child's start, whatever the load.
        pollfd waitReady{ready[0], POLLIN, 0};
        ASSERT_EQ(::poll(&waitReady, 1, 10000), 1) << "the saving child did not start";
        ::close(ready[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(generator)));
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        child.pid = -1;
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child ended by itself, status " << status;

        const QByteArray content = contentOf(path);
        ASSERT_TRUE(content == oldContent || content == newContent)
            << "round " << round << ", " << content.size() << " bytes";
        const Values values = readFive(path);
        ASSERT_EQ(values, content == newContent ? kNew : kOld) << "round " << round;
        (content == newContent ? endedNew : endedOld)++;

        // At most the temporary file of the save just killed: each save removes earlier ones.
        const QStringList entries = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
        ASSERT_LE(entries.size(), 2) << entries.join(u' ').toStdString();
        for (const QString &entry : entries) {
            if (entry != QStringLiteral("ConfigCOM.ini")) {
                ASSERT_TRUE(entry.startsWith(QStringLiteral("ConfigCOM.ini.tmp")))
                    << entry.toStdString();
                ++leftTemporary;
            }
        }
    }
    std::printf(
        "kills ending with the old file: %d, with the new file: %d, leaving a temporary file: %d "
        "(one save takes about %lld us)\n",
        endedOld, endedNew, leftTemporary,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::microseconds>(oneSave).count()));
    // Kills came both before and after the rename, so the check saw both outcomes.
    EXPECT_GT(endedOld, 0);
    EXPECT_GT(endedNew, 0);

    // The next save cleans up whatever a kill left behind.
    save(path, kNew);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("ConfigCOM.ini")});
    EXPECT_EQ(contentOf(path), newContent);
}

} // namespace
