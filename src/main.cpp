// Dialogue DLL Protocole Concert: drives a card payment terminal by hand.
#include "messageboxes.h"
#include "uMainTest.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char *argv[]) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(concert::applicationTitle);

    MainForm = new TMainForm;
    QApplication::setWindowIcon(MainForm->windowIcon());
    MainForm->show();
    const int status = application.exec();
    // Nothing is called in the library at exit: an open link stays open.
    delete MainForm;
    return status;
}
