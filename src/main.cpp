// Dialogue DLL Protocole Concert: drives a card payment terminal by hand.
#include "appsetup.h"
#include "commandline.h"
#include "messageboxes.h"
#include "startupprobe.h"
#include "uMainTest.h"
#include "version.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char *argv[]) {
    if (const auto status = concert::answerInformationOptions(argc, argv))
        return *status;
    if (const auto status = concert::refuseOtherArguments(concert::argumentList(argc, argv)))
        return *status;
    QApplication application(argc, argv);
    QApplication::setApplicationName(concert::applicationTitle);
    QApplication::setApplicationVersion(QString::fromLatin1(concert::version));
    concert::setUpApplicationFont();
    concert::loadQtTranslations();

    MainForm = new TMainForm;
    QApplication::setWindowIcon(MainForm->windowIcon());
    concert::watchFirstPaint(MainForm);
    MainForm->show();
    const int status = application.exec();
    // Nothing is called in the library at exit: an open link stays open.
    delete MainForm;
    return status;
}
