// The tool's windows with the real library and the terminal simulator on a
// pseudo-terminal: opening and closing the link, an accepted debit, a refusal,
// a stop during a slow answer, a terminal that never answers, and a box kept
// open during a request while the library serves the line.
#include "gui_support.h"
#include "simulator_process.h"

#include "numbers.h"
#include "uMainTest.h"
#include "uTransaction.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

using concert_test::ScopedEnv;
using concert_test::SimulatorProcess;

namespace {

// On X11, whether `upper` is stacked above `lower`, compared through their
// top-level ancestors (a window manager's frames) among the root's children,
// which the server lists from bottom to top. std::nullopt on other platforms.
std::optional<bool> stackedAbove(QWidget *upper, QWidget *lower) {
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection())
        return std::nullopt;
    xcb_connection_t *connection = x11->connection();
    xcb_window_t root = XCB_NONE;
    const auto children = [&](xcb_window_t window, xcb_window_t *parent) {
        std::vector<xcb_window_t> list;
        xcb_query_tree_reply_t *tree =
            xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr);
        if (!tree)
            return list;
        root = tree->root;
        if (parent)
            *parent = tree->parent;
        const xcb_window_t *first = xcb_query_tree_children(tree);
        list.assign(first, first + xcb_query_tree_children_length(tree));
        std::free(tree);
        return list;
    };
    const auto topLevel = [&](xcb_window_t window) {
        for (;;) {
            xcb_window_t parent = XCB_NONE;
            children(window, &parent);
            if (parent == XCB_NONE || parent == root)
                return window;
            window = parent;
        }
    };
    const xcb_window_t upperFrame = topLevel(static_cast<xcb_window_t>(upper->winId()));
    const xcb_window_t lowerFrame = topLevel(static_cast<xcb_window_t>(lower->winId()));
    const std::vector<xcb_window_t> stack = children(root, nullptr);
    const auto position = [&](xcb_window_t window) {
        return std::find(stack.begin(), stack.end(), window) - stack.begin();
    };
    return position(upperFrame) > position(lowerFrame);
}

} // namespace

class ToolEndToEndTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir folder;
    std::unique_ptr<SimulatorProcess> simulator;
    std::unique_ptr<ScopedEnv> com1;
    std::unique_ptr<TMainForm> form;
    std::unique_ptr<BoxRecorder> recorder;
    ScopedEnv noTrace{"VANTELO_TRACE", std::nullopt};

    QStringList shown() const {
        QStringList list;
        for (const ShownBox &box : recorder->boxes())
            list << box.caption + u'|' + box.text;
        return list;
    }

    // The simulator with these options on COM1, the window, the link open.
    void start(std::vector<std::string> simulatorArguments) {
        simulator = std::make_unique<SimulatorProcess>(std::move(simulatorArguments));
        com1 = std::make_unique<ScopedEnv>("VANTELO_COM1", simulator->devicePath());
        form = std::make_unique<TMainForm>(nullptr, folder.path());
        form->show();
        form->BtInit->click();
        QCOMPARE(shown(), QStringList());
        QVERIFY(form->BtFini->isEnabled());
        QVERIFY(form->btDebit->isEnabled());
    }

private slots:
    void init() {
        QVERIFY(folder.isValid());
        QFile::remove(folder.filePath(QStringLiteral("ConfigCOM.ini")));
        concert::overrideSeparators(concert::Separators{u'.', u','});
        recorder = std::make_unique<BoxRecorder>();
    }

    void cleanup() {
        // The test's own box handler speaks of its locals, gone by now; the
        // boxes "Finalisation" may still show are only recorded.
        if (recorder)
            recorder->whileOpen = nullptr;
        if (form && form->BtFini->isEnabled())
            form->BtFini->click();
        form.reset();
        recorder.reset();
        com1.reset();
        simulator.reset();
        QCOMPARE(TransactionForm, nullptr);
        QCOMPARE(visibleWindowCount(), 0);
        concert::overrideSeparators(std::nullopt);
    }

    void initialisationOpensAndFinalisationCloses() {
        start({});
        QVERIFY(QFile::exists(folder.filePath(QStringLiteral("ConfigCOM.ini"))));
        form->BtFini->click();
        QVERIFY(form->BtInit->isEnabled());
        QVERIFY(!form->btDebit->isEnabled());
        QCOMPARE(shown(), QStringList());
        // The link opens again on the same line.
        form->BtInit->click();
        QVERIFY(form->BtFini->isEnabled());
        QCOMPARE(shown(), QStringList());
    }

    void unopenablePortIsReported() {
        com1 = std::make_unique<ScopedEnv>(
            "VANTELO_COM1", folder.filePath(QStringLiteral("no-such-device")).toStdString());
        form = std::make_unique<TMainForm>(nullptr, folder.path());
        form->show();
        form->BtInit->click();
        QCOMPARE(shown(), QStringList{"Erreur|Erreur ouverture du port Com"});
        QCOMPARE(recorder->boxes()[0].detail,
                 QStringLiteral(u"Périphérique introuvable.\r\nPériphérique : ") +
                     folder.filePath(QStringLiteral("no-such-device")));
        QVERIFY(form->BtInit->isEnabled());
    }

    // The device and the system's or the server's words that the library
    // gives beside its text reach the box whole, separators and all.
    void openFailureShowsTheDeviceAndTheSystemsWords_data() {
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("detail");
        const QString file = folder.filePath(QStringLiteral("ma ligne: (1)"));
        QTest::newRow("not a serial device")
            << file
            << QStringLiteral(u"Ce périphérique n'est pas un port série.\r\nPériphérique : ") +
                   file + QStringLiteral(u"\r\nMessage du système : ") +
                   QString::fromLocal8Bit(std::strerror(ENOTTY));
        // A loopback port with nothing listening: bound, then closed.
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        QVERIFY(s >= 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        const bool bound = bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                           getsockname(s, reinterpret_cast<sockaddr *>(&address), &size) == 0;
        close(s);
        QVERIFY(bound);
        const int port = ntohs(address.sin_port);
        const QString url = QStringLiteral("socket://127.0.0.1:%1").arg(port);
        QTest::newRow("device server refused")
            << url
            << QStringLiteral(u"Ouverture du périphérique impossible.\r\nPériphérique : ") + url +
                   QStringLiteral(u"\r\nMessage du système : connexion refusée : 127.0.0.1:%1")
                       .arg(port);
    }
    void openFailureShowsTheDeviceAndTheSystemsWords() {
        QFETCH(QString, device);
        QFETCH(QString, detail);
        if (!device.startsWith(QStringLiteral("socket:"))) {
            QFile file(device);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("x");
        }
        com1 = std::make_unique<ScopedEnv>("VANTELO_COM1", device.toStdString());
        form = std::make_unique<TMainForm>(nullptr, folder.path());
        form->show();
        form->BtInit->click();
        QCOMPARE(shown(), QStringList{"Erreur|Erreur ouverture du port Com"});
        QCOMPARE(recorder->boxes()[0].detail, detail);
    }

    void acceptedDebitNamesTheCardType() {
        start({"--card-type", "M"});
        form->ECaisse->setText(QStringLiteral("3"));
        form->EMnt->setText(QStringLiteral("12.5"));
        form->btDebit->click();
        QCOMPARE(shown(), (QStringList{"Information|Transaction acceptée.",
                                       "Information|Type de carte: \r\n\r\nModeus"}));
        // The simulator's request line may arrive just after the answer.
        QVERIFY(simulator->waitForRequests(1, std::chrono::seconds(5)));
        const auto requests = simulator->requests();
        QCOMPARE(requests.size(), size_t(1));
        QCOMPARE(requests[0].till, 3);
        QCOMPARE(requests[0].amountCents, 1250LL);
        QCOMPARE(requests[0].paymentMode, '1');
        QCOMPARE(requests[0].type, '0');
    }

    void acceptedChequeIsReportedAsCheque() {
        start({});
        form->btCheque->click();
        QCOMPARE(shown(), (QStringList{"Information|Transaction acceptée.",
                                       "Information|Type de carte: \r\n\r\nChèque"}));
        QVERIFY(simulator->waitForRequests(1, std::chrono::seconds(5)));
        QCOMPARE(simulator->requests().size(), size_t(1));
    }

    void refusalIsReported() {
        start({"--status", "7"});
        form->btCredit->click();
        QCOMPARE(shown(), QStringList{"Erreur|Transaction non aboutie !"});
        QCOMPARE(recorder->boxes()[0].detail,
                 QStringLiteral(u"Transaction refusée par le terminal."));
        QVERIFY(simulator->waitForRequests(1, std::chrono::seconds(5)));
        QCOMPARE(simulator->requests().at(0).type, '1');
    }

    void annulerStopsASlowAnswer() {
        start({"--think", "5000"});
        ScopedEnv answerTimeout("VANTELO_ANSWER_TIMEOUT", "30");
        QElapsedTimer sinceStop;
        // Once the terminal has the request, the operator presses "Annuler";
        // this runs from the library's wait, through the registered callback.
        QTimer poll;
        connect(&poll, &QTimer::timeout, this, [&] {
            if (TransactionForm && !simulator->requests().empty()) {
                poll.stop();
                sinceStop.start();
                TransactionForm->SpeedButton1->click();
            }
        });
        poll.start(10);
        qint64 elapsedAtReport = -1;
        recorder->whileOpen = [&](const ShownBox &) {
            if (elapsedAtReport < 0 && sinceStop.isValid())
                elapsedAtReport = sinceStop.elapsed();
        };
        form->btDebit->click();
        QCOMPARE(shown(), QStringList{"Erreur|Transaction non aboutie !"});
        QVERIFY(sinceStop.isValid());
        // Well before the terminal's answer would have come.
        QVERIFY2(elapsedAtReport >= 0 && elapsedAtReport < 3000,
                 qPrintable(QString::number(elapsedAtReport)));
    }

    // The self-test's box, opened from the library's wait once the terminal
    // has the request, stays open while the terminal thinks and answers, and
    // longer than the terminal's three enquiries of T_ACK each: the library
    // serves the line meanwhile, so the debit is accepted. The box stands
    // above the always-on-top transaction window.
    void boxKeptOpenDuringADebitLosesNothing() {
        start({"--think", "300"});
        // A lost answer fails the request soon after the box closes.
        ScopedEnv answerTimeout("VANTELO_ANSWER_TIMEOUT", "6");
        QTimer poll;
        connect(&poll, &QTimer::timeout, this, [&] {
            if (TransactionForm && !simulator->requests().empty()) {
                poll.stop();
                form->BitBtn3->click();
            }
        });
        poll.start(10);
        bool ownedByTransactionWindow = false, onTop = false, requestRunning = false;
        bool answeredWhileOpen = false;
        std::optional<bool> stacked;
        recorder->whileOpen = [&](const ShownBox &box) {
            if (!box.text.startsWith(QStringLiteral("Le numéro renvoyé")))
                return;
            QWidget *shownBox = QApplication::activeModalWidget();
            ownedByTransactionWindow =
                TransactionForm && shownBox->parentWidget() == TransactionForm;
            onTop = shownBox->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
            QTest::qWait(4000);
            requestRunning = TransactionForm != nullptr;
            for (const auto &event : simulator->events())
                answeredWhileOpen = answeredWhileOpen || event.at("event") == "answer";
            if (TransactionForm)
                stacked = stackedAbove(shownBox, TransactionForm);
        };
        form->btDebit->click();
        QCOMPARE(shown(),
                 (QStringList{"Information|Le numéro renvoyé doit être 16.\r\n\r\nRésultat = 16",
                              "Information|Transaction acceptée.",
                              "Information|Type de carte: \r\n\r\nBancaire"}));
        // The terminal sent its answer while the box was open, and the request
        // was still under way when the box closed: the acceptance above was
        // read by the library meanwhile.
        QVERIFY(answeredWhileOpen);
        QVERIFY(requestRunning);
        QVERIFY(ownedByTransactionWindow);
        QVERIFY(onTop);
        if (stacked)
            QVERIFY2(*stacked, "the box is stacked below the transaction window");
    }

    // The line lost under a request, then back under its name: the next
    // request goes through, with no "Finalisation" then "Initialisation".
    void lineThatComesBackNeedsNoFinalisation() {
        const QString link = folder.filePath(QStringLiteral("com1"));
        const QString script = folder.filePath(QStringLiteral("hangup.jsonl"));
        QFile file(script);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{\"hangup_mid_request\":true}\n");
        file.close();
        simulator = std::make_unique<SimulatorProcess>(std::vector<std::string>{
            "--link", link.toStdString(), "--script", script.toStdString()});
        com1 = std::make_unique<ScopedEnv>("VANTELO_COM1", link.toStdString());
        form = std::make_unique<TMainForm>(nullptr, folder.path());
        form->show();
        form->BtInit->click();
        QCOMPARE(shown(), QStringList());
        form->btDebit->click();
        QCOMPARE(shown(), QStringList{"Erreur|Requête transaction échouée !"});
        QVERIFY(simulator->waitForEvents("ready", 2, std::chrono::seconds(5)));
        QVERIFY(form->btDebit->isEnabled());
        form->btDebit->click();
        QCOMPARE(shown().size(), 3);
        QCOMPARE(shown().at(1), QStringLiteral("Information|Transaction acceptée."));
    }

    // The terminal accepts after "Annuler": the library keeps its late
    // answer, and the tool shows it before the next request, which it holds
    // back; pressed again, the button sends that request.
    void lateAcceptanceIsShownBeforeTheNextRequest() {
        const QString tracePath = folder.filePath(QStringLiteral("late-answer-trace"));
        QFile::remove(tracePath);
        // The line thread notes in the trace that it kept the answer.
        ScopedEnv trace("VANTELO_TRACE", tracePath.toStdString());
        ScopedEnv answerTimeout("VANTELO_ANSWER_TIMEOUT", "5");
        // Late enough for the stopped request's box to have closed first.
        start({"--late-answers", "1:2000", "--card-type", "M"});
        form->ECaisse->setText(QStringLiteral("3"));
        form->EMnt->setText(QStringLiteral("12.5"));
        QTimer poll;
        connect(&poll, &QTimer::timeout, this, [&] {
            if (TransactionForm && !simulator->requests().empty()) {
                poll.stop();
                TransactionForm->SpeedButton1->click();
            }
        });
        poll.start(10);
        form->btDebit->click();
        QCOMPARE(shown(), QStringList{"Erreur|Transaction non aboutie !"});
        QCOMPARE(recorder->boxes()[0].detail, QStringLiteral(u"Demande arrêtée par l'opérateur."));
        const auto kept = [&] {
            QFile file(tracePath);
            return file.open(QIODevice::ReadOnly) && file.readAll().contains("late answer kept");
        };
        QTRY_VERIFY_WITH_TIMEOUT(kept(), 10000);

        recorder->clear();
        form->btDebit->click();
        QCOMPARE(shown().size(), 1);
        const QString box = shown()[0];
        QVERIFY2(
            box.startsWith(QStringLiteral(
                u"Information|Réponse tardive du terminal au débit : transaction acceptée.\r\n\r\n"
                u"Montant : 12.50 €\r\nType de carte : Modeus\r\nCaisse : 3\r\n"
                u"Reçue le ")),
            qPrintable(box));
        QVERIFY2(box.endsWith(QStringLiteral(u"La nouvelle demande n'a pas été envoyée : appuyez "
                                             u"de nouveau sur le bouton pour l'envoyer.")),
                 qPrintable(box));
        QCOMPARE(simulator->requests().size(), size_t(1));

        recorder->clear();
        form->btDebit->click();
        QCOMPARE(shown(), (QStringList{"Information|Transaction acceptée.",
                                       "Information|Type de carte: \r\n\r\nModeus"}));
        QVERIFY(simulator->waitForRequests(2, std::chrono::seconds(5)));
        QCOMPARE(simulator->requests().at(1).amountCents, 1250LL);
        QFile::remove(tracePath);
    }

    // The terminal accepts a 12.50 debit for another amount or in another
    // currency: after "Transaction acceptée." and its card type, a warning
    // gives what it accepted and what was asked.
    void acceptanceForAnotherAmountIsWarned_data() {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("warning");
        QTest::newRow("1.00") << "--other-amount"
                              << "1:100"
                              << QStringLiteral(
                                     u"Le terminal a accepté la transaction pour un autre montant "
                                     u"que celui demandé.\r\n\r\nMontant accepté : 1.00 €\r\n"
                                     u"Montant demandé : 12.50 €\r\n\r\nVérifiez le ticket du "
                                     u"terminal.");
        QTest::newRow("dollars")
            << "--other-currency"
            << "1:840"
            << QStringLiteral(u"Le terminal a accepté la transaction dans une autre devise "
                              u"que l'euro.\r\n\r\nMontant accepté : 12.50 dans la "
                              u"devise de code 840 (et non en euros)\r\nMontant demandé "
                              u": 12.50 €\r\n\r\nVérifiez le ticket du terminal.");
    }
    void acceptanceForAnotherAmountIsWarned() {
        QFETCH(QString, option);
        QFETCH(QString, value);
        QFETCH(QString, warning);
        start({option.toStdString(), value.toStdString()});
        form->EMnt->setText(QStringLiteral("12.5"));
        form->btDebit->click();
        QCOMPARE(shown(), (QStringList{"Information|Transaction acceptée.",
                                       "Information|Type de carte: \r\n\r\nBancaire",
                                       "Avertissement|" + warning}));
        QCOMPARE(recorder->boxes()[2].icon, QMessageBox::Warning);
    }

    // "Débit" gets no answer in time; the operator presses "Débit" again,
    // and the terminal's late acceptance meets that request's start: the
    // library holds it back, and the tool shows the acceptance, named as the
    // debit's, with the words that the new request was not sent.
    void lateAcceptanceMeetingTheNextRequestHoldsItBack() {
        ScopedEnv answerTimeout("VANTELO_ANSWER_TIMEOUT", "0.5");
        start({"--late-answers", "1:1500", "--card-type", "M"});
        form->ECaisse->setText(QStringLiteral("3"));
        form->EMnt->setText(QStringLiteral("12.5"));
        form->btDebit->click();
        QCOMPARE(shown(), QStringList{"Erreur|Transaction non aboutie !"});
        recorder->clear();
        form->btDebit->click();
        QCOMPARE(shown().size(), 1);
        const QString box = shown()[0];
        QVERIFY2(box.startsWith(QStringLiteral(
                     u"Information|Réponse tardive du terminal au débit : transaction "
                     u"acceptée.\r\n\r\nMontant : 12.50 €\r\nType de carte : Modeus\r\n"
                     u"Caisse : 3\r\n")),
                 qPrintable(box));
        QVERIFY2(box.endsWith(QStringLiteral(
                     u"Le paiement précédent a donc bien été effectué. La nouvelle demande n'a "
                     u"pas été envoyée : appuyez de nouveau sur le bouton pour l'envoyer.")),
                 qPrintable(box));
        // The second debit never reached the terminal.
        QCOMPARE(simulator->requests().size(), size_t(1));
    }

    // After a stopped request, "Finalisation" and closing the window wait a
    // few seconds for its answer in a small box: an answer that comes is
    // shown, and the box's button ends the wait at once.
    void closingAfterAStopWaitsForTheAnswer_data() {
        QTest::addColumn<bool>("finalisation"); // else the window is closed
        QTest::addColumn<bool>("stopWaiting");
        QTest::newRow("closing the window") << false << false;
        QTest::newRow("finalisation") << true << false;
        QTest::newRow("finalisation, the wait stopped") << true << true;
    }
    void closingAfterAStopWaitsForTheAnswer() {
        QFETCH(bool, finalisation);
        QFETCH(bool, stopWaiting);
        ScopedEnv answerTimeout("VANTELO_ANSWER_TIMEOUT", "30");
        start({"--think", "2500"});
        QTimer stopper;
        connect(&stopper, &QTimer::timeout, this, [&] {
            if (TransactionForm && !simulator->requests().empty()) {
                stopper.stop();
                TransactionForm->SpeedButton1->click();
            }
        });
        stopper.start(10);
        form->btDebit->click();
        QCOMPARE(shown(), QStringList{"Erreur|Transaction non aboutie !"});
        recorder->clear();

        QString waitText;
        QTimer watcher;
        connect(&watcher, &QTimer::timeout, this, [&] {
            QWidget *modal = QApplication::activeModalWidget();
            if (!modal || modal->objectName() != QStringLiteral("lateAnswerWait") ||
                !waitText.isEmpty())
                return;
            waitText = modal->findChild<QLabel *>()->text();
            if (stopWaiting)
                modal->findChild<QPushButton *>()->click();
        });
        watcher.start(10);
        QElapsedTimer took;
        took.start();
        if (finalisation)
            form->BtFini->click();
        else
            form->close();
        watcher.stop();
        QCOMPARE(waitText, QStringLiteral(u"Attente de la réponse du terminal à la dernière "
                                          u"demande (5 secondes au plus)…"));
        if (stopWaiting) {
            QVERIFY2(took.elapsed() < 2000, qPrintable(QString::number(took.elapsed())));
            QCOMPARE(shown(), QStringList());
        } else {
            QCOMPARE(shown().size(), 1);
            QVERIFY2(shown()[0].startsWith(QStringLiteral(
                         u"Information|Réponse tardive du terminal au débit : transaction "
                         u"acceptée.")),
                     qPrintable(shown()[0]));
            QVERIFY2(!shown()[0].contains(QStringLiteral(u"La nouvelle demande")),
                     qPrintable(shown()[0]));
        }
        if (finalisation)
            QVERIFY(form->BtInit->isEnabled());
        else
            QVERIFY(!form->isVisible());
    }

    void silentTerminalFailsTheRequest() {
        start({"--silent"});
        form->btDuplic->click();
        QCOMPARE(shown(), QStringList{"Erreur|Requête transaction échouée !"});
        QCOMPARE(recorder->boxes()[0].detail,
                 QStringLiteral(u"Le terminal n'a pas pris en compte la demande."));
        QVERIFY(simulator->requests().empty());
    }
};

QTEST_MAIN(ToolEndToEndTest)
#include "test_tool_e2e.moc"
