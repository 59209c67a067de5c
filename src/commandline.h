// The tool's command line: --help and --version, in French like the windows.
#pragma once

#include <QStringList>

#include <optional>

namespace concert {

// "Dialogue DLL Protocole Concert " followed by the project's version
QString versionLine();

// -h/--help or -v/--version among the arguments: prints the help or the
// version line on standard output and gives the exit status (0). Called
// before the QApplication exists, so that both work without a display;
// arguments it does not know are left for Qt (-platform, -style ...).
std::optional<int> answerInformationOptions(int argc, char **argv);

// The program's arguments as text (the first is the program).
QStringList argumentList(int argc, char **argv);

// Any argument that is not one of Qt's own options (-platform X, -style X,
// -reverse ...) is refused with a message on standard error and status 2;
// none gives nothing. Called before the QApplication exists, so that a bad
// argument is refused even without a display.
std::optional<int> refuseOtherArguments(const QStringList &arguments);

} // namespace concert
