#pragma once
// Where the tool keeps "ConfigCOM.ini": an installed copy (the program in the folder
// the build installs it to) in the user's configuration folder, so that nothing is
// ever written beside the system's programs, whoever runs it; any other copy (a build
// folder, a copy on a USB stick or on a share) beside itself, even where it cannot
// write: it reads the file there, and a save there that fails says so.

#include <QString>

namespace concert {

// The folder the build installs the program to (CMAKE_INSTALL_FULL_BINDIR), ending
// in '/'.
QString installedProgramFolder();

// $XDG_CONFIG_HOME/dialogue-concert/ when XDG_CONFIG_HOME is an absolute path, else
// <home>/.config/dialogue-concert/, where <home> is $HOME when it is an absolute path,
// else the home folder of the user's account entry. Ends in '/'; empty when no home
// folder is known. Not created here.
QString userSettingsFolder();

// userSettingsFolder() when `programFolder` is `installedFolder` (the same folder,
// however it is named), else `programFolder` (ending in '/').
QString settingsFolderFor(const QString &programFolder,
                          const QString &installedFolder = installedProgramFolder());

} // namespace concert
