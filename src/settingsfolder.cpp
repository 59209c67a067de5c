#include "settingsfolder.h"

#include <QDir>
#include <QFile>

#include <cstdlib>

#include <unistd.h>

namespace concert {

bool canCreateFilesIn(const QString &folder) {
    QByteArray name =
        QFile::encodeName(QDir(folder).filePath(QStringLiteral(".write-test-XXXXXX")));
    const int fd = ::mkstemp(name.data());
    if (fd < 0)
        return false;
    ::close(fd);
    ::unlink(name.constData());
    return true;
}

QString userSettingsFolder() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    if (!base.endsWith(u'/'))
        base += u'/';
    return base + QStringLiteral("dialogue-concert/");
}

QString settingsFolderFor(const QString &programFolder) {
    return canCreateFilesIn(programFolder) ? programFolder : userSettingsFolder();
}

} // namespace concert
