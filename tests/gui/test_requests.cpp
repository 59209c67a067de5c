// The five requests against the stand-in library: the checks, the arguments,
// the transaction window, the stop request, the outcome report and the
// clean-up after an error.
#include "gui_support.h"
#include "stub_vantelo.h"

#include "messageboxes.h"
#include "numbers.h"
#include "uMainTest.h"
#include "uTransaction.h"

#include <vantelo.h>

#include <QApplication>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <stdexcept>

#include <time.h>

using concert::Separators;

namespace {

// Links a main-form button's object name to the library entry point it must call and to its kind
// number. The tests treat kind 5 as the cheque: its card type going in is not checked, and its
// acceptance is always reported as a cheque.
struct RequestButton {
    const char *button;
    const char *entryPoint;
    int kind;
};

// The row order matters. Data rows pass an index into this table, and eachButtonCallsItsEntryPoint
// uses that same index into its list of window prefixes. The rows must therefore stay in the order
// débit, crédit, annulation, duplicata, chèque.
const RequestButton requestButtons[] = {{"btDebit", "DebitCB", 1},
                                        {"btCredit", "CreditCB", 2},
                                        {"btAnnul", "AnnulationCB", 3},
                                        {"btDuplic", "DuplicataCB", 4},
                                        {"btCheque", "Cheque", 5}};

// Turns each recorded box into "caption|text" so that a whole sequence of boxes can be compared
// with a single QStringList. The detail and the icon are dropped here, so tests check them
// separately where they matter.
QStringList texts(const std::vector<ShownBox> &boxes) {
    QStringList list;
    for (const ShownBox &box : boxes)
        list << box.caption + u'|' + box.text;
    return list;
}

// The calls that do something: the requests, the stop, the link; not the
// taking of late answers or the reading of the last answer.
std::vector<stub::Call> entryCalls() {
    // The recorded order is kept, so index 0 is the first call that did something.
    // stopBeforeTheCallStillReachesTheLibrary relies on this to see the stop ahead of the request.
    std::vector<stub::Call> list;
    for (const stub::Call &call : stub::calls())
        if (call.entryPoint != "TakeLateAnswer" && call.entryPoint != "GetLastAnswer")
            list.push_back(call);
    return list;
}

// Unlike entryCalls, this keeps every recorded call, the late-answer polls included. A test can
// then check the exact sequence of polls around a request.
QStringList callNames() {
    QStringList names;
    for (const stub::Call &call : stub::calls())
        names << QString::fromStdString(call.entryPoint);
    return names;
}

// 17/12/2026 13:03:27 UTC: 14:03:27 in the tests' time zone (UTC+1 in winter).
constexpr int64_t lateAnswerTime = 1797512607000;

// The time is fixed, and the till, card type and currency have defaults. lateAnswer('0', 1250)
// therefore gives exactly the box held in lateAcceptance1250, with the 1250 cents shown as 12.50.
stub::Script::LateAnswer lateAnswer(char status, int32_t amountCents, int32_t till = 3,
                                    char cardType = 'M', std::string currency = "978") {
    return {lateAnswerTime, {till, status, amountCents, std::move(currency), cardType}};
}

// The amount reads 12.50 because init forces the dot as the decimal separator. The date and hour
// come from lateAnswerTime read in the time zone set by initTestCase. Later tests reuse this text
// as it stands, or with "terminal : " replaced.
const QString lateAcceptance1250 =
    QStringLiteral(u"Information|Réponse tardive du terminal : transaction acceptée.\r\n\r\n"
                   u"Montant : 12.50 €\r\nType de carte : Modeus\r\nCaisse : 3\r\n"
                   u"Reçue le 17/12/2026 à 14:03:27");
// Of an answer to no request the tool knows of: what it did is not known.
const QString notSentNote = QStringLiteral(
    u"\r\n\r\nLa transaction précédente a donc bien été effectuée. La nouvelle demande n'a "
    u"pas été envoyée : appuyez de nouveau sur le bouton pour l'envoyer.");

} // namespace

// init gives each test a freshly linked main form and an empty box recorder. cleanup then requires
// that no transaction window is left and that no window at all stays visible.
class RequestsTest : public QObject {
    Q_OBJECT

private:
    // Created once with the test object, so every form in every test gets the same temporary path.
    // The folder is removed when the test object goes.
    QTemporaryDir folder;
    // Rebuilt in each init. In cleanup it is destroyed before the recorder, so boxes shown while
    // the form closes are still recorded.
    std::unique_ptr<TMainForm> form;
    std::unique_ptr<BoxRecorder> recorder;

    // The boxes recorded since init or since the last clear(), in the order they were shown.
    const std::vector<ShownBox> &boxes() const { return recorder->boxes(); }
    // Finds a button by object name so that table-driven tests can press it from a string. It
    // returns null if no child has that name.
    QPushButton *button(const QString &name) { return form->findChild<QPushButton *>(name); }

private slots:
    // Runs once before every test. tzset makes the C library read TZ at once, so every later
    // local-time conversion of a late answer's time uses this rule.
    void initTestCase() {
        // A time zone of its own (a POSIX rule, no zone files needed), so that
        // the local time of a late answer is known.
        qputenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
        tzset();
    }

    // The separators are forced to a dot for decimals and a comma for thousands. Expected texts
    // such as "1,234.57 €" then do not depend on the machine's locale.
    void init() {
        concert::overrideSeparators(Separators{u'.', u','});
        stub::reset();
        recorder = std::make_unique<BoxRecorder>();
        form = std::make_unique<TMainForm>(nullptr, folder.path());
        form->show();
        form->activateWindow();
        // Waiting for activation makes sure that key clicks and modal boxes go to this form and
        // not to the window of a previous test.
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        // Pressing the link button is what enables the request buttons. The second reset wipes the
        // calls it made, so each test sees only its own calls.
        form->BtInit->click();
        QVERIFY(form->btDebit->isEnabled());
        stub::reset();
    }

    // TransactionForm is a global that must be back to null after every test. A non-null value
    // means a request window leaked out of the test.
    void cleanup() {
        QCOMPARE(TransactionForm, nullptr);
        form.reset();
        recorder.reset();
        // Checked after both resets, so a box or window left open by the test fails here rather
        // than in the next test.
        QCOMPARE(visibleWindowCount(), 0);
        concert::overrideSeparators(std::nullopt);
    }

    // The window manager's close (or Alt+F4) during a request: refused, and it
    // asks the library to stop; the window goes only when the handler ends.
    void closeRequestStopsTheRequestAndKeepsTheWindow() {
        bool stillShown = false;
        // duringTransaction runs inside the library call, while the transaction window is up.
        // close() returning false shows that the close was refused.
        stub::script().duringTransaction = [&] {
            QVERIFY(!TransactionForm->close());
            stillShown = TransactionForm && TransactionForm->isVisible();
        };
        // Result 7 gives "Transaction non aboutie !", the report of a request the library stopped.
        stub::script().transactionResult = 7;
        form->btDebit->click();
        QVERIFY(stillShown);
        QCOMPARE(stub::callsTo("StopTransac").size(), size_t(1));
        QCOMPARE(texts(boxes()), QStringList{"Erreur|Transaction non aboutie !"});
    }

    // "Transaction non aboutie !" and "Requête transaction échouée !" say why
    // under their text, in French from the outcome code, with the device and
    // the system's words the library gives beside its text (and why the
    // device was not back); other results show none.
    void failedRequestShowsTheReasonInFrench_data() {
        // result is the library's return value and picks the box's text. outcome picks the French
        // reason. device, systemMessage and cause are the extra fields the library gives beside
        // its own text.
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("libraryText");
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("systemMessage");
        QTest::addColumn<int>("cause");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("detail");
        QTest::newRow("refused") << 7 << 3 << "refused by the terminal (status '7')" << "" << ""
                                 << 0 << "Transaction non aboutie !"
                                 << "Transaction refusée par le terminal.";
        QTest::newRow("stopped") << 7 << 4 << "stopped by the operator" << "" << "" << 0
                                 << "Transaction non aboutie !"
                                 << "Demande arrêtée par l'opérateur.";
        QTest::newRow("no answer") << 7 << 5 << "no answer from the terminal within 180 s" << ""
                                   << "" << 0 << "Transaction non aboutie !"
                                   << "Pas de réponse du terminal dans le délai imparti.";
        // The device name itself contains ": ". Because the device is given in its own field, the
        // reason must show it whole instead of splitting the library text at a colon.
        QTest::newRow("line lost, the link's device with a colon and spaces")
            << 7 << 9 << "line lost: /tmp/ma ligne: 1: Input/output error" << "/tmp/ma ligne: 1"
            << "Input/output error" << 0 << "Transaction non aboutie !"
            << QStringLiteral(u"Liaison avec le terminal perdue.\r\nPériphérique : /tmp/ma "
                              u"ligne: 1\r\nMessage du système : Input/output error\r\n\r\n"
                              u"Le terminal a peut-être effectué la transaction : regardez son "
                              u"ticket avant de la demander de nouveau.");
        // Result 6 gives "Requête transaction échouée !". A lost line while sending shows device
        // and system message, but no advice to check the ticket.
        QTest::newRow("not delivered") << 6 << 6 << "the terminal did not take the request" << ""
                                       << "" << 0
                                       << QStringLiteral(u"Requête transaction échouée !")
                                       << "Le terminal n'a pas pris en compte la demande.";
        QTest::newRow("line lost while sending")
            << 6 << 9 << "line lost: /tmp/ma ligne: 1: No such device" << "/tmp/ma ligne: 1"
            << "No such device" << 0 << QStringLiteral(u"Requête transaction échouée !")
            << QStringLiteral(u"Liaison avec le terminal perdue.\r\nPériphérique : /tmp/ma "
                              u"ligne: 1\r\nMessage du système : No such device");
        QTest::newRow("line lost, the device not back")
            << 6 << 9 << "line lost, not back: /dev/ttyUSB0: no such device" << "/dev/ttyUSB0"
            << "" << 20 << QStringLiteral(u"Requête transaction échouée !")
            << QStringLiteral(u"Liaison avec le terminal perdue.\r\nLe périphérique n'est pas "
                              u"revenu : Périphérique introuvable.\r\nPériphérique : /dev/ttyUSB0");
        // An outcome the form does not know falls back to "Raison inconnue (code N) : " followed
        // by the library's own text, here with N = 99.
        QTest::newRow("unknown code") << 7 << 99 << "something new" << "" << "" << 0
                                      << "Transaction non aboutie !"
                                      << "Raison inconnue (code 99) : something new";
        // Result 5 gets no detail even though an outcome and a library text are set. Only results
        // 6 and 7 carry a reason.
        QTest::newRow("refused card type: no reason") << 5 << 13 << "card type 'Z' unknown" << ""
                                                      << "" << 0 << "Type transaction inconnu !"
                                                      << "";
    }
    // All the outcome fields are set in the script before the click. Exactly one box is expected:
    // the failure with its detail, and no card-type box after it.
    void failedRequestShowsTheReasonInFrench() {
        QFETCH(int, result);
        QFETCH(int, outcome);
        QFETCH(QString, libraryText);
        QFETCH(QString, device);
        QFETCH(QString, systemMessage);
        QFETCH(int, cause);
        QFETCH(QString, text);
        QFETCH(QString, detail);
        stub::script().transactionResult = result;
        stub::script().outcome = outcome;
        stub::script().outcomeText = libraryText.toStdString();
        stub::script().outcomeDevice = device.toStdString();
        stub::script().outcomeSystemMessage = systemMessage.toStdString();
        stub::script().outcomeCause = cause;
        form->btDebit->click();
        QCOMPARE(boxes().size(), size_t(1));
        QCOMPARE(boxes()[0].text, text);
        QCOMPARE(boxes()[0].detail, detail);
    }

    // Minimised by the window manager during a request, the window comes back
    // at once, and the request goes on.
    void minimisedTransactionWindowComesBack() {
        // The plain QVERIFY shows that the window is still minimised right after showMinimized.
        // The restoring therefore happens through events, which QTRY_VERIFY lets run until its
        // timeout.
        bool cameBack = false;
        stub::script().duringTransaction = [&] {
            TransactionForm->showMinimized();
            QVERIFY(TransactionForm->isMinimized());
            QTRY_VERIFY(!TransactionForm->isMinimized());
            cameBack = TransactionForm->isVisible();
        };
        form->btDebit->click();
        QVERIFY(cameBack);
        // No stop was sent, so minimising is not taken as a request to stop.
        QVERIFY(stub::callsTo("StopTransac").empty());
        QCOMPARE(texts(boxes()).first(), QStringLiteral("Information|Transaction acceptée."));
    }

    // A box opened while the always-on-top transaction window exists belongs
    // to it and stays on top too; once the request is over, boxes are
    // top-level again.
    void boxDuringARequestStandsAboveTheTransactionWindow() {
        // Only the first modal box is examined, because owner is set once. Inside the request that
        // first box is the one opened by BitBtn3.
        QWidget *owner = nullptr;
        bool onTop = false;
        recorder->whileOpen = [&](const ShownBox &) {
            if (QWidget *box = QApplication::activeModalWidget(); box && !owner) {
                owner = box->parentWidget();
                onTop = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
            }
        };
        QWidget *transactionWindow = nullptr;
        stub::script().duringTransaction = [&] {
            transactionWindow = TransactionForm;
            // BitBtn3 is pressed while the library call is running, so its box opens while the
            // transaction window exists.
            form->BitBtn3->click();
        };
        form->btDebit->click();
        QVERIFY(transactionWindow);
        QCOMPARE(owner, transactionWindow);
        QVERIFY(onTop);
        QCOMPARE(texts(boxes()).size(), 3); // the self-test, then the two results
        // owner is preset to a non-null pointer that is never dereferenced. A null owner after the
        // next click then proves the box had no parent, rather than that the lambda never ran.
        owner = reinterpret_cast<QWidget *>(1);
        recorder->whileOpen = [&](const ShownBox &) {
            // There is no null check here, since a modal box is expected to be open whenever
            // whileOpen is called.
            owner = QApplication::activeModalWidget()->parentWidget();
        };
        form->BitBtn3->click();
        QCOMPARE(owner, nullptr);
    }

    // refusal holds the expected error text. When it is empty, the two argument columns give the
    // values the debit must receive.
    void tillAndAmountAreChecked_data() {
        QTest::addColumn<QString>("till");
        QTest::addColumn<QString>("amount");
        QTest::addColumn<QString>("refusal"); // empty: the request runs
        QTest::addColumn<double>("tillArgument");
        QTest::addColumn<double>("amountArgument");
        QTest::newRow("till 0") << "0"
                                << "1.00"
                                << "N° Caisse invalide !" << 0.0 << 0.0;
        QTest::newRow("till 00") << "00"
                                 << "1.00"
                                 << "N° Caisse invalide !" << 0.0 << 0.0;
        QTest::newRow("till empty") << ""
                                    << "1.00"
                                    << "N° Caisse invalide !" << 0.0 << 0.0;
        QTest::newRow("till -5 pasted") << "-5"
                                        << "1.00"
                                        << "N° Caisse invalide !" << 0.0 << 0.0;
        // Both fields are invalid but only the till error is shown, so the till is checked first.
        QTest::newRow("both invalid") << ""
                                      << ""
                                      << "N° Caisse invalide !" << 0.0 << 0.0;
        QTest::newRow("amount empty") << "1"
                                      << ""
                                      << "Montant invalide !" << 0.0 << 0.0;
        QTest::newRow("amount letters") << "1"
                                        << "abc"
                                        << "Montant invalide !" << 0.0 << 0.0;
        QTest::newRow("amount negative") << "1"
                                         << "-0.01"
                                         << "Montant invalide !" << 0.0 << 0.0;
        QTest::newRow("two separators") << "1"
                                        << "1.2.3"
                                        << "Montant invalide !" << 0.0 << 0.0;
        QTest::newRow("till 1") << "1"
                                << "2.50"
                                << "" << 1.0 << 2.5;
        // A leading zero is accepted and sent as the number 1. 99 is also accepted.
        QTest::newRow("till 01") << "01"
                                 << "2.50"
                                 << "" << 1.0 << 2.5;
        QTest::newRow("till 99") << "99"
                                 << "2.50"
                                 << "" << 99.0 << 2.5;
        QTest::newRow("amount 0") << "3"
                                  << "0"
                                  << "" << 3.0 << 0.0;
        // A lone decimal separator is read as zero and accepted, like "0".
        QTest::newRow("lone separator") << "3"
                                        << "."
                                        << "" << 3.0 << 0.0;
        // The amount is passed as typed, with no rounding to cents.
        QTest::newRow("unrounded") << "3"
                                   << "12.3456"
                                   << "" << 3.0 << 12.3456;
    }
    // windowShown proves that the transaction window already exists when the entry point is
    // called.
    void tillAndAmountAreChecked() {
        QFETCH(QString, till);
        QFETCH(QString, amount);
        QFETCH(QString, refusal);
        QFETCH(double, tillArgument);
        QFETCH(double, amountArgument);
        form->ECaisse->setText(till);
        form->EMnt->setText(amount);
        bool windowShown = false;
        stub::script().duringTransaction = [&] { windowShown = TransactionForm != nullptr; };
        form->btDebit->click();

        const auto debits = stub::callsTo("DebitCB");
        // A refused entry gives one critical box and no DebitCB call at all.
        if (!refusal.isEmpty()) {
            QCOMPARE(texts(boxes()), QStringList{"Erreur|" + refusal});
            QCOMPARE(boxes()[0].icon, QMessageBox::Critical);
            QVERIFY(debits.empty());
        } else {
            QCOMPARE(debits.size(), size_t(1));
            QVERIFY(windowShown);
            QCOMPARE(debits[0].arguments[0], tillArgument);
            QCOMPARE(debits[0].arguments[1], amountArgument); // exact, not rounded
        }
    }

    // One row per table entry, named after the button's object name. The index is passed so the
    // test can use the same row of the table.
    void eachButtonCallsItsEntryPoint_data() {
        QTest::addColumn<int>("index");
        for (int i = 0; i < 5; ++i)
            QTest::newRow(requestButtons[i].button) << i;
    }
    void eachButtonCallsItsEntryPoint() {
        QFETCH(int, index);
        const RequestButton &request = requestButtons[index];
        form->ECaisse->setText(QStringLiteral("42"));
        // 1234.565 must reach the library unchanged. The window shows it rounded to 1,234.57, with
        // the comma for thousands set in init.
        form->EMnt->setText(QStringLiteral("1234.565"));
        QString shownText;
        bool visible = false, onTop = false, noButtons = false;
        // Checks the window while the call runs: on top, with no close, system-menu or
        // minimise/maximise buttons, a fixed 384×152 size, owned by the main form, and
        // SpeedButton1 not taking focus.
        stub::script().duringTransaction = [&] {
            QVERIFY(TransactionForm);
            shownText = TransactionForm->LInfo->text();
            visible = TransactionForm->isVisible();
            const Qt::WindowFlags flags = TransactionForm->windowFlags();
            onTop = flags.testFlag(Qt::WindowStaysOnTopHint);
            noButtons = !flags.testFlag(Qt::WindowCloseButtonHint) &&
                        !flags.testFlag(Qt::WindowSystemMenuHint) &&
                        !flags.testFlag(Qt::WindowMinMaxButtonsHint);
            QCOMPARE(TransactionForm->windowTitle(), QStringLiteral("Transaction en cours"));
            QCOMPARE(TransactionForm->size(), QSize(384, 152));
            QCOMPARE(TransactionForm->parentWidget(), form.get());
            QCOMPARE(TransactionForm->SpeedButton1->focusPolicy(), Qt::NoFocus);
        };
        button(QString::fromLatin1(request.button))->click();

        // Exactly one call that does something: the button's own entry point, with no stop or
        // other call.
        QCOMPARE(entryCalls().size(), size_t(1));
        const stub::Call call = entryCalls()[0];
        QCOMPARE(call.entryPoint, std::string(request.entryPoint));
        QCOMPARE(call.arguments[0], 42.0);
        QCOMPARE(call.arguments[1], 1234.565);
        // The cheque's card type going in is not checked. Every other kind must pass '1'.
        if (request.kind != 5)
            QCOMPARE(call.cardTypeIn, '1');
        QVERIFY(visible);
        QVERIFY(onTop);
        QVERIFY(noButtons);
        // Indexed like requestButtons. Each prefix ends with two spaces before the amount.
        const QStringList prefixes{
            "Débit :  ", "Crédit :  ", "Annulation :  ", "Duplicata :  ", "Chèque :  "};
        QCOMPARE(shownText, prefixes[index] + QStringLiteral("1,234.57 €"));
        // The library left the card type at '1'; a cheque counts as 'C'.
        const QString card = request.kind == 5 ? QStringLiteral("Chèque") : "Bancaire";
        QCOMPARE(texts(boxes()), (QStringList{"Information|Transaction acceptée.",
                                              "Information|Type de carte: \r\n\r\n" + card}));
    }

    // Kinds outside 1 to 5 (the rows for 0, 6 and -1) fall back to the débit prefix.
    void windowTextFollowsKindAndLocale_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<double>("amount");
        QTest::addColumn<QChar>("decimal");
        QTest::addColumn<QChar>("thousands");
        QTest::addColumn<QString>("text");
        QTest::newRow("credit, comma")
            << 2 << 7.5 << QChar(u',') << QChar(u' ') << "Crédit :  7,50 €";
        QTest::newRow("zero") << 1 << 0.0 << QChar(u'.') << QChar(u',') << "Débit :  0.00 €";
        QTest::newRow("kind 0") << 0 << 1.0 << QChar(u'.') << QChar(u',') << "Débit :  1.00 €";
        QTest::newRow("kind 6") << 6 << 1.0 << QChar(u'.') << QChar(u',') << "Débit :  1.00 €";
        QTest::newRow("kind -1") << -1 << 1.0 << QChar(u'.') << QChar(u',') << "Débit :  1.00 €";
        // 1234567.891 shows how groups of three digits and rounding to two decimals follow
        // whichever separators are set.
        QTest::newRow("grouped, dot")
            << 4 << 1234567.891 << QChar(u'.') << QChar(u',') << "Duplicata :  1,234,567.89 €";
        QTest::newRow("grouped, comma")
            << 3 << 1234567.891 << QChar(u',') << QChar(u'.') << "Annulation :  1.234.567,89 €";
        // 0.125 becomes 0,13: a half cent is rounded away from zero.
        QTest::newRow("half away from zero")
            << 5 << 0.125 << QChar(u',') << QChar(u' ') << "Chèque :  0,13 €";
    }
    void windowTextFollowsKindAndLocale() {
        QFETCH(int, kind);
        QFETCH(double, amount);
        QFETCH(QChar, decimal);
        QFETCH(QChar, thousands);
        QFETCH(QString, text);
        // This overrides init's separators for this test only. cleanup removes the override
        // afterwards.
        concert::overrideSeparators(Separators{decimal, thousands});
        // The window is built on the stack without any request. It is destroyed when the test
        // returns, so TransactionForm is not involved.
        TTransactionForm window(form.get());
        window.SetInfo(kind, amount);
        QCOMPARE(window.LInfo->text(), text);
    }

    void resultIsReported_data() {
        QTest::addColumn<QString>("buttonName");
        QTest::addColumn<int>("result");
        // The card type that the script hands back. A null QChar leaves the script's value
        // untouched; per eachButtonCallsItsEntryPoint's comment, that is '1', shown as "Bancaire".
        QTest::addColumn<QChar>("cardType"); // null: left as it was
        QTest::addColumn<QStringList>("shown");
        const auto accepted = [](const QString &name) {
            return QStringList{"Information|Transaction acceptée.",
                               "Information|Type de carte: \r\n\r\n" + name};
        };
        QTest::newRow("1, untouched card") << "btDebit" << 1 << QChar() << accepted("Bancaire");
        QTest::newRow("1, 'O'") << "btCredit" << 1 << QChar(u'O') << accepted("Monéo");
        QTest::newRow("1, 'P'") << "btAnnul" << 1 << QChar(u'P')
                                << accepted("Carte Pinault Printemps Redoute");
        // Any letter without its own name, lower case, '?' and a space included, is reported as
        // "Autre".
        for (char c : {'a', 'c', 'B', '?', ' '})
            QTest::newRow(qPrintable(QStringLiteral("1, '%1'").arg(c)))
                << "btDuplic" << 1 << QChar(c) << accepted("Autre");
        // A cheque is reported as "Chèque" whatever card type comes back, here 'X'.
        QTest::newRow("cheque accepted") << "btCheque" << 1 << QChar(u'X') << accepted("Chèque");
        const char *failures[] = {"Port COM con connecté !",
                                  "N° Caisse invalide !",
                                  "Montant invalide !",
                                  "Type transaction inconnu !",
                                  "Requête transaction échouée !",
                                  "Transaction non aboutie !"};
        // Results 2 to 7 map in order onto failures. For example, result 4 takes failures[2],
        // "Montant invalide !".
        for (int result = 2; result <= 7; ++result)
            QTest::newRow(qPrintable(QString::number(result)))
                << "btDebit" << result << QChar(u'2')
                << QStringList{QStringLiteral("Erreur|") + failures[result - 2]};
        // Results outside 1 to 7 show their number in an unknown-error box. For example, 8 gives
        // "Erreur inconnu ! (8)".
        for (int result : {0, 8, -1})
            QTest::newRow(qPrintable(QString::number(result)))
                << "btCheque" << result << QChar()
                << QStringList{QStringLiteral("Erreur|Erreur inconnu ! (%1)").arg(result)};
    }
    void resultIsReported() {
        QFETCH(QString, buttonName);
        QFETCH(int, result);
        QFETCH(QChar, cardType);
        QFETCH(QStringList, shown);
        stub::script().transactionResult = result;
        if (!cardType.isNull())
            stub::script().cardTypeOut = char(cardType.unicode());
        // The report comes after the window has gone.
        bool windowGoneAtReport = true;
        // Runs for every box, so a single box shown while the transaction window still exists
        // makes windowGoneAtReport false.
        recorder->whileOpen = [&](const ShownBox &) {
            windowGoneAtReport = windowGoneAtReport && !TransactionForm;
        };
        button(buttonName)->click();
        QCOMPARE(texts(boxes()), shown);
        QVERIFY(windowGoneAtReport);
        for (const ShownBox &box : boxes())
            QCOMPARE(box.icon,
                     box.caption == "Erreur" ? QMessageBox::Critical : QMessageBox::Information);
        // The link state is the same after a request.
        QVERIFY(form->BtFini->isEnabled());
        QVERIFY(!form->BtInit->isEnabled());
    }

    void errorInTheCallRemovesTheWindowWithoutReport() {
        QPointer<TTransactionForm> window;
        stub::script().duringTransaction = [&] {
            window = TransactionForm;
            // The exception is thrown from inside the library call. The click must not let it
            // escape, because the test goes on after it.
            throw std::runtime_error("Liaison perdue");
        };
        form->btDuplic->click();
        // A QPointer becomes null only when its object is deleted, so this tells destruction apart
        // from hiding.
        QVERIFY(window.isNull()); // destroyed, not just hidden
        QCOMPARE(TransactionForm, nullptr);
        // The exception's message is shown with a full stop added, under the caption "Dialogue DLL
        // Protocole Concert", with a critical icon.
        QCOMPARE(texts(boxes()), QStringList{"Dialogue DLL Protocole Concert|Liaison perdue."});
        QCOMPARE(boxes()[0].icon, QMessageBox::Critical);
        // The program goes on with the next request.
        recorder->clear();
        stub::script().duringTransaction = nullptr;
        form->btDebit->click();
        // Two boxes, the acceptance and its card-type box, show that the next request runs
        // normally.
        QCOMPARE(boxes().size(), size_t(2));
    }

    void stopAndEscapeReachTheLibrary() {
        QString textBefore, textAfter;
        bool stillShown = false;
        stub::script().duringTransaction = [&] {
            textBefore = TransactionForm->LInfo->text();
            // Return must not close or stop anything. Escape and SpeedButton1 each send a stop,
            // and a second stop is sent again rather than merged with the first.
            QTest::keyClick(TransactionForm, Qt::Key_Return); // swallowed
            QCOMPARE(stub::callsTo("StopTransac").size(), size_t(0));
            QTest::keyClick(TransactionForm, Qt::Key_Escape);
            QCOMPARE(stub::callsTo("StopTransac").size(), size_t(1));
            TransactionForm->SpeedButton1->click();
            QCOMPARE(stub::callsTo("StopTransac").size(), size_t(2));
            stillShown = TransactionForm->isVisible();
            textAfter = TransactionForm->LInfo->text();
        };
        stub::script().transactionResult = 7;
        form->btDebit->click();
        QVERIFY(stillShown);
        // Stopping does not change the window's text, and the window stays until the call returns
        // with its result.
        QCOMPARE(textAfter, textBefore);
        QCOMPARE(texts(boxes()), QStringList{"Erreur|Transaction non aboutie !"});
    }

    void waitCallbackLetsTheStopThrough() {
        // The form has already handed the library a wait callback by the end of init. The test
        // calls it the way the library would while waiting.
        QVERIFY(stub::waitCallback());
        stub::script().duringTransaction = [] {
            // A zero-delay timer click can only run if the wait callback processes pending events
            // inside the call. The five-second deadline keeps the loop from spinning for ever if
            // it never does.
            QTimer::singleShot(0, TransactionForm->SpeedButton1, &QPushButton::click);
            QDeadlineTimer deadline(5000);
            while (stub::callsTo("StopTransac").empty() && !deadline.hasExpired())
                stub::waitCallback()();
        };
        form->btCredit->click();
        QCOMPARE(stub::callsTo("StopTransac").size(), size_t(1));
    }

    void stopBeforeTheCallStillReachesTheLibrary() {
        bool clicked = false;
        // The timer fires during the button's handling, once the window exists. clicked shows that
        // it found the window.
        QTimer::singleShot(0, this, [&] {
            if (TransactionForm) {
                TransactionForm->SpeedButton1->click();
                clicked = true;
            }
        });
        form->btAnnul->click();
        QVERIFY(clicked);
        // The stop pressed before the entry point is recorded first and is still followed by the
        // annulation, so an early stop is not lost.
        QCOMPARE(entryCalls().size(), size_t(2));
        QCOMPARE(entryCalls()[0].entryPoint, std::string("StopTransac"));
        QCOMPARE(entryCalls()[1].entryPoint, std::string("AnnulationCB"));
    }

    void requestClickDuringARequestIsRefused() {
        int beeps = 0;
        // Each refused click should beep once. The hook is removed before the checks, because a
        // failing QCOMPARE returns at once and would otherwise leave it in place.
        concert::overrideWarningBeep([&] { ++beeps; });
        stub::script().duringTransaction = [&] {
            form->btCredit->click();
            form->btCheque->click();
        };
        form->btDebit->click();
        concert::overrideWarningBeep({});
        QCOMPARE(beeps, 2);
        QCOMPARE(entryCalls().size(), size_t(1));
        QCOMPARE(entryCalls()[0].entryPoint, std::string("DebitCB"));
        // The refused credit and cheque add neither calls nor boxes.
        QCOMPARE(boxes().size(), size_t(2)); // only the debit's report
    }

    // Closing the main window during a request ("Fermer", the window
    // manager's close, Alt+F4) stops it; the outcome that the library then
    // returns is shown, an acceptance above all, and only then does the
    // window close.
    void closingDuringARequestShowsTheOutcomeThenCloses_data() {
        QTest::addColumn<int>("result");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("accepted all the same")
            << 1
            << QStringList{"Information|Transaction acceptée.",
                           "Information|Type de carte: \r\n\r\nBancaire"};
        QTest::newRow("stopped") << 7 << QStringList{"Erreur|Transaction non aboutie !"};
    }
    void closingDuringARequestShowsTheOutcomeThenCloses() {
        QFETCH(int, result);
        QFETCH(QStringList, shown);
        bool openDuringCall = false;
        stub::script().duringTransaction = [&] {
            // Closing the main form inside the call must leave both it and the transaction window
            // visible, while sending one stop.
            form->close();
            openDuringCall = form->isVisible() && TransactionForm && TransactionForm->isVisible();
        };
        stub::script().transactionResult = result;
        // The outcome is chosen to match the result, so the accepted row reads as a real
        // acceptance after the stop.
        stub::script().outcome = result == 1 ? VANTELO_OUTCOME_ACCEPTED : VANTELO_OUTCOME_STOPPED;
        bool openAtReport = true;
        // Every box, the acceptance included, must be shown while the main form is still visible.
        recorder->whileOpen = [&](const ShownBox &) {
            openAtReport = openAtReport && form->isVisible();
        };
        form->btDebit->click();
        QVERIFY(openDuringCall);
        QCOMPARE(stub::callsTo("StopTransac").size(), size_t(1));
        QCOMPARE(texts(boxes()), shown);
        QVERIFY(openAtReport);
        // The form closes later, through the event loop, and the close does not finalise the link.
        QTRY_VERIFY(!form->isVisible());
        QVERIFY(stub::callsTo("FinaliseConcert").empty());
    }

    // Late answers kept by the library are shown before a request is sent: a
    // late acceptance says that the earlier payment went through and the
    // request is not sent; the next press sends it. A late answer that is not
    // an acceptance is shown and the request goes on.
    void lateAnswersBeforeARequest_data() {
        // kept is the queue of late answers the library holds before the click. sent says whether
        // the debit still goes out after they are shown.
        QTest::addColumn<std::vector<stub::Script::LateAnswer>>("kept");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<bool>("sent");
        const QString lateRefusal = QStringLiteral(
            u"Information|Réponse tardive du terminal : transaction non acceptée.\r\n\r\n"
            u"Montant : 7.00 €\r\nType de carte : Bancaire\r\nCaisse : 12\r\n"
            u"Reçue le 17/12/2026 à 14:03:27");
        QTest::newRow("acceptance") << std::vector{lateAnswer('0', 1250)}
                                    << QStringList{lateAcceptance1250 + notSentNote} << false;
        QTest::newRow("refusal") << std::vector{lateAnswer('7', 700, 12, '1')}
                                 << QStringList{lateRefusal} << true;
        // Both answers are shown in the order kept, and the acceptance still holds the debit back.
        QTest::newRow("refusal, then acceptance")
            << std::vector{lateAnswer('7', 700, 12, '1'), lateAnswer('0', 1250)}
            << QStringList{lateRefusal, lateAcceptance1250 + notSentNote} << false;
        // 123456789 cents are shown as 1,234,567.89 with the currency code and no € sign.
        QTest::newRow("another currency, grouped")
            << std::vector{lateAnswer('0', 123456789, 3, 'M', "840")}
            << QStringList{QStringLiteral(
                               u"Information|Réponse tardive du terminal : transaction "
                               u"acceptée.\r\n\r\nMontant : 1,234,567.89 dans la devise de "
                               u"code 840 (et non en euros)\r\nType de carte : Modeus\r\n"
                               u"Caisse : 3\r\nReçue le 17/12/2026 à 14:03:27") +
                           notSentNote}
            << false;
    }
    void lateAnswersBeforeARequest() {
        QFETCH(std::vector<stub::Script::LateAnswer>, kept);
        QFETCH(QStringList, shown);
        QFETCH(bool, sent);
        stub::script().lateAnswers = kept;
        bool windowShownAtLateBox = false;
        // Late-answer boxes must appear before the transaction window is created, that is before
        // the request starts.
        recorder->whileOpen = [&](const ShownBox &) {
            windowShownAtLateBox = windowShownAtLateBox || TransactionForm;
        };
        form->btDebit->click();
        QVERIFY(!windowShownAtLateBox);
        if (sent) {
            QCOMPARE(stub::callsTo("DebitCB").size(), size_t(1));
            // When the debit is sent, its own report follows the late boxes, so only the leading
            // boxes are compared.
            QCOMPARE(texts(boxes()).mid(0, shown.size()), shown);
            return;
        }
        QCOMPARE(texts(boxes()), shown);
        for (const ShownBox &box : boxes())
            QCOMPARE(box.icon, QMessageBox::Information);
        QVERIFY(entryCalls().empty());
        // Pressed again, the request goes.
        recorder->clear();
        form->btDebit->click();
        QCOMPARE(entryCalls().size(), size_t(1));
        QCOMPARE(entryCalls()[0].entryPoint, std::string("DebitCB"));
        QCOMPARE(texts(boxes()).first(), QStringLiteral("Information|Transaction acceptée."));
    }

    // A late answer that the library keeps while a request's outcome is
    // reported, or until "Finalisation", is shown after the outcome's boxes
    // and after "Finalisation"; as nothing is sent then, an acceptance does
    // not speak of a request held back.
    void lateAnswersAfterTheOutcomeAndAfterFinalisation() {
        stub::script().transactionResult = 7;
        stub::script().outcome = VANTELO_OUTCOME_STOPPED;
        // The late answer appears only during the call, so it is found on the polls after the
        // debit, not on the poll before it.
        stub::script().duringTransaction = [] {
            stub::script().lateAnswers.push_back(lateAnswer('0', 1250));
        };
        // The answer to this debit (its till, its amount): its box says so.
        form->ECaisse->setText(QStringLiteral("3"));
        form->EMnt->setText(QStringLiteral("12.50"));
        form->btDebit->click();
        // The answer's till 3 and 12.50 match the debit just asked for, so its box says "au
        // débit". It follows the failure box.
        QCOMPARE(texts(boxes()),
                 (QStringList{"Erreur|Transaction non aboutie !",
                              QString(lateAcceptance1250)
                                  .replace(QStringLiteral(u"terminal : "),
                                           QStringLiteral(u"terminal au débit : "))}));
        // One poll before DebitCB and two after it, with a single answer appearing during the
        // call.
        QCOMPARE(callNames(),
                 (QStringList{"TakeLateAnswer", "DebitCB", "TakeLateAnswer", "TakeLateAnswer"}));

        recorder->clear();
        // stub::reset clears both the recorded calls and the script before the two answers are
        // kept for "Finalisation".
        stub::reset();
        stub::script().lateAnswers = {lateAnswer('0', 1250), lateAnswer('7', 700, 12, '1')};
        form->BtFini->click();
        // FinaliseConcert comes first, then both late boxes in the order kept. The acceptance
        // carries no note about a request held back.
        QCOMPARE(boxes().size(), size_t(2));
        QCOMPARE(texts(boxes())[0], lateAcceptance1250);
        QVERIFY(boxes()[1].text.contains(QStringLiteral(u"transaction non acceptée.")));
        QCOMPARE(callNames().first(), QStringLiteral("FinaliseConcert"));
        // After finalisation the link button is enabled again.
        QVERIFY(form->BtInit->isEnabled());
    }

    // A stopped credit, then a debit: the terminal's late acceptance of the
    // credit meets the debit's start, which the library holds back. The box
    // names the credit, says that the refund was done, and no other box says
    // the debit failed.
    void requestHeldBackByALateAcceptanceNamesWhatWasDone() {
        stub::script().transactionResult = 7;
        stub::script().outcome = VANTELO_OUTCOME_STOPPED;
        form->ECaisse->setText(QStringLiteral("3"));
        form->EMnt->setText(QStringLiteral("12.50"));
        // This leaves a stopped 12.50 credit at till 3, the request that the later late acceptance
        // will match.
        form->btCredit->click();
        QCOMPARE(texts(boxes()), QStringList{"Erreur|Transaction non aboutie !"});

        recorder->clear();
        // The outcome says the debit was held back. The late acceptance has the credit's till and
        // amount, so the only box names the credit and speaks of a refund.
        stub::script().outcome = VANTELO_OUTCOME_HELD_BACK;
        stub::script().duringTransaction = [] {
            stub::script().lateAnswers.push_back(lateAnswer('0', 1250));
        };
        form->btDebit->click();
        QCOMPARE(texts(boxes()),
                 QStringList{QStringLiteral(
                     u"Information|Réponse tardive du terminal au crédit : transaction "
                     u"acceptée.\r\n\r\nMontant : 12.50 €\r\nType de carte : Modeus\r\n"
                     u"Caisse : 3\r\nReçue le 17/12/2026 à 14:03:27\r\n\r\nLe remboursement "
                     u"précédent a donc bien été effectué. La nouvelle demande n'a pas été "
                     u"envoyée : appuyez de nouveau sur le bouton pour l'envoyer.")});
    }

    // After "Transaction acceptée." and its card-type box, an acceptance for
    // another amount or currency gives a warning with both amounts.
    void acceptanceForAnotherAmountIsWarned_data() {
        QTest::addColumn<int>("outcome");
        QTest::addColumn<bool>("answerRead");
        QTest::addColumn<int>("amountCents");
        QTest::addColumn<QString>("currency");
        QTest::addColumn<QString>("warning"); // empty: none
        // Builds the expected warning from its reason and the accepted amount. The requested
        // amount is always 1,234.50 €, from the "1234.5" typed in the test.
        const auto warning = [](const QString &what, const QString &accepted) {
            return QStringLiteral(u"Le terminal a accepté la transaction ") + what +
                   QStringLiteral(u".\r\n\r\nMontant accepté : ") + accepted +
                   QStringLiteral(u"\r\nMontant demandé : 1,234.50 €\r\n\r\n"
                                  u"Vérifiez le ticket du terminal.");
        };
        QTest::newRow("another amount")
            << int(VANTELO_OUTCOME_ACCEPTED_OTHER_AMOUNT) << true << 100 << "978"
            << warning(QStringLiteral(u"pour un autre montant que celui demandé"),
                       QStringLiteral(u"1.00 €"));
        QTest::newRow("another currency")
            << int(VANTELO_OUTCOME_ACCEPTED_OTHER_AMOUNT) << true << 123450 << "840"
            << warning(QStringLiteral(u"dans une autre devise que l'euro"),
                       QStringLiteral(u"1,234.50 dans la devise de code 840 (et non en euros)"));
        QTest::newRow("both")
            << int(VANTELO_OUTCOME_ACCEPTED_OTHER_AMOUNT) << true << 100 << "826"
            << warning(QStringLiteral(
                           u"pour un autre montant et dans une autre devise que ceux demandés"),
                       QStringLiteral(u"1.00 dans la devise de code 826 (et non en euros)"));
        // With no readable answer, the reason says "ou" instead of naming a cause, and the
        // accepted amount is "inconnu".
        QTest::newRow("no answer readable")
            << int(VANTELO_OUTCOME_ACCEPTED_OTHER_AMOUNT) << false << 0 << ""
            << warning(QStringLiteral(
                           u"pour un autre montant ou dans une autre devise que ceux demandés"),
                       QStringLiteral(u"inconnu"));
        // Accepted as asked: the same 123450 cents and the default currency give no warning.
        QTest::newRow("accepted as asked")
            << int(VANTELO_OUTCOME_ACCEPTED) << true << 123450 << "978" << QString();
    }
    void acceptanceForAnotherAmountIsWarned() {
        QFETCH(int, outcome);
        QFETCH(bool, answerRead);
        QFETCH(int, amountCents);
        QFETCH(QString, currency);
        QFETCH(QString, warning);
        form->EMnt->setText(QStringLiteral("1234.5"));
        stub::script().outcome = outcome;
        // The last answer is scripted only when readable, so the other row relies on the value
        // reset by init.
        if (answerRead)
            stub::script().lastAnswer =
                stub::Script::Answer{1, '0', amountCents, currency.toStdString(), '1'};
        form->btCredit->click();
        QStringList shown{"Information|Transaction acceptée.",
                          "Information|Type de carte: \r\n\r\nBancaire"};
        // The warning comes only after the two acceptance boxes, and its icon is Warning.
        if (!warning.isEmpty())
            shown << QStringLiteral("Avertissement|") + warning;
        QCOMPARE(texts(boxes()), shown);
        if (!warning.isEmpty())
            QCOMPARE(boxes().back().icon, QMessageBox::Warning);
    }

    // A box that the window manager minimises (openbox draws the button
    // anyway) is shown again at once and still waits for its "OK".
    void boxRefusesToBeMinimised() {
        bool cameBack = false;
        // The box is modal while whileOpen runs, so activeModalWidget returns the box itself.
        recorder->whileOpen = [&](const ShownBox &) {
            QWidget *box = QApplication::activeModalWidget();
            box->showMinimized();
            QVERIFY(box->isMinimized());
            QTRY_VERIFY(!box->isMinimized());
            cameBack = box->isVisible() && QApplication::activeModalWidget() == box;
        };
        form->BitBtn3->click();
        QVERIFY(cameBack);
        // One box only: minimising neither closed it nor opened another.
        QCOMPARE(boxes().size(), size_t(1));
    }

    void keyboardAloneStartsADebit() {
        form->ECaisse->clear();
        form->ECaisse->setFocus();
        // Return in the till field moves the focus to the amount field, and Return there moves it
        // to the debit button.
        QTest::keyClicks(form->ECaisse, "5");
        QTest::keyClick(form->ECaisse, Qt::Key_Return);
        QCOMPARE(QApplication::focusWidget(), form->EMnt);
        form->EMnt->clear();
        // Typed with a comma, although init set the comma as the thousands separator, the amount
        // is still sent as 2.5.
        QTest::keyClicks(form->EMnt, "2,5");
        QTest::keyClick(form->EMnt, Qt::Key_Return);
        QCOMPARE(QApplication::focusWidget(), form->btDebit);
        // Return on the focused debit button presses it, so the whole debit is made with keys
        // alone.
        QTest::keyClick(form->btDebit, Qt::Key_Return);
        const auto debits = stub::callsTo("DebitCB");
        QCOMPARE(debits.size(), size_t(1));
        QCOMPARE(debits[0].arguments[0], 5.0);
        QCOMPARE(debits[0].arguments[1], 2.5);
    }
};

// QTEST_MAIN creates the QApplication and runs every private slot. The moc include is needed
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(RequestsTest)
#include "test_requests.moc"
