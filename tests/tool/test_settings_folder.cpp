// Where the settings file goes: the user's configuration folder for an installed
// copy (as the environment or the account names it), beside any other copy; and
// what a save does there, as root and as another user.

#include "inifile.h"
#include "portsettings.h"
#include "settingsfolder.h"

#include "test_user.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <optional>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace concert;

namespace {

// Sets (or, with nullopt, clears) a variable for the scope.
class EnvValue {
public:
    EnvValue(const char *name, std::optional<QByteArray> value)
        : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    ~EnvValue() {
        if (had_)
            qputenv(name_, old_);
        else
            qunsetenv(name_);
    }

private:
    const char *name_;
    bool had_;
    QByteArray old_;
};

QString accountHome() {
    const passwd *entry = ::getpwuid(::geteuid());
    return entry ? QFile::decodeName(entry->pw_dir) : QString();
}

TEST(SettingsFolder, UserFolderFollowsXdgConfigHomeThenHomeThenTheAccount) {
    const QString account = accountHome() + QStringLiteral("/.config/dialogue-concert/");
    const struct {
        std::optional<QByteArray> home, configHome;
        QString folder;
    } cases[] = {
        {QByteArray("/home/operator"), QByteArray("/srv/conf"), "/srv/conf/dialogue-concert/"},
        {QByteArray("/home/operator"), QByteArray("/srv/conf/"), "/srv/conf/dialogue-concert/"},
        {QByteArray("/home/operator"), std::nullopt, "/home/operator/.config/dialogue-concert/"},
        {QByteArray("/home/operator"), QByteArray(""), "/home/operator/.config/dialogue-concert/"},
        {QByteArray("/home/operator"), QByteArray("relative/conf"),
         "/home/operator/.config/dialogue-concert/"},
        {std::nullopt, QByteArray("/srv/conf"), "/srv/conf/dialogue-concert/"},
        // Never "/.config": without a usable HOME the account entry names the home.
        {std::nullopt, std::nullopt, account},
        {QByteArray(""), std::nullopt, account},
        {QByteArray("relative"), std::nullopt, account},
    };
    for (const auto &c : cases) {
        const EnvValue home("HOME", c.home);
        const EnvValue configHome("XDG_CONFIG_HOME", c.configHome);
        EXPECT_EQ(userSettingsFolder(), c.folder)
            << (c.home ? c.home->toStdString() : "(unset)") << " "
            << (c.configHome ? c.configHome->toStdString() : "(unset)");
    }
}

QStringList entriesOf(const QString &folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

// What the window does at start-up and on "Initialisation": picks the folder,
// reads, makes the user's folder, saves. Run in a child process as `user`
// (nullopt: as the test's own user) with XDG_CONFIG_HOME set to `configHome`,
// or, without one, HOME and XDG_CONFIG_HOME unset, so that the account entry
// names the home. The exit status: 0 saved, 1 the save
// failed with its message, 2 the folder was not `expectedFolder`, 3 the
// settings read were not `expectedPort`, 4 something else.
int startAndSave(const QString &program, const QString &installed, const QString &expectedFolder,
                 int expectedPort, std::optional<std::pair<uid_t, gid_t>> user,
                 const QString &configHome = {}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (user && (::setgid(user->second) != 0 || ::setuid(user->first) != 0))
            ::_exit(4);
        qunsetenv("HOME");
        qunsetenv("XDG_CONFIG_HOME");
        if (!configHome.isEmpty())
            qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome));
        const QString folder = settingsFolderFor(program, installed);
        if (folder != expectedFolder)
            ::_exit(2);
        const QString path = folder + QStringLiteral("ConfigCOM.ini");
        PortSettings settings = readPortSettings(path);
        if (settings.portNumber != expectedPort)
            ::_exit(3);
        if (folder != program)
            QDir().mkpath(folder);
        settings.portNumber = 9;
        try {
            writePortSettings(path, settings);
        } catch (const IniWriteError &e) {
            ::_exit(e.message() == QStringLiteral("Impossible d'écrire dans ") + path ? 1 : 4);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// The installed copy, run as root and as another user, writes nothing beside
// itself; a copy anywhere else keeps its settings there: it reads a file an
// administrator put in a folder the user cannot write, and the save there fails
// with the window's message, leaving the file as it was.
TEST(SettingsFolder, AnInstalledCopyWritesNothingBesideItself) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: run as root and as a user made for the test";
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(work.path()).constData(), 0755), 0);
    const QString home = work.filePath(QStringLiteral("home"));
    ASSERT_TRUE(QDir().mkpath(home));
    concert_test::TestUser user(home.toStdString());
    ASSERT_TRUE(user.made()) << "useradd failed";
    ASSERT_EQ(::chown(QFile::encodeName(home).constData(), user.uid(), user.gid()), 0);

    // The installed folder, root's and open to everyone, as /usr/bin is.
    const QString installed = work.filePath(QStringLiteral("prefix/bin")) + u'/';
    ASSERT_TRUE(QDir().mkpath(installed));
    // Another name of it: a link to the folder, as /bin is to /usr/bin.
    const QString otherName = work.filePath(QStringLiteral("bin-link"));
    ASSERT_TRUE(QFile::link(installed, otherName));
    // A copy elsewhere, in a folder only root can write, with the administrator's file.
    const QString shared = work.filePath(QStringLiteral("shared")) + u'/';
    ASSERT_TRUE(QDir().mkpath(shared));
    const QByteArray adminFile = "[PortCOM]\r\nNumPort=5\r\n";
    {
        QFile file(shared + QStringLiteral("ConfigCOM.ini"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(adminFile);
    }
    const QString userConfig = home + QStringLiteral("/.config/dialogue-concert/");
    const QString rootConfigHome = work.filePath(QStringLiteral("root-config"));
    const QString rootConfig = rootConfigHome + QStringLiteral("/dialogue-concert/");
    const QString sharedIni = shared + QStringLiteral("ConfigCOM.ini");
    const auto sharedContent = [&sharedIni] {
        QFile file(sharedIni);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };

    const std::pair<uid_t, gid_t> asUser{user.uid(), user.gid()};
    {
        SCOPED_TRACE("as a user");
        EXPECT_EQ(startAndSave(installed, installed, userConfig, 1, asUser), 0);
        EXPECT_EQ(startAndSave(otherName, installed, userConfig, 9, asUser), 0);
        EXPECT_TRUE(QFile::exists(userConfig + QStringLiteral("ConfigCOM.ini")));
        EXPECT_EQ(startAndSave(shared, installed, shared, 5, asUser), 1);
        EXPECT_EQ(sharedContent(), adminFile);
    }
    {
        SCOPED_TRACE("as root");
        EXPECT_EQ(startAndSave(installed, installed, rootConfig, 1, std::nullopt, rootConfigHome),
                  0);
        EXPECT_EQ(startAndSave(installed, installed, rootConfig, 9, std::nullopt, rootConfigHome),
                  0);
        // Root can write the shared folder: the copy there keeps its file there.
        EXPECT_EQ(startAndSave(shared, installed, shared, 5, std::nullopt, rootConfigHome), 0);
        EXPECT_TRUE(sharedContent().contains("NumPort=9\r\n"));
    }
    EXPECT_EQ(entriesOf(installed), QStringList());
    EXPECT_EQ(entriesOf(shared), QStringList{QStringLiteral("ConfigCOM.ini")});
}

} // namespace
