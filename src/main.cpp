// Dialogue DLL Protocole Concert: drives a card payment terminal by hand.
#include "commandline.h"
#include "messageboxes.h"
#include "startupprobe.h"
#include "uMainTest.h"

#include <QApplication>
#include <QFont>
#include <QIcon>

int main(int argc, char *argv[]) {
    if (const auto status = concert::answerInformationOptions(argc, argv))
        return *status;
    QApplication application(argc, argv);
    if (const auto status = concert::refuseOtherArguments(QApplication::arguments()))
        return *status;
    QApplication::setApplicationName(concert::applicationTitle);
    QApplication::setApplicationVersion(QStringLiteral("2.0.1.5"));
    // The windows' font for the message boxes too.
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPixelSize(11);
    QApplication::setFont(font);

    MainForm = new TMainForm;
    QApplication::setWindowIcon(MainForm->windowIcon());
    concert::watchFirstPaint(MainForm);
    MainForm->show();
    const int status = application.exec();
    // Nothing is called in the library at exit: an open link stays open.
    delete MainForm;
    return status;
}
