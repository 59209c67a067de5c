#pragma once
// Where the tool keeps "ConfigCOM.ini": in the program's folder wherever files can
// be created there (a build folder, a copy on a USB stick); for an installed copy
// whose folder the user cannot write, in the user's configuration folder.

#include <QString>

namespace concert {

// Whether a file can be created in `folder`: tried with a new file that is removed
// at once, so that a read-only mount counts as unwritable for root too, and
// permission bits that root ignores do not.
bool canCreateFilesIn(const QString &folder);

// $XDG_CONFIG_HOME/dialogue-concert/, or $HOME/.config/dialogue-concert/ when
// XDG_CONFIG_HOME is unset, empty or not an absolute path. Ends in '/'; not created
// here.
QString userSettingsFolder();

// `programFolder` (ending in '/') when files can be created there, else
// userSettingsFolder().
QString settingsFolderFor(const QString &programFolder);

} // namespace concert
