// Where the settings file goes: the user's configuration folder as the
// environment names it, and the check that a file can be created in a folder.

#include "settingsfolder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <optional>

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

TEST(SettingsFolder, UserFolderFollowsXdgConfigHome) {
    const EnvValue home("HOME", QByteArray("/home/operator"));
    const struct {
        std::optional<QByteArray> configHome;
        const char *folder;
    } cases[] = {
        {QByteArray("/srv/conf"), "/srv/conf/dialogue-concert/"},
        {QByteArray("/srv/conf/"), "/srv/conf/dialogue-concert/"},
        {std::nullopt, "/home/operator/.config/dialogue-concert/"},
        {QByteArray(""), "/home/operator/.config/dialogue-concert/"},
        {QByteArray("relative/conf"), "/home/operator/.config/dialogue-concert/"},
    };
    for (const auto &c : cases) {
        const EnvValue configHome("XDG_CONFIG_HOME", c.configHome);
        EXPECT_EQ(userSettingsFolder().toStdString(), c.folder)
            << (c.configHome ? c.configHome->toStdString() : "(unset)");
    }
}

TEST(SettingsFolder, CreatingAFileIsTriedAndLeavesNothing) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    EXPECT_TRUE(canCreateFilesIn(folder.path()));
    EXPECT_TRUE(QDir(folder.path())
                    .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                    .isEmpty());
    EXPECT_EQ(settingsFolderFor(folder.path() + u'/'), folder.path() + u'/');

    // No file can be created there, whoever asks, root included.
    EXPECT_FALSE(canCreateFilesIn(folder.filePath(QStringLiteral("missing"))));
    EXPECT_FALSE(canCreateFilesIn(QStringLiteral("/proc")));
    const EnvValue configHome("XDG_CONFIG_HOME", QByteArray("/srv/conf"));
    EXPECT_EQ(settingsFolderFor(QStringLiteral("/proc/")),
              QStringLiteral("/srv/conf/dialogue-concert/"));
}

} // namespace
