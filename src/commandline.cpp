/*
 * Reads the command line before the QApplication exists. answerInformationOptions looks only for
 * -h/-v and prints the help text or the version line. refuseOtherArguments then lets through Qt's
 * own options and stops at anything else. Both work on argumentList's text and write through
 * print.
 */
#include "commandline.h"
#include "version.h"

#include <QCommandLineParser>

#include <cstdio>

namespace concert {

namespace {

// Written in UTF-8 and read with fromUtf8, then printed in the local encoding.
const char kHelp[] =
    "Utilisation : dialogue-concert [options]\n"
    "\n"
    "Pilote à la main un terminal de paiement par carte sur une ligne série.\n"
    "\n"
    "Options :\n"
    "  -h, --help     affiche cette aide et quitte\n"
    "  -v, --version  affiche la version et quitte\n"
    "\n"
    "Le port COM n est le périphérique que nomme la variable d'environnement\n"
    "VANTELO_COM<n>, sinon le fichier ~/.config/vantelo/ports.conf, puis\n"
    "/etc/vantelo/ports.conf (une ligne COM<n>=<périphérique>), sinon /dev/ttyS<n-1>.\n"
    "Les réglages sont dans ConfigCOM.ini. Voir man dialogue-concert.\n";

void print(std::FILE *stream, const QString &text) {
    std::fputs(text.toLocal8Bit().constData(), stream);
    // Flushed so the text is out before the caller returns its exit status.
    std::fflush(stream);
}

} // namespace

QString versionLine() {
    return QStringLiteral("Dialogue DLL Protocole Concert ") + QString::fromLatin1(version);
}

std::optional<int> answerInformationOptions(int argc, char **argv) {
    const QStringList arguments = argumentList(argc, argv);
    QCommandLineParser parser;
    // "-reverse" and the like are Qt's, not a run of one-letter options.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // The descriptions are empty because the help text is written by hand in kHelp.
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QString());
    const QCommandLineOption versionOption({QStringLiteral("v"), QStringLiteral("version")}, QString());
    parser.addOption(help);
    parser.addOption(versionOption);
    // parse, unlike process, neither prints nor exits on unknown options, which
    // refuseOtherArguments judges afterwards.
    parser.parse(arguments); // unknown options are Qt's or refused later
    // Help is checked first, so when both options are given only the help is printed.
    if (parser.isSet(help)) {
        print(stdout, QString::fromUtf8(kHelp));
        return 0;
    }
    if (parser.isSet(versionOption)) {
        print(stdout, versionLine() + QLatin1Char('\n'));
        return 0;
    }
    // No value means the caller goes on with the normal start.
    return std::nullopt;
}

QStringList argumentList(int argc, char **argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

std::optional<int> refuseOtherArguments(const QStringList &arguments) {
    // Qt's own options (QGuiApplication, QApplication and the xcb platform),
    // which Qt takes with one dash or two.
    static const QStringList withValue =
        QStringLiteral("platform platformpluginpath platformtheme plugin qwindowgeometry geometry "
                       "qwindowicon icon qwindowtitle title session display name visual style "
                       "stylesheet")
            .split(u' ');
    static const QStringList flags =
        QStringLiteral("reverse widgetcount testability nograb dograb sync").split(u' ');
    // Those that also take their value after "=".
    static const QStringList withInlineValue =
        QStringLiteral("style stylesheet qmljsdebugger").split(u' ');

    // Starts at 1 to skip the program name.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        QString name = argument;
        // One or two dashes are stripped; an argument with no dash gets an empty name and is
        // refused at once.
        if (name.startsWith(QLatin1String("--")))
            name.remove(0, 2);
        else if (name.startsWith(u'-'))
            name.remove(0, 1);
        else
            name.clear();
        if (!name.isEmpty()) {
            if (flags.contains(name))
                continue;
            // "-style fusion" skips its value as well; a value-taking option that is the last
            // argument has nothing to take and is refused.
            if (withValue.contains(name) && i + 1 < arguments.size()) {
                ++i;
                continue;
            }
            const auto equals = name.indexOf(u'=');
            // "--style=fusion" passes because the part before "=" is listed; equals > 0 refuses a
            // name that starts with "=".
            if (equals > 0 && withInlineValue.contains(name.left(equals)))
                continue;
        }
        // The message quotes the argument as typed, dashes included.
        print(stderr, QStringLiteral("dialogue-concert : argument inconnu « %1 » (voir --help)\n")
                          .arg(argument));
        // Stops at the first unknown argument with status 2.
        return 2;
    }
    return std::nullopt;
}

} // namespace concert
