// The main window against the stand-in library: start-up, the enable rule, the
// self-test, opening and closing the link, the settings file, the key filters
// and Enter navigation.
#include "gui_support.h"
#include "stub_vantelo.h"

#include "appsetup.h"
#include "handlerguard.h"
#include "messageboxes.h"
#include "numbers.h"
#include "settingsfolder.h"
#include "test_user.h"
#include "uMainTest.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QInputMethodEvent>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtTest>

#include <memory>
#include <optional>
#include <stdexcept>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using concert::Separators;

namespace {

// Default separators for every test, set in init before the window is built: the first member is
// the decimal separator, so the preset amount reads "1.00" and a typed comma becomes a dot.
const Separators dotDecimal{u'.', u','};
// Comma-decimal separators, switched on in the middle of refusedKeyKeepsTheSelection so that a
// typed '.' is mapped to ','.
const Separators commaDecimal{u',', u' '};

// Gives an empty array when the file cannot be opened, so a missing file and an empty file compare
// alike; tests that care about absence check QFile::exists separately.
QByteArray readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Truncate drops any longer earlier content, so the file holds exactly these bytes. A failed
// QVERIFY or QCOMPARE here records the failure and returns from this helper only; the calling test
// goes on.
void writeFile(const QString &path, const QByteArray &content) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), content.size());
}

// Makes a folder where no file can be created, for root too: a read-only bind
// mount in a mount namespace of the test's own (root ignores permission bits),
// or no write bit for any other user. Undone on destruction.
struct ReadOnlyFolder {
    // Kept encoded because mount and umount2 take C strings, which the QByteArray gives through
    // its implicit const char * conversion.
    QByteArray path;
    // True only when the folder really refuses new files; the test that uses it skips when this is
    // false.
    bool made = false;
    // Tells the destructor whether to undo a bind mount or to give the write permission back.
    bool mounted = false;

    // For an ordinary user, removing the write bits is enough. Root ignores those bits, so for
    // root the folder is bind-mounted onto itself and remounted read-only inside the process's own
    // mount namespace.
    explicit ReadOnlyFolder(const QString &folder) : path(QFile::encodeName(folder)) {
        // Any user other than root is held back by the permission bits alone.
        if (geteuid() != 0) {
            // The owner keeps read and search rights, so files already in the folder can still be
            // read by path; only creating or replacing entries is refused.
            made = QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner);
            return;
        }
        // Private, so that nothing mounted here reaches the rest of the system.
        static const bool ownNamespace =
            unshare(CLONE_NEWNS) == 0 &&
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        // The namespace is set up once per process because of the static, and every later instance
        // reuses that result. Binding the folder onto itself gives a mount point whose flags can
        // be changed alone.
        mounted = ownNamespace && mount(path, path, nullptr, MS_BIND, nullptr) == 0;
        // The remount with MS_BIND changes only this bind mount's flags to read-only. made is true
        // only when both the bind and the remount succeed.
        made = mounted &&
               mount(nullptr, path, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    }
    // A bind mount is detached lazily, so the unmount succeeds even while something still holds
    // the folder. Otherwise the owner's write bit comes back, so that QTemporaryDir can delete the
    // folder.
    ~ReadOnlyFolder() {
        if (mounted)
            umount2(path, MNT_DETACH);
        else
            QFile::setPermissions(QFile::decodeName(path),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
};

// No library call but the taking of late answers.
bool onlyLateAnswersTaken() {
    // An empty record also counts as true: closing may take no late answer at all.
    for (const stub::Call &call : stub::calls())
        if (call.entryPoint != "TakeLateAnswer")
            return false;
    return true;
}

} // namespace

// Each test slot gets a fresh window from init, built on one temporary settings folder. Message
// boxes are recorded instead of shown, and warning beeps are counted.
class MainWindowTest : public QObject {
    Q_OBJECT

private:
    // Shared by all test slots; init removes ConfigCOM.ini so each test starts from the presets.
    QTemporaryDir folder;
    // Reset before each new window is made, so two windows never exist at once.
    std::unique_ptr<TMainForm> form;
    // Collects each box the window would show (caption, icon, text, detail) for the checks; it is
    // rebuilt in init, so counts start at zero in every test.
    std::unique_ptr<BoxRecorder> recorder;
    // Increased by the hook that init passes to overrideWarningBeep; each refused character is
    // expected to add exactly one.
    int beeps = 0;

    // The settings file that a window built on the test folder is expected to read and write.
    QString iniPath() const { return folder.filePath(QStringLiteral("ConfigCOM.ini")); }
    // Read after each action to count and inspect the boxes shown since the recorder was made or
    // cleared.
    const std::vector<ShownBox> &boxes() const { return recorder->boxes(); }

    // A fresh window on the test's settings folder, shown and active.
    void start() {
        // The old window is destroyed before the new one is constructed, so the global MainForm
        // and the focus checks only ever see one window.
        form.reset();
        form = std::make_unique<TMainForm>(nullptr, folder.path());
        form->show();
        form->activateWindow();
        // Focus is only meaningful in an active window; the focus and Enter tests rely on this
        // wait.
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
    }

    // Opens the link with the default script (initResult 1), then clears the call record and the
    // boxes, so the test body sees only what follows.
    void openLink() {
        form->BtInit->click();
        QVERIFY(form->BtFini->isEnabled());
        // stub::reset also gives a fresh script, so a test must set script values after calling
        // openLink, never before.
        stub::reset();
        recorder->clear();
    }

private slots:
    // The separators and the beep hook are installed before start() because the window's preset
    // amount depends on the decimal separator at construction ("1.00" with a dot, "1,00" with a
    // comma).
    void init() {
        QVERIFY(folder.isValid());
        QFile::remove(iniPath());
        concert::overrideSeparators(dotDecimal);
        stub::reset();
        recorder = std::make_unique<BoxRecorder>();
        beeps = 0;
        concert::overrideWarningBeep([this] { ++beeps; });
        start();
    }

    // The window goes first, then the recorder; the window's destruction is expected to clear
    // MainForm and leave no visible top-level window behind.
    void cleanup() {
        form.reset();
        recorder.reset();
        QCOMPARE(MainForm, nullptr);
        QCOMPARE(visibleWindowCount(), 0);
        // nullopt returns to the system's separators, and an empty function removes the beep hook,
        // so nothing leaks into the next test.
        concert::overrideSeparators(std::nullopt);
        concert::overrideWarningBeep({});
    }

    // One row per decimal separator; the preset amount must follow it.
    void startsClosedWithPresetValues_data() {
        QTest::addColumn<QChar>("decimal");
        QTest::addColumn<QString>("amountText");
        QTest::newRow("dot") << QChar(u'.') << "1.00";
        QTest::newRow("comma") << QChar(u',') << "1,00";
    }
    // The window from init was built with the dot, so it is rebuilt here after the row's separator
    // is set.
    void startsClosedWithPresetValues() {
        QFETCH(QChar, decimal);
        QFETCH(QString, amountText);
        concert::overrideSeparators(Separators{decimal, u' '});
        start();

        // The global MainForm must point at the live window.
        QCOMPARE(MainForm, form.get());
        QCOMPARE(form->windowTitle(), QStringLiteral("Dialogue DLL Protocole Concert"));
        // The exact size and the missing minimise and maximise buttons give a fixed-size dialog.
        QCOMPARE(form->size(), QSize(448, 307));
        QVERIFY(!(form->windowFlags() & Qt::WindowMinMaxButtonsHint));
        // appDir is the settings folder with exactly one trailing separator added.
        QCOMPARE(form->appDir(), folder.path() + u'/');
        QCOMPARE(form->ECaisse->text(), QStringLiteral("1"));
        QCOMPARE(form->EMnt->text(), amountText);
        QCOMPARE(form->ENumPort->text(), QStringLiteral("1"));
        QCOMPARE(form->CVitesse->currentText(), QStringLiteral("9600"));
        QCOMPARE(form->CBits->currentText(), QStringLiteral("8"));
        QCOMPARE(form->CParite->currentText(), QStringLiteral("Paire"));
        QCOMPARE(form->CArret->currentText(), QStringLiteral("1"));
        // Initial focus is on "Initialisation", the only link control enabled while the link is
        // closed.
        QCOMPARE(QApplication::focusWidget(), form->BtInit);
        QVERIFY(!form->BtFini->isEnabled());
        QVERIFY(!form->ECaisse->isEnabled());
        QVERIFY(!form->btDebit->isEnabled());
        // Loading the presets alone writes no settings file; only a save by "Initialisation"
        // creates it.
        QVERIFY(!QFile::exists(iniPath()));
        QVERIFY(stub::waitCallback() != nullptr);
        // Only the registration of the wait callback, which the stand-in
        // does not record: no entry point is called at start-up.
        QVERIFY(stub::calls().empty());
    }

    void enableRuleFollowsLinkState_data() {
        QTest::addColumn<bool>("linkOpen");
        QTest::newRow("closed") << false;
        QTest::newRow("open") << true;
    }
    // SetLinkControls is called directly, without the library, to check the enable rule on its own
    // in both states.
    void enableRuleFollowsLinkState() {
        QFETCH(bool, linkOpen);
        form->SetLinkControls(linkOpen);
        // Every transaction control, and "Fin" as well, is enabled exactly when the link is open.
        for (QWidget *w :
             {(QWidget *)form->LCais, (QWidget *)form->ECaisse, (QWidget *)form->LMnt,
              (QWidget *)form->EMnt, (QWidget *)form->btDebit, (QWidget *)form->btCredit,
              (QWidget *)form->btAnnul, (QWidget *)form->btDuplic, (QWidget *)form->btCheque,
              (QWidget *)form->BtFini})
            QVERIFY2(w->isEnabled() == linkOpen, qPrintable(w->objectName()));
        // "Initialisation" is the opposite: enabled only while the link is closed.
        QCOMPARE(form->BtInit->isEnabled(), !linkOpen);
        // The port settings, the self-test and "Fermer" stay enabled in both states.
        for (QWidget *w :
             {(QWidget *)form->GroupBox1, (QWidget *)form->ENumPort, (QWidget *)form->CVitesse,
              (QWidget *)form->CArret, (QWidget *)form->BitBtn3, (QWidget *)form->BitBtn9})
            QVERIFY2(w->isEnabled(), qPrintable(w->objectName()));
    }

    // Either number is shown as returned, whether or not it is 16, and the self-test works with
    // the link closed or open.
    void selfTestShowsTheNumber_data() {
        QTest::addColumn<int>("number");
        QTest::addColumn<bool>("linkOpen");
        QTest::newRow("16, link closed") << 16 << false;
        QTest::newRow("-1, link open") << -1 << true;
    }
    void selfTestShowsTheNumber() {
        QFETCH(int, number);
        QFETCH(bool, linkOpen);
        if (linkOpen)
            openLink();
        // Set after openLink, because its reset replaces the script.
        stub::script().testNoDllResult = number;
        form->BitBtn3->click();
        QCOMPARE(stub::callsTo("TestNoDll").size(), size_t(1));
        QCOMPARE(boxes().size(), size_t(1));
        QCOMPARE(boxes()[0].caption, QStringLiteral("Information"));
        QCOMPARE(boxes()[0].icon, QMessageBox::Information);
        // Two CRLF pairs separate the fixed sentence from the result; with -1 the text ends
        // "Résultat = -1".
        QCOMPARE(boxes()[0].text,
                 QStringLiteral("Le numéro renvoyé doit être 16.\r\n\r\nRésultat = ") +
                     QString::number(number));
        // The self-test leaves the link state as it was.
        QCOMPARE(form->BtFini->isEnabled(), linkOpen);
    }

    // Results 2 to 7 each have their own message; any other value except 1 gives "Erreur inconnu !
    // (n)", so 8 gives "Erreur inconnu ! (8)".
    void initResultIsReported_data() {
        QTest::addColumn<int>("initResult");
        QTest::addColumn<QString>("message");
        QTest::newRow("1") << 1 << QString();
        QTest::newRow("2") << 2 << "Erreur de N° de port Com";
        QTest::newRow("3") << 3 << "Erreur de vitesse du Port Com";
        QTest::newRow("4") << 4 << "Erreur du bit de données du port Com";
        QTest::newRow("5") << 5 << "Erreur de la parité du port Com";
        QTest::newRow("6") << 6 << "Erreur du bit d'arrêt du port Com";
        QTest::newRow("7") << 7 << "Erreur ouverture du port Com";
        QTest::newRow("0") << 0 << "Erreur inconnu ! (0)";
        QTest::newRow("-1") << -1 << "Erreur inconnu ! (-1)";
        QTest::newRow("8") << 8 << "Erreur inconnu ! (8)";
    }
    void initResultIsReported() {
        QFETCH(int, initResult);
        QFETCH(QString, message);
        stub::script().initResult = initResult;
        form->BtInit->click();

        QCOMPARE(stub::callsTo("InitialiseConcert").size(), size_t(1));
        // The settings are saved whatever the library answers.
        QVERIFY(QFile::exists(iniPath()));
        // Only result 1 opens the link; every other result leaves the form closed and shows one
        // critical box captioned "Erreur".
        const bool open = initResult == 1;
        if (open) {
            QVERIFY(boxes().empty());
        } else {
            QCOMPARE(boxes().size(), size_t(1));
            QCOMPARE(boxes()[0].caption, QStringLiteral("Erreur"));
            QCOMPARE(boxes()[0].icon, QMessageBox::Critical);
            QCOMPARE(boxes()[0].text, message);
        }
        QCOMPARE(form->BtInit->isEnabled(), !open);
        QCOMPARE(form->BtFini->isEnabled(), open);
        QCOMPARE(form->btCheque->isEnabled(), open);
        QCOMPARE(form->EMnt->isEnabled(), open);
    }

    // Closing the link calls FinaliseConcert once and shows nothing, and a new "Initialisation"
    // opens it again.
    void finalisationClosesTheLink() {
        openLink();
        form->BtFini->click();
        QCOMPARE(stub::callsTo("FinaliseConcert").size(), size_t(1));
        QVERIFY(boxes().empty());
        QVERIFY(form->BtInit->isEnabled());
        QVERIFY(!form->BtFini->isEnabled());
        QVERIFY(!form->btDebit->isEnabled());
        // And it opens again.
        form->BtInit->click();
        // openLink cleared the record, so this one call is the reopening.
        QCOMPARE(stub::callsTo("InitialiseConcert").size(), size_t(1));
        QVERIFY(form->BtFini->isEnabled());
    }

    // Empty, zero and negative numbers are refused; a leading zero is accepted. The "-1" row sets
    // the text directly, since the key filter would not let '-' be typed.
    void portNumberIsChecked_data() {
        QTest::addColumn<QString>("portText");
        QTest::addColumn<int>("portNumber"); // 0: refused
        QTest::newRow("empty") << "" << 0;
        QTest::newRow("0") << "0" << 0;
        QTest::newRow("00") << "00" << 0;
        QTest::newRow("pasted -1") << "-1" << 0;
        QTest::newRow("1") << "1" << 1;
        QTest::newRow("99") << "99" << 99;
        QTest::newRow("07") << "07" << 7;
    }
    void portNumberIsChecked() {
        QFETCH(QString, portText);
        QFETCH(int, portNumber);
        // setText bypasses the key filter, so the check on the click itself is what stands between
        // this text and the library.
        form->ENumPort->setText(portText);
        form->BtInit->click();
        const auto init = stub::callsTo("InitialiseConcert");
        // A refused number stops the click before the save and before the library: no box but the
        // error, no file, no call, and the link stays closed.
        if (portNumber == 0) {
            QCOMPARE(boxes().size(), size_t(1));
            QCOMPARE(boxes()[0].caption, QStringLiteral("Erreur"));
            QCOMPARE(boxes()[0].text, QStringLiteral("Numero de port COM invalide !"));
            QVERIFY(init.empty());
            QVERIFY(!QFile::exists(iniPath()));
            QVERIFY(form->BtInit->isEnabled());
        } else {
            QVERIFY(boxes().empty());
            QCOMPARE(init.size(), size_t(1));
            // The first argument of InitialiseConcert is the port number, so "07" arrives as 7.
            QCOMPARE(init[0].arguments[0], double(portNumber));
            // The number is saved in plain form: "07" is written as NumPort=7.
            QVERIFY(readFile(iniPath()).contains("NumPort=" + QByteArray::number(portNumber)));
        }
    }

    // Each row gives the list indices and the four values expected after the port. Parity and
    // stop-bit codes are the index plus one, so parity index 2 sends 3.
    void listsGiveTheirArguments_data() {
        QTest::addColumn<QList<int>>("indices"); // speed, bits, parity, stop bits
        QTest::addColumn<QList<double>>("arguments");
        QTest::newRow("defaults") << QList<int>{6, 3, 0, 0} << QList<double>{9600, 8, 1, 1};
        QTest::newRow("none, two") << QList<int>{6, 3, 2, 2} << QList<double>{9600, 8, 3, 3};
        QTest::newRow("odd, one and a half")
            << QList<int>{0, 0, 1, 1} << QList<double>{110, 5, 2, 2};
        QTest::newRow("115200 mark") << QList<int>{12, 1, 3, 0} << QList<double>{115200, 6, 4, 1};
        QTest::newRow("256000 space") << QList<int>{14, 2, 4, 2} << QList<double>{256000, 7, 5, 3};
        // With no item selected (index -1) the defaults 9600, 8, 1 and 1 are sent.
        QTest::newRow("no selection") << QList<int>{-1, -1, -1, -1} << QList<double>{9600, 8, 1, 1};
    }
    void listsGiveTheirArguments() {
        QFETCH(QList<int>, indices);
        QFETCH(QList<double>, arguments);
        form->ENumPort->setText(QStringLiteral("3"));
        form->CVitesse->setCurrentIndex(indices[0]);
        form->CBits->setCurrentIndex(indices[1]);
        form->CParite->setCurrentIndex(indices[2]);
        form->CArret->setCurrentIndex(indices[3]);
        form->BtInit->click();
        const auto init = stub::callsTo("InitialiseConcert");
        QCOMPARE(init.size(), size_t(1));
        // Argument order: port, speed, data bits, parity, stop bits; the port is 3 from the line
        // above.
        QCOMPARE(QList<double>(init[0].arguments.begin(), init[0].arguments.end()),
                 QList<double>{3} + arguments);
        const QByteArray saved = readFile(iniPath());
        // The file keeps the list index and not the value: speed index 6 is saved as Vitesse=6
        // even though 9600 is sent, and no selection is saved as -1.
        QVERIFY(saved.contains("Vitesse=" + QByteArray::number(indices[0]) + "\r\n"));
        QVERIFY(saved.contains("Arret=" + QByteArray::number(indices[3]) + "\r\n"));
    }

    // With the presets, the first save writes exactly one [PortCOM] section with five keys in this
    // order and CRLF line ends.
    void firstSaveWritesTheWholeFile() {
        form->BtInit->click();
        QCOMPARE(readFile(iniPath()),
                 QByteArray("[PortCOM]\r\nNumPort=1\r\nVitesse=6\r\nBits=3\r\nParite=0\r\n"
                            "Arret=0\r\n"));
    }

    // A port outside 1..99 or unreadable falls back to "1", while "0x0A" is read as 10. An index
    // out of range leaves the list with no selection (-1) rather than the default, missing keys
    // keep their presets, names match in any case, and keys outside [PortCOM] are ignored.
    void settingsAreLoaded_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("portText");
        QTest::addColumn<QList<int>>("indices");
        QTest::newRow("stored values")
            << QByteArray("[PortCOM]\r\nNumPort=99\r\nVitesse=14\r\nBits=0\r\nParite=4\r\n"
                          "Arret=2\r\n")
            << "99" << QList<int>{14, 0, 4, 2};
        QTest::newRow("port 0") << QByteArray("[PortCOM]\r\nNumPort=0\r\n") << "1"
                                << QList<int>{6, 3, 0, 0};
        QTest::newRow("port 100") << QByteArray("[PortCOM]\r\nNumPort=100\r\n") << "1"
                                  << QList<int>{6, 3, 0, 0};
        QTest::newRow("port -3") << QByteArray("[PortCOM]\r\nNumPort=-3\r\n") << "1"
                                 << QList<int>{6, 3, 0, 0};
        QTest::newRow("port letters")
            << QByteArray("[PortCOM]\r\nNumPort=abc\r\n") << "1" << QList<int>{6, 3, 0, 0};
        QTest::newRow("port hex") << QByteArray("[PortCOM]\r\nNumPort=0x0A\r\n") << "10"
                                  << QList<int>{6, 3, 0, 0};
        QTest::newRow("indices out of range")
            << QByteArray("[PortCOM]\r\nVitesse=15\r\nBits=-1\r\nParite=5\r\nArret=3\r\n") << "1"
            << QList<int>{-1, -1, -1, -1};
        QTest::newRow("some keys")
            << QByteArray("[PortCOM]\r\nBits=1\r\n") << "1" << QList<int>{6, 1, 0, 0};
        QTest::newRow("small letters")
            << QByteArray(
                   "[portcom]\r\nnumport=5\r\nvitesse=2\r\nbits=2\r\nparite=1\r\narret=1\r\n")
            << "5" << QList<int>{2, 2, 1, 1};
        QTest::newRow("capitals")
            << QByteArray(
                   "[PORTCOM]\r\nNUMPORT=6\r\nVITESSE=3\r\nBITS=1\r\nPARITE=2\r\nARRET=2\r\n")
            << "6" << QList<int>{3, 1, 2, 2};
        QTest::newRow("other section only")
            << QByteArray("[Autre]\r\nNumPort=9\r\nVitesse=1\r\n") << "1" << QList<int>{6, 3, 0, 0};
    }
    void settingsAreLoaded() {
        QFETCH(QByteArray, content);
        QFETCH(QString, portText);
        QFETCH(QList<int>, indices);
        // The file is written before start(), since the settings are read when the window is
        // built.
        writeFile(iniPath(), content);
        start();
        QCOMPARE(form->ENumPort->text(), portText);
        QCOMPARE(QList<int>({form->CVitesse->currentIndex(), form->CBits->currentIndex(),
                             form->CParite->currentIndex(), form->CArret->currentIndex()}),
                 indices);
        // Bad values are dropped silently: loading never shows a box.
        QVERIFY(boxes().empty());
    }

    // Vitesse=15 loads as no selection; "Initialisation" still sends 9600 but saves -1, and a new
    // window reads -1 back, so no selection survives a save and a reload.
    void listsWithoutSelectionAreSavedAsMinusOne() {
        writeFile(iniPath(), "[PortCOM]\r\nVitesse=15\r\n");
        start();
        form->BtInit->click();
        QCOMPARE(stub::callsTo("InitialiseConcert").at(0).arguments[1], 9600.0);
        QVERIFY(readFile(iniPath()).contains("Vitesse=-1\r\n"));
        start();
        QCOMPARE(form->CVitesse->currentIndex(), -1);
    }

    // A save rewrites only its own keys: other sections, their keys and unknown keys in [PortCOM]
    // stay, and NumPort=4 read at start-up is written back. Only presence is checked, not order.
    void otherSectionsAndKeysSurviveASave() {
        writeFile(iniPath(), "[Avant]\r\nCle=1\r\n[PortCOM]\r\nCouleur=bleu\r\nNumPort=4\r\n"
                             "[Apres]\r\nX=y\r\n");
        start();
        form->CBits->setCurrentIndex(1);
        form->BtInit->click();
        const QByteArray saved = readFile(iniPath());
        for (const char *line : {"[Avant]\r\n", "Cle=1\r\n", "Couleur=bleu\r\n", "[Apres]\r\n",
                                 "X=y\r\n", "NumPort=4\r\n", "Bits=1\r\n"})
            QVERIFY2(saved.contains(line), line);
        start();
        QCOMPARE(form->ENumPort->text(), QStringLiteral("4"));
        QCOMPARE(form->CBits->currentIndex(), 1);
    }

    // Read-only for owner and group. The save is refused before the library is called, so the link
    // stays closed.
    void readOnlySettingsFileKeepsTheLinkClosed() {
        writeFile(iniPath(), "[PortCOM]\r\nNumPort=2\r\n");
        QVERIFY(QFile::setPermissions(iniPath(), QFile::ReadOwner | QFile::ReadGroup));
        start();
        QCOMPARE(form->ENumPort->text(), QStringLiteral("2"));
        form->BtInit->click();
        // Write permission comes back right after the click, before any check that could return
        // early, so init and the folder cleanup can still remove the file.
        QFile::setPermissions(iniPath(), QFile::ReadOwner | QFile::WriteOwner);

        QCOMPARE(boxes().size(), size_t(1));
        // This box carries the window title as caption, not "Erreur".
        QCOMPARE(boxes()[0].caption, QStringLiteral("Dialogue DLL Protocole Concert"));
        QCOMPARE(boxes()[0].icon, QMessageBox::Critical);
        QCOMPARE(boxes()[0].text, QStringLiteral("Impossible d'écrire dans ") + iniPath() + u'.');
        QVERIFY(stub::callsTo("InitialiseConcert").empty());
        QVERIFY(form->BtInit->isEnabled());
        QVERIFY(!form->BtFini->isEnabled());
        // The refused save leaves the file byte for byte as it was.
        QCOMPARE(readFile(iniPath()), QByteArray("[PortCOM]\r\nNumPort=2\r\n"));
        // The program goes on: the self-test still answers.
        form->BitBtn3->click();
        // The self-test's box is the second one: the window still answers after the refusal.
        QCOMPARE(boxes().size(), size_t(2));
    }

    // A full stop is added after a letter, a digit or '/', but not after '.', '!' or '-'; an empty
    // message stays empty.
    void handlerErrorsEndInAFullStop_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        QTest::newRow("letter") << "Echec"
                                << "Echec.";
        QTest::newRow("digit") << "Code 7"
                               << "Code 7.";
        QTest::newRow("full stop") << "Fin."
                                   << "Fin.";
        QTest::newRow("exclamation") << "Non !"
                                     << "Non !";
        QTest::newRow("hyphen") << "a-"
                                << "a-";
        QTest::newRow("slash") << "a/"
                               << "a/.";
        QTest::newRow("accented") << "Arrêté"
                                  << "Arrêté.";
        QTest::newRow("empty") << ""
                               << "";
    }
    void handlerErrorsEndInAFullStop() {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        bool after = false;
        // guarded catches the exception and turns its text into the box; toStdString gives UTF-8,
        // which the "accented" row needs to come back whole.
        concert::guarded([&] { throw std::runtime_error(message.toStdString()); });
        // Reached only when the exception did not escape guarded, so the check below proves that
        // the program goes on.
        after = true;
        QVERIFY(after);
        QCOMPARE(boxes().size(), size_t(1));
        QCOMPARE(boxes()[0].caption, QStringLiteral("Dialogue DLL Protocole Concert"));
        QCOMPARE(boxes()[0].icon, QMessageBox::Critical);
        QCOMPARE(boxes()[0].text, shown);
    }

    // Both digit fields take at most two characters, and a third digit is dropped without a beep.
    // Each refused character beeps once, so the ten characters of the "refused" row give 10 beeps
    // and "x4" gives 1.
    void digitFieldsTakeDigitsOnly_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("beepCount");
        // clang-format off
        for (const char *field : {"ENumPort", "ECaisse"}) {
            const QByteArray f(field);
            QTest::newRow(f + " digits") << field << "07" << "07" << 0;
            QTest::newRow(f + " two characters at most") << field << "123" << "12" << 0;
            QTest::newRow(f + " refused") << field << "a -+/.,é€\x7f" << "" << 10;
            QTest::newRow(f + " mixed") << field << "x4" << "4" << 1;
        }
        // clang-format on
    }

    void digitFieldsTakeDigitsOnly() {
        QFETCH(QString, field);
        QFETCH(QString, typed);
        QFETCH(QString, text);
        QFETCH(int, beepCount);
        // Opens the controls without the library, since the till field is disabled while the link
        // is closed.
        form->SetLinkControls(true);
        // The field is found by object name, so renaming a field breaks this lookup.
        auto *edit = form->findChild<QLineEdit *>(field);
        QVERIFY(edit);
        edit->clear();
        edit->setFocus();
        // Each character is sent with Key_unknown and only its text, so the filter must judge the
        // typed text and not the key code.
        for (QChar c : typed)
            QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(c), Qt::NoModifier);
        QCOMPARE(edit->text(), text);
        QCOMPARE(beeps, beepCount);
    }

    // The '.' and ',' keys both become the current decimal separator, and several separators are
    // allowed. With ';' as separator both keys are refused (2 beeps). The nine refused characters
    // include 'e', so no exponent can be typed.
    void amountFieldMapsTheSeparator_data() {
        QTest::addColumn<QChar>("decimal");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("beepCount");
        // clang-format off
        QTest::newRow("comma locale, dot key") << QChar(u',') << "1.5" << "1,5" << 0;
        QTest::newRow("comma locale, comma key") << QChar(u',') << "1,5" << "1,5" << 0;
        QTest::newRow("dot locale, comma key") << QChar(u'.') << "2,25" << "2.25" << 0;
        QTest::newRow("several separators") << QChar(u',') << "1,2.3" << "1,2,3" << 0;
        QTest::newRow("leading and trailing") << QChar(u'.') << ",5," << ".5." << 0;
        QTest::newRow("other separator refuses both") << QChar(u';') << "3.,4" << "34" << 2;
        QTest::newRow("refused characters") << QChar(u',') << "a -+/é€e\x7f" << "" << 9;
        // clang-format on
    }

    void amountFieldMapsTheSeparator() {
        QFETCH(QChar, decimal);
        QFETCH(QString, typed);
        QFETCH(QString, text);
        QFETCH(int, beepCount);
        form->SetLinkControls(true);
        // Set after the window exists: the mapping must use the separator in force when the key
        // arrives.
        concert::overrideSeparators(Separators{decimal, u' '});
        form->EMnt->clear();
        form->EMnt->setFocus();
        for (QChar c : typed)
            QTest::sendKeyEvent(QTest::Click, form->EMnt, Qt::Key_unknown, QString(c),
                                Qt::NoModifier);
        QCOMPARE(form->EMnt->text(), text);
        QCOMPARE(beeps, beepCount);
    }

    // The refused 'x' leaves the text and the selection "2." (from position 1, length 2)
    // untouched, with one beep. The mapped '.' then replaces that selection: "1" + "," + "50"
    // gives "1,50".
    void refusedKeyKeepsTheSelection() {
        form->SetLinkControls(true);
        form->EMnt->setText(QStringLiteral("12.50"));
        form->EMnt->setFocus();
        form->EMnt->setSelection(1, 2);
        QTest::keyClick(form->EMnt, 'x');
        QCOMPARE(form->EMnt->text(), QStringLiteral("12.50"));
        QCOMPARE(form->EMnt->selectedText(), QStringLiteral("2."));
        QCOMPARE(beeps, 1);
        // A mapped separator replaces the selection as typing does.
        concert::overrideSeparators(commaDecimal);
        QTest::keyClick(form->EMnt, '.');
        QCOMPARE(form->EMnt->text(), QStringLiteral("1,50"));
    }

    // Editing keys must pass all three filters without a beep: Backspace down to an empty field,
    // Ctrl+Z undoing it, then paste and cut.
    void editingKeysPassTheFilters_data() {
        QTest::addColumn<QString>("field");
        QTest::newRow("port") << "ENumPort";
        QTest::newRow("till") << "ECaisse";
        QTest::newRow("amount") << "EMnt";
    }
    void editingKeysPassTheFilters() {
        QFETCH(QString, field);
        form->SetLinkControls(true);
        auto *edit = form->findChild<QLineEdit *>(field);
        edit->setFocus();
        edit->setText(QStringLiteral("12"));
        edit->end(false);
        QTest::keyClick(edit, Qt::Key_Backspace);
        QCOMPARE(edit->text(), QStringLiteral("1"));
        QTest::keyClick(edit, Qt::Key_Backspace);
        QCOMPARE(edit->text(), QString()); // Backspace can empty the field
        QTest::keyClick(edit, Qt::Key_Z, Qt::ControlModifier);
        // Undo brings back earlier text, so the filter did not swallow Ctrl+Z.
        QVERIFY(!edit->text().isEmpty());
        // Pasting is not filtered.
        edit->clear();
        // Characters the filter refuses when typed; the paste must still insert them.
        QApplication::clipboard()->setText(QStringLiteral("-x"));
        QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(edit->text(), QStringLiteral("-x"));
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_X, Qt::ControlModifier);
        QCOMPARE(edit->text(), QString());
        // Cut puts the removed text on the clipboard, and neither paste nor cut beeps.
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("-x"));
        QCOMPARE(beeps, 0);
    }

    // Text composed with a dead key arrives as an input-method event, not a key
    // press: it is filtered the same way.
    void composedTextIsFiltered_data() {
        // Each field refuses a composed letter with one beep and takes a composed digit; in the
        // amount field a composed ',' becomes '.' under the dot separator set by init.
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("committed");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("beepCount");
        for (const char *field : {"ENumPort", "ECaisse", "EMnt"}) {
            const QByteArray f(field);
            QTest::newRow(f + " ê refused") << field << QStringLiteral("ê") << "" << 1;
            QTest::newRow(f + " digit passes") << field << "4"
                                               << "4" << 0;
        }
        QTest::newRow("EMnt separator mapped") << "EMnt"
                                               << ","
                                               << "." << 0;
    }
    void composedTextIsFiltered() {
        QFETCH(QString, field);
        QFETCH(QString, committed);
        QFETCH(QString, text);
        QFETCH(int, beepCount);
        form->SetLinkControls(true);
        auto *edit = form->findChild<QLineEdit *>(field);
        edit->clear();
        edit->setFocus();
        // An empty attribute list with "^" as preedit text stands for a dead key being held; the
        // second event commits the final text and replaces it.
        QInputMethodEvent preedit(QStringLiteral("^"), {});
        QApplication::sendEvent(edit, &preedit);
        QInputMethodEvent commit;
        commit.setCommitString(committed);
        QApplication::sendEvent(edit, &commit);
        QCOMPARE(edit->text(), text);
        QCOMPARE(beeps, beepCount);
    }

    // A control that the link state disables while it has the focus leaves no
    // control focused, also once the window has been deactivated and
    // activated again; typed digits change nothing, and the next Enter
    // presses nothing: it moves the focus to the first control that can take
    // it.
    void noFocusAfterTheLinkStateDisablesTheFocusedButton() {
        // The window itself holding the focus counts as no control being focused.
        const auto noControlFocused = [this] {
            QWidget *focused = QApplication::focusWidget();
            return !focused || focused == form.get();
        };
        // A temporary window takes the activation and gives it back, so the form's focus is
        // restored by the platform, and it must still not land on a control.
        const auto activateAgain = [this] {
            QWidget other;
            other.show();
            other.activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(&other));
            other.hide();
            form->activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(form.get()));
        };
        form->BtInit->setFocus();
        // Return presses the focused "Initialisation", which opens the link and so disables the
        // button that has the focus.
        QTest::keyClick(form->BtInit, Qt::Key_Return);
        QVERIFY(form->BtFini->isEnabled());
        QVERIFY(noControlFocused());
        activateAgain();
        QVERIFY2(noControlFocused(), qPrintable(QApplication::focusWidget()->objectName()));
        // The typed digit goes to whatever has the focus and must not reach the port field, which
        // still reads "1".
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("5"));
        QCOMPARE(form->ENumPort->text(), QStringLiteral("1"));
        // Enter with no control focused only moves the focus, to the port field here because
        // "Initialisation" is now disabled; the single InitialiseConcert call shows nothing was
        // pressed.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QCOMPARE(QApplication::focusWidget(), form->ENumPort);
        QCOMPARE(stub::callsTo("InitialiseConcert").size(), size_t(1));

        // The same with "Fin": closing the link disables it, and Enter then moves to
        // "Initialisation" without pressing it. No self-test and no second opening happens.
        form->BtFini->setFocus();
        QTest::keyClick(form->BtFini, Qt::Key_Return);
        QVERIFY(form->BtInit->isEnabled());
        QVERIFY(noControlFocused());
        activateAgain();
        QVERIFY2(noControlFocused(), qPrintable(QApplication::focusWidget()->objectName()));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QCOMPARE(QApplication::focusWidget(), form->BtInit);
        QVERIFY(stub::callsTo("TestNoDll").empty());
        QCOMPARE(stub::callsTo("InitialiseConcert").size(), size_t(1));
        QVERIFY(boxes().empty());
    }

    // "Erreur ouverture du port Com" says why under its text, in French from
    // the outcome code, with the device and the system's words that the
    // library gives beside its text (a path with spaces and a colon kept
    // whole); other refusals of the link show none.
    void openFailureShowsTheReasonInFrench_data() {
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("libraryText");
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("systemMessage");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("detail");
        const QString path = QStringLiteral("/tmp/ma ligne: 3");
        QTest::newRow("no device") << 7 << 20 << path + ": no such device" << path << ""
                                   << "Erreur ouverture du port Com"
                                   << QStringLiteral(u"Périphérique introuvable.\r\n"
                                                     u"Périphérique : /tmp/ma ligne: 3");
        QTest::newRow("permission")
            << 7 << 22
            << path + ": permission denied; add yourself to the dialout group: sudo adduser "
                      "$USER dialout, then log in again"
            << path << "" << "Erreur ouverture du port Com"
            << QStringLiteral(u"Accès au périphérique refusé : ajoutez votre compte au groupe "
                              u"dialout (sudo adduser $USER dialout), puis rouvrez votre "
                              u"session.\r\nPériphérique : /tmp/ma ligne: 3");
        QTest::newRow("not serial, the system's words")
            << 7 << 23 << path + ": not a serial device (Inappropriate ioctl for device)" << path
            << "Inappropriate ioctl for device" << "Erreur ouverture du port Com"
            << QStringLiteral(u"Ce périphérique n'est pas un port série.\r\nPériphérique : "
                              u"/tmp/ma ligne: 3\r\nMessage du système : Inappropriate ioctl "
                              u"for device");
        QTest::newRow("another device than the port's")
            << 7 << 21 << "/dev/ttyUSB0: in use by another program" << "/dev/ttyUSB0" << ""
            << "Erreur ouverture du port Com"
            << QStringLiteral(u"Périphérique utilisé par un autre programme.\r\n"
                              u"Périphérique : /dev/ttyUSB0");
        QTest::newRow("busy") << 7 << 14 << "another request is running" << "" << ""
                              << "Erreur ouverture du port Com"
                              << "Une autre demande est en cours.";
        QTest::newRow("bad speed") << 3 << 16 << "speed 9601 is not one of the fifteen speeds"
                                   << "" << "" << "Erreur de vitesse du Port Com"
                                   << "";
    }
    void openFailureShowsTheReasonInFrench() {
        QFETCH(int, result);
        QFETCH(int, outcome);
        QFETCH(QString, libraryText);
        QFETCH(QString, device);
        QFETCH(QString, systemMessage);
        QFETCH(QString, text);
        QFETCH(QString, detail);
        // A valid port, so InitialiseConcert is reached and its scripted result decides the box.
        form->ENumPort->setText(QStringLiteral("3"));
        stub::script().initResult = result;
        stub::script().outcome = outcome;
        stub::script().outcomeText = libraryText.toStdString();
        stub::script().outcomeDevice = device.toStdString();
        stub::script().outcomeSystemMessage = systemMessage.toStdString();
        form->BtInit->click();
        QCOMPARE(boxes().size(), size_t(1));
        QCOMPARE(boxes()[0].text, text);
        // detail is the box's secondary text, separate from the main message compared above.
        QCOMPARE(boxes()[0].detail, detail);
        QVERIFY(form->BtInit->isEnabled());
    }

    // Every item of the four lists gives the library the value or the code
    // that its text names: a text changed in the form without its table (or
    // the reverse) fails here.
    void everyListItemGivesTheValueItShows_data() {
        QTest::addColumn<QString>("list");
        // Place 0 is the port, so speed is 1 and stop bits 4.
        QTest::addColumn<int>("argument"); // its place among InitialiseConcert's arguments
        QTest::addColumn<QStringList>("items");
        QTest::addColumn<QList<double>>("values");
        // The codes the library takes (vantelo.h): parity 1 even, 2 odd, 3
        // none, 4 mark, 5 space; stop bits 1 one, 2 one and a half, 3 two.
        QTest::newRow("CVitesse") << "CVitesse" << 1
                                  << QStringList{"110",   "300",   "600",    "1200",   "2400",
                                                 "4800",  "9600",  "14400",  "19200",  "38400",
                                                 "56000", "57600", "115200", "128000", "256000"}
                                  << QList<double>{110,   300,   600,    1200,   2400,
                                                   4800,  9600,  14400,  19200,  38400,
                                                   56000, 57600, 115200, 128000, 256000};
        QTest::newRow("CBits") << "CBits" << 2 << QStringList{"5", "6", "7", "8"}
                               << QList<double>{5, 6, 7, 8};
        QTest::newRow("CParite") << "CParite" << 3
                                 << QStringList{"Paire", "Impaire", "Aucune", "Marque", "Espace"}
                                 << QList<double>{1, 2, 3, 4, 5};
        QTest::newRow("CArret") << "CArret" << 4 << QStringList{"1", "1,5", "2"}
                                << QList<double>{1, 2, 3};
    }
    void everyListItemGivesTheValueItShows() {
        QFETCH(QString, list);
        QFETCH(int, argument);
        QFETCH(QStringList, items);
        QFETCH(QList<double>, values);
        auto *combo = form->findChild<QComboBox *>(list);
        QVERIFY(combo);
        QStringList shown;
        for (int i = 0; i < combo->count(); ++i)
            shown << combo->itemText(i);
        QCOMPARE(shown, items);
        for (int i = 0; i < combo->count(); ++i) {
            combo->setCurrentIndex(i);
            // The record is cleared before each click, so callsTo sees only this item's call.
            stub::reset();
            form->BtInit->click();
            const auto init = stub::callsTo("InitialiseConcert");
            QCOMPARE(init.size(), size_t(1));
            QVERIFY2(init[0].arguments[size_t(argument)] == values[i], qPrintable(items[i]));
            // The speed and the data bits are the very numbers shown.
            if (argument <= 2)
                QCOMPARE(init[0].arguments[size_t(argument)], combo->itemText(i).toDouble());
            // Closing again enables "Initialisation" for the next item; an item that failed to
            // open would leave a box, which the final check catches.
            form->BtFini->click();
        }
        QVERIFY(boxes().empty());
    }

    // "N° Port" and its label name the device in a tooltip, as the number is
    // typed, and say when that device is absent (a device server's URL is
    // not a file: never absent); no tooltip for a number outside 1..99.
    void portToolTipNamesTheDevice() {
        QTemporaryFile present;
        QVERIFY(present.open());
        // The temporary file's name with a suffix, a path the test expects not to exist, so COM4
        // is reported absent.
        const QByteArray absent = QFile::encodeName(present.fileName()) + "-unplugged";
        const char *const names[] = {"VANTELO_COM3", "VANTELO_COM4", "VANTELO_COM5",
                                     "VANTELO_COM6"};
        QList<std::optional<QByteArray>> saved;
        for (const char *name : names)
            saved.append(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name))
                                                         : std::nullopt);
        const auto restore = qScopeGuard([&] {
            for (qsizetype i = 0; i < saved.size(); ++i)
                saved[i] ? qputenv(names[i], *saved[i]) : qunsetenv(names[i]);
        });
        qputenv("VANTELO_COM3", QFile::encodeName(present.fileName()));
        qputenv("VANTELO_COM4", absent);
        qputenv("VANTELO_COM5", "rfc2217://[::1]:2000");
        // With no variable, COM6 falls back to /dev/ttyS5; the expected tip is computed from the
        // real /dev/ttyS5, so the case holds on any machine.
        qunsetenv("VANTELO_COM6");
        const QString ttyS5 = QStringLiteral("COM6 → /dev/ttyS5");
        const struct {
            const char *typed;
            QString tip;
        } cases[] = {{"3", QStringLiteral("COM3 → ") + present.fileName()},
                     {"4", QStringLiteral("COM4 → ") + QFile::decodeName(absent) +
                               QStringLiteral(" (absent)")},
                     {"5", QStringLiteral("COM5 → rfc2217://[::1]:2000")},
                     {"6", QFileInfo::exists(QStringLiteral("/dev/ttyS5"))
                               ? ttyS5
                               : ttyS5 + QStringLiteral(" (absent)")},
                     {"0", QString()},
                     {"00", QString()}};
        // Typed one key at a time, so the tooltip must follow the text as it changes. "0" and "00"
        // clear it, and the label always shows the same tip as the field.
        for (const auto &c : cases) {
            form->ENumPort->clear();
            QTest::keyClicks(form->ENumPort, QString::fromLatin1(c.typed));
            QCOMPARE(form->ENumPort->toolTip(), c.tip);
            QCOMPARE(form->Label3->toolTip(), c.tip);
        }
    }

    // An installed copy (the program in the folder the build installs it to)
    // keeps its settings in the user's configuration folder, made on the first
    // save and read back from there; any other copy keeps them beside itself,
    // in a read-only folder too: they are read there, and a save there gets
    // the usual box.
    void settingsFolderFollowsTheProgramFolder() {
        // XDG_CONFIG_HOME is pointed at a fresh temporary home and restored by the guard, so the
        // user's real configuration is never touched.
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const bool hadConfigHome = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
        const QByteArray configHome = qgetenv("XDG_CONFIG_HOME");
        const auto restore = qScopeGuard([&] {
            if (hadConfigHome)
                qputenv("XDG_CONFIG_HOME", configHome);
            else
                qunsetenv("XDG_CONFIG_HOME");
        });
        const QString userFolder = home.filePath(QStringLiteral("config"));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(userFolder));
        const QString userIni = userFolder + QStringLiteral("/dialogue-concert/ConfigCOM.ini");
        // Builds a window on any program folder without waiting for activation; only settings are
        // checked here, not focus.
        const auto startIn = [&](const QString &programFolder) {
            form.reset();
            form = std::make_unique<TMainForm>(nullptr, programFolder);
            form->show();
        };

        // The test folder is an ordinary copy: the file is saved beside it and the user's
        // configuration folder is not created.
        start();
        QCOMPARE(form->settingsPath(), iniPath());
        form->BtInit->click();
        QVERIFY(QFile::exists(iniPath()));
        QVERIFY(!QFileInfo::exists(userFolder));
        form->BtFini->click();

        // Ends in a separator, since the settings file name is appended directly. The branch runs
        // only where the installed folder exists on this machine.
        const QString installed = concert::installedProgramFolder();
        if (QFileInfo(installed).isDir()) {
            const QString besideIt = installed + QStringLiteral("ConfigCOM.ini");
            // Records whether a file already sat beside the installed program, so the test can
            // show that the save leaves that state unchanged.
            const bool therebefore = QFileInfo::exists(besideIt);
            startIn(installed);
            QCOMPARE(form->settingsPath(), userIni);
            QVERIFY(!QFileInfo::exists(userFolder)); // reading makes nothing
            form->ENumPort->setText(QStringLiteral("7"));
            form->BtInit->click();
            QVERIFY(boxes().empty());
            QVERIFY(QFile::exists(userIni));
            QCOMPARE(QFileInfo::exists(besideIt), therebefore);
            form->BtFini->click();
            startIn(installed);
            QCOMPARE(form->ENumPort->text(), QStringLiteral("7"));
        }

        // An unwritable program folder whose file was provided ahead: it must be read, and a save
        // must get the box and keep it as it was.
        QTemporaryDir program;
        QVERIFY(program.isValid());
        const QString programIni = program.filePath(QStringLiteral("ConfigCOM.ini"));
        const QByteArray administrators = "[PortCOM]\r\nNumPort=5\r\n";
        writeFile(programIni, administrators);
        // Declared after program, so it is destroyed first and the folder is writable again when
        // QTemporaryDir removes it.
        ReadOnlyFolder readOnly(program.path());
        if (!readOnly.made)
            QSKIP("no read-only folder can be made here (no mount namespace for root)");
        // Earlier windows' calls are cleared, so the empty check below concerns this window only.
        stub::reset();
        startIn(program.path());
        QCOMPARE(form->settingsPath(), programIni);
        QCOMPARE(form->ENumPort->text(), QStringLiteral("5"));
        form->BtInit->click();
        QCOMPARE(boxes().size(), size_t(1));
        QCOMPARE(boxes()[0].text, QStringLiteral("Impossible d'écrire dans ") + programIni + u'.');
        QVERIFY(stub::callsTo("InitialiseConcert").empty());
        QCOMPARE(readFile(programIni), administrators);
    }

    // Another user's link "ConfigCOM.ini" to a file of the user running the
    // tool, in a folder that everyone can write: nothing is read through it,
    // and "Initialisation" gets the box and leaves that file as it was.
    void aPlantedSettingsLinkGetsTheBoxAndWritesNothing() {
        concert_test::TestUser other;
        if (!other.made())
            QSKIP("needs root and useradd: another user plants the link");
        const QString victim = folder.filePath(QStringLiteral("bashrc"));
        const QByteArray victimContent = "[PortCOM]\r\nNumPort=4\r\nexport PATH\r\n";
        writeFile(victim, victimContent);
        QVERIFY(QFile::link(victim, iniPath()));
        QCOMPARE(::lchown(QFile::encodeName(iniPath()).constData(), other.uid(), other.gid()), 0);
        const QByteArray folderName = QFile::encodeName(folder.path());
        QCOMPARE(::chmod(folderName.constData(), 0777), 0);
        const auto restore = qScopeGuard([&] {
            QFile::remove(iniPath());
            QFile::remove(victim);
            ::chmod(folderName.constData(), 0700);
        });
        start();
        // The target's NumPort=4 is not read through the link: the port keeps the preset "1".
        QCOMPARE(form->ENumPort->text(), QStringLiteral("1"));
        form->BtInit->click();
        QCOMPARE(boxes().size(), size_t(1));
        QCOMPARE(boxes()[0].text, QStringLiteral("Impossible d'écrire dans ") + iniPath() + u'.');
        QVERIFY(stub::callsTo("InitialiseConcert").empty());
        QCOMPARE(readFile(victim), victimContent);
        // The save neither replaced the link nor wrote through it.
        QVERIFY(QFileInfo(iniPath()).isSymLink());
    }

    // Huge and sparse settings files: the window is whole (presets, link
    // closed, defaults), and a save is refused with the usual box.
    void hugeSettingsFilesGiveAWholeWindow_data() {
        QTest::addColumn<qint64>("size");
        QTest::newRow("2 MiB") << (qint64(2) << 20);
        QTest::newRow("sparse 1 TiB") << (qint64(1) << 40);
    }
    void hugeSettingsFilesGiveAWholeWindow() {
        QFETCH(qint64, size);
        writeFile(iniPath(), "[PortCOM]\r\nNumPort=5\r\n");
        QVERIFY(::truncate(QFile::encodeName(iniPath()).constData(), size) == 0);
        start();
        // The NumPort=5 at the start of the file is not used: the presets stand.
        QCOMPARE(form->ENumPort->text(), QStringLiteral("1"));
        QCOMPARE(form->ECaisse->text(), QStringLiteral("1"));
        QCOMPARE(form->EMnt->text(), QStringLiteral("1.00"));
        QCOMPARE(form->CVitesse->currentText(), QStringLiteral("9600"));
        QVERIFY(form->BtInit->isEnabled());
        QVERIFY(!form->btDebit->isEnabled());
        form->BtInit->click();
        QCOMPARE(boxes().size(), size_t(1));
        QCOMPARE(boxes()[0].text, QStringLiteral("Impossible d'écrire dans ") + iniPath() + u'.');
        QVERIFY(stub::callsTo("InitialiseConcert").empty());
        // The refused save did not shrink or grow the file; it is removed at once so later tests
        // never meet it.
        QCOMPARE(QFileInfo(iniPath()).size(), size);
        QFile::remove(iniPath());
    }

    void qtTextsAreInFrench() {
        // Qt's own texts, such as a line edit's context menu, come out in French once the
        // translations load.
        QVERIFY(concert::loadQtTranslations());
        QCOMPARE(QCoreApplication::translate("QLineEdit", "&Paste"), QStringLiteral("Co&ller"));
    }

    // Enter acts like Tab and Shift+Enter like Shift+Tab, from the main or the keypad key;
    // disabled controls are skipped and Ctrl+Enter moves nothing.
    void enterMovesLikeTab_data() {
        QTest::addColumn<QString>("from");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("to");
        QTest::newRow("port to speed") << "ENumPort" << int(Qt::NoModifier) << "CVitesse";
        QTest::newRow("keypad Enter") << "ENumPort" << int(Qt::KeypadModifier) << "CVitesse";
        QTest::newRow("closed list to next") << "CVitesse" << int(Qt::NoModifier) << "CBits";
        QTest::newRow("disabled skipped") << "CArret" << int(Qt::NoModifier) << "BitBtn3";
        QTest::newRow("Shift+Enter back") << "CVitesse" << int(Qt::ShiftModifier) << "ENumPort";
        QTest::newRow("Shift+Enter skips disabled")
            << "ENumPort" << int(Qt::ShiftModifier) << "BtInit";
        QTest::newRow("Ctrl+Enter moves nothing")
            << "ENumPort" << int(Qt::ControlModifier) << "ENumPort";
    }
    void enterMovesLikeTab() {
        QFETCH(QString, from);
        QFETCH(int, modifiers);
        QFETCH(QString, to);
        auto *start = form->findChild<QWidget *>(from);
        start->setFocus();
        QCOMPARE(QApplication::focusWidget(), start);
        const QString before = form->ENumPort->text();
        // The keypad key is Key_Enter with KeypadModifier; the main key is Key_Return.
        const Qt::Key key = (modifiers & Qt::KeypadModifier) ? Qt::Key_Enter : Qt::Key_Return;
        QTest::keyClick(start, key, Qt::KeyboardModifiers(modifiers));
        QCOMPARE(QApplication::focusWidget()->objectName(), to);
        // Enter neither changes the port text nor presses any default button (no box).
        QCOMPARE(form->ENumPort->text(), before);
        QVERIFY(boxes().empty());
    }

    // With the focus cleared, Enter on the window goes to "Initialisation", the first control in
    // the tab order, without pressing it.
    void enterWithoutFocusGoesToTheFirstControl() {
        QApplication::focusWidget()->clearFocus();
        QCOMPARE(QApplication::focusWidget(), nullptr);
        QTest::keyClick(form.get(), Qt::Key_Return);
        QCOMPARE(QApplication::focusWidget(), form->BtInit);
        QVERIFY(boxes().empty());
    }

    // Enter in the open popup picks row 2 and closes it, but the focus stays on the list and does
    // not move on; QTRY waits because the popup opens and closes asynchronously.
    void enterInAnOpenListClosesItAndKeepsTheFocus() {
        form->CParite->setFocus();
        form->CParite->showPopup();
        QAbstractItemView *list = form->CParite->view();
        QTRY_VERIFY(list->isVisible());
        list->setCurrentIndex(list->model()->index(2, 0));
        QTest::keyClick(list, Qt::Key_Return);
        QTRY_VERIFY(!list->isVisible());
        QCOMPARE(form->CParite->currentIndex(), 2);
        QCOMPARE(QApplication::focusWidget(), form->CParite);
    }

    // Exactly one separator is added at the end: "/" stays "/", and "/tmp/" is not doubled.
    void appDirEndsInOneSeparator_data() {
        QTest::addColumn<QString>("settingsFolder");
        QTest::addColumn<QString>("appDir");
        QTest::newRow("root") << "/"
                              << "/";
        QTest::newRow("trailing separator") << "/tmp/"
                                            << "/tmp/";
        QTest::newRow("none") << "/tmp"
                              << "/tmp/";
    }
    void appDirEndsInOneSeparator() {
        QFETCH(QString, settingsFolder);
        QFETCH(QString, appDir);
        // The fixture window is destroyed first, so the stack window is the only one; it is
        // destroyed at the end of the slot, before cleanup checks.
        form.reset();
        TMainForm window(nullptr, settingsFolder);
        QCOMPARE(window.appDir(), appDir);
    }

    // Shift+Return on a focused button does not press it; a plain Return, sent straight to the
    // button, runs the self-test once.
    void enterPressesTheFocusedButton() {
        form->BitBtn3->setFocus();
        QTest::keyClick(form->BitBtn3, Qt::Key_Return, Qt::ShiftModifier);
        QVERIFY(stub::callsTo("TestNoDll").empty());
        QTest::keyClick(form->BitBtn3, Qt::Key_Return);
        QCOMPARE(stub::callsTo("TestNoDll").size(), size_t(1));
        QCOMPARE(boxes().size(), size_t(1));
    }

    // Escape closes nothing, in a field or on "Fermer"; Return on "Fermer" hides the window and
    // makes no library call beyond taking late answers.
    void escapeKeepsTheWindowAndEnterOnCloseClosesIt() {
        form->ENumPort->setFocus();
        QTest::keyClick(form->ENumPort, Qt::Key_Escape);
        form->BitBtn9->setFocus();
        QTest::keyClick(form->BitBtn9, Qt::Key_Escape);
        QVERIFY(form->isVisible());
        QTest::keyClick(form->BitBtn9, Qt::Key_Return);
        QVERIFY(!form->isVisible());
        QVERIFY(onlyLateAnswersTaken());
    }

    // "&Fermer" makes Alt+F its shortcut. Closing with the link open does not call
    // FinaliseConcert.
    void closeButtonClosesWithoutLibraryCall() {
        openLink();
        QCOMPARE(form->BitBtn9->text(), QStringLiteral("&Fermer"));
        QVERIFY(!form->BitBtn9->icon().isNull());
        form->BitBtn9->click();
        QVERIFY(!form->isVisible());
        // Only the late answers are taken: the link is left as it is.
        QVERIFY(onlyLateAnswersTaken());
    }

    // Closing the window while the link is open shows a late answer that
    // came since the last report before the program ends.
    void closingShowsALateAnswerFirst() {
        // One late answer for till 5, status '0', 250 cents, card type '1'. The box must open with
        // the accepted transaction and 2.50 under the dot separator set in init; only the start of
        // the text is checked.
        openLink();
        stub::script().lateAnswers = {{0, {5, '0', 250, "978", '1'}}};
        form->BitBtn9->click();
        QVERIFY(!form->isVisible());
        QCOMPARE(boxes().size(), size_t(1));
        QVERIFY2(boxes()[0].text.startsWith(
                     QStringLiteral(u"Réponse tardive du terminal : transaction acceptée.\r\n"
                                    u"\r\nMontant : 2.50 €\r\nType de carte : Bancaire\r\n"
                                    u"Caisse : 5\r\n")),
                 qPrintable(boxes()[0].text));
    }

    // Everything is enabled, including "Initialisation", which SetLinkControls(true) disables, so
    // no control is skipped. Sixteen Tab presses walk the list, and the last one wraps from
    // "Fermer" back to "Initialisation".
    void tabOrderFollowsTheForm() {
        form->SetLinkControls(true);
        form->BtFini->setEnabled(true);
        form->BtInit->setEnabled(true);
        const QStringList order{"BtInit",  "ENumPort", "CVitesse", "CBits",   "CParite", "CArret",
                                "BtFini",  "BitBtn3",  "ECaisse",  "EMnt",    "btDebit", "btCredit",
                                "btAnnul", "btDuplic", "btCheque", "BitBtn9", "BtInit"};
        form->BtInit->setFocus();
        for (qsizetype i = 1; i < order.size(); ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget()->objectName(), order[i]);
        }
    }
};

// Creates the QApplication and runs each private slot between init and cleanup; because the class
// with Q_OBJECT is defined in this .cpp, the generated moc file is included at the end.
QTEST_MAIN(MainWindowTest)
#include "test_main_window.moc"
