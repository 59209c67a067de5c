/*
 * Chooses the folder that holds the settings file. settingsFolderFor compares the program's folder
 * with the install folder by file identity. userSettingsFolder builds the per-user path from
 * XDG_CONFIG_HOME, then HOME, then the account entry. Every non-empty result ends in '/'.
 */
#include "settingsfolder.h"

#include <QDir>
#include <QFile>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace concert {

namespace {

// Adds '/' only when it is missing: "/opt/x" becomes "/opt/x/", and "/opt/x/" stays as it is.
QString withSlash(QString folder) {
    if (!folder.endsWith(u'/'))
        folder += u'/';
    return folder;
}

// The same folder under both names (a link such as /bin -> /usr/bin included).
bool sameFolder(const QString &a, const QString &b) {
    // Device and inode numbers identify a folder however its path is spelled. If either stat
    // fails, or the first path is not a directory, the result is false.
    struct stat first {
    }, second{};
    return ::stat(QFile::encodeName(a).constData(), &first) == 0 &&
           ::stat(QFile::encodeName(b).constData(), &second) == 0 && S_ISDIR(first.st_mode) &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

QString homeFolder() {
    const QString home = qEnvironmentVariable("HOME");
    if (!home.isEmpty() && QDir::isAbsolutePath(home))
        return home;
    // Without HOME, the account says; never "/" (Qt's answer), which would put the
    // settings in /.config.
    if (const passwd *entry = ::getpwuid(::geteuid()); entry && entry->pw_dir) {
        const QString accountHome = QFile::decodeName(entry->pw_dir);
        if (QDir::isAbsolutePath(accountHome))
            return accountHome;
    }
    return {};
}

} // namespace

QString installedProgramFolder() {
    return withSlash(QStringLiteral(CONCERT_INSTALLED_BINDIR));
}

QString userSettingsFolder() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) {
        const QString home = homeFolder();
        if (home.isEmpty())
            return {};
        // For example, HOME=/home/u with no usable XDG_CONFIG_HOME gives
        // /home/u/.config/dialogue-concert/.
        base = withSlash(home) + QStringLiteral(".config");
    }
    return withSlash(base) + QStringLiteral("dialogue-concert/");
}

QString settingsFolderFor(const QString &programFolder, const QString &installedFolder) {
    return sameFolder(programFolder, installedFolder) ? userSettingsFolder()
                                                      : withSlash(programFolder);
}

} // namespace concert
