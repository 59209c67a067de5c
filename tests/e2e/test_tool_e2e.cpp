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
#include <QTemporaryDir>
#include <QtTest>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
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
        QCOMPARE(recorder->boxes()[0].detail, folder.filePath(QStringLiteral("no-such-device")) +
                                                  QStringLiteral(": no such device"));
        QVERIFY(form->BtInit->isEnabled());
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
        QVERIFY2(recorder->boxes()[0].detail.startsWith(QStringLiteral("refused by the terminal")),
                 qPrintable(recorder->boxes()[0].detail));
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
        std::optional<bool> stacked;
        qint64 openFor = 0;
        recorder->whileOpen = [&](const ShownBox &box) {
            if (!box.text.startsWith(QStringLiteral("Le numéro renvoyé")))
                return;
            QWidget *shownBox = QApplication::activeModalWidget();
            ownedByTransactionWindow =
                TransactionForm && shownBox->parentWidget() == TransactionForm;
            onTop = shownBox->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
            QElapsedTimer open;
            open.start();
            QTest::qWait(4000);
            openFor = open.elapsed();
            requestRunning = TransactionForm != nullptr;
            if (TransactionForm)
                stacked = stackedAbove(shownBox, TransactionForm);
        };
        form->btDebit->click();
        QCOMPARE(shown(),
                 (QStringList{"Information|Le numéro renvoyé doit être 16.\r\n\r\nRésultat = 16",
                              "Information|Transaction acceptée.",
                              "Information|Type de carte: \r\n\r\nBancaire"}));
        QVERIFY2(openFor >= 4000, qPrintable(QString::number(openFor)));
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

    void silentTerminalFailsTheRequest() {
        start({"--silent"});
        form->btDuplic->click();
        QCOMPARE(shown(), QStringList{"Erreur|Requête transaction échouée !"});
        QVERIFY(simulator->requests().empty());
    }
};

QTEST_MAIN(ToolEndToEndTest)
#include "test_tool_e2e.moc"
