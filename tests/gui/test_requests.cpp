// The five requests against the stand-in library: the checks, the arguments,
// the transaction window, the stop request, the outcome report and the
// clean-up after an error.
#include "gui_support.h"
#include "stub_vantelo.h"

#include "messageboxes.h"
#include "numbers.h"
#include "uMainTest.h"
#include "uTransaction.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <stdexcept>

using concert::Separators;

namespace {

struct RequestButton {
    const char *button;
    const char *entryPoint;
    int kind;
};

const RequestButton requestButtons[] = {{"btDebit", "DebitCB", 1},
                                        {"btCredit", "CreditCB", 2},
                                        {"btAnnul", "AnnulationCB", 3},
                                        {"btDuplic", "DuplicataCB", 4},
                                        {"btCheque", "Cheque", 5}};

QStringList texts(const std::vector<ShownBox> &boxes) {
    QStringList list;
    for (const ShownBox &box : boxes)
        list << box.caption + u'|' + box.text;
    return list;
}

} // namespace

class RequestsTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir folder;
    std::unique_ptr<TMainForm> form;
    std::unique_ptr<BoxRecorder> recorder;

    const std::vector<ShownBox> &boxes() const { return recorder->boxes(); }
    QPushButton *button(const QString &name) { return form->findChild<QPushButton *>(name); }

private slots:
    void init() {
        concert::overrideSeparators(Separators{u'.', u','});
        stub::reset();
        recorder = std::make_unique<BoxRecorder>();
        form = std::make_unique<TMainForm>(nullptr, folder.path());
        form->show();
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        form->BtInit->click();
        QVERIFY(form->btDebit->isEnabled());
        stub::reset();
    }

    void cleanup() {
        QCOMPARE(TransactionForm, nullptr);
        form.reset();
        recorder.reset();
        QCOMPARE(visibleWindowCount(), 0);
        concert::overrideSeparators(std::nullopt);
    }

    // The window manager's close (or Alt+F4) during a request: refused, and it
    // asks the library to stop; the window goes only when the handler ends.
    void closeRequestStopsTheRequestAndKeepsTheWindow() {
        bool stillShown = false;
        stub::script().duringTransaction = [&] {
            QVERIFY(!TransactionForm->close());
            stillShown = TransactionForm && TransactionForm->isVisible();
        };
        stub::script().transactionResult = 7;
        form->btDebit->click();
        QVERIFY(stillShown);
        QCOMPARE(stub::callsTo("StopTransac").size(), size_t(1));
        QCOMPARE(texts(boxes()), QStringList{"Erreur|Transaction non aboutie !"});
    }

    // A request that did not complete says why under its text (the library's
    // outcome text); other results show none.
    void notCompletedShowsTheLibrarysReason_data() {
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("detail");
        QTest::newRow("refused") << 7 << "Transaction non aboutie !"
                                 << "refused by the terminal";
        QTest::newRow("line lost") << 7 << "Transaction non aboutie !"
                                   << "line lost: /dev/pts/9: input/output error";
        QTest::newRow("failed") << 6 << "Requête transaction échouée !"
                                << "";
    }
    void notCompletedShowsTheLibrarysReason() {
        QFETCH(int, result);
        QFETCH(QString, text);
        QFETCH(QString, detail);
        stub::script().transactionResult = result;
        stub::script().outcomeText = QTest::currentDataTag() == QByteArray("failed")
                                         ? "the terminal did not take the request"
                                         : detail.toStdString();
        form->btDebit->click();
        QCOMPARE(boxes().size(), size_t(1));
        QCOMPARE(boxes()[0].text, text);
        QCOMPARE(boxes()[0].detail, detail);
    }

    // Minimised by the window manager during a request, the window comes back
    // at once, and the request goes on.
    void minimisedTransactionWindowComesBack() {
        bool cameBack = false;
        stub::script().duringTransaction = [&] {
            TransactionForm->showMinimized();
            QVERIFY(TransactionForm->isMinimized());
            QTRY_VERIFY(!TransactionForm->isMinimized());
            cameBack = TransactionForm->isVisible();
        };
        form->btDebit->click();
        QVERIFY(cameBack);
        QVERIFY(stub::callsTo("StopTransac").empty());
        QCOMPARE(texts(boxes()).first(), QStringLiteral("Information|Transaction acceptée."));
    }

    // A box opened while the always-on-top transaction window exists belongs
    // to it and stays on top too; once the request is over, boxes are
    // top-level again.
    void boxDuringARequestStandsAboveTheTransactionWindow() {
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
            form->BitBtn3->click();
        };
        form->btDebit->click();
        QVERIFY(transactionWindow);
        QCOMPARE(owner, transactionWindow);
        QVERIFY(onTop);
        QCOMPARE(texts(boxes()).size(), 3); // the self-test, then the two results
        owner = reinterpret_cast<QWidget *>(1);
        recorder->whileOpen = [&](const ShownBox &) {
            owner = QApplication::activeModalWidget()->parentWidget();
        };
        form->BitBtn3->click();
        QCOMPARE(owner, nullptr);
    }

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
        QTest::newRow("till 01") << "01"
                                 << "2.50"
                                 << "" << 1.0 << 2.5;
        QTest::newRow("till 99") << "99"
                                 << "2.50"
                                 << "" << 99.0 << 2.5;
        QTest::newRow("amount 0") << "3"
                                  << "0"
                                  << "" << 3.0 << 0.0;
        QTest::newRow("lone separator") << "3"
                                        << "."
                                        << "" << 3.0 << 0.0;
        QTest::newRow("unrounded") << "3"
                                   << "12.3456"
                                   << "" << 3.0 << 12.3456;
    }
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

    void eachButtonCallsItsEntryPoint_data() {
        QTest::addColumn<int>("index");
        for (int i = 0; i < 5; ++i)
            QTest::newRow(requestButtons[i].button) << i;
    }
    void eachButtonCallsItsEntryPoint() {
        QFETCH(int, index);
        const RequestButton &request = requestButtons[index];
        form->ECaisse->setText(QStringLiteral("42"));
        form->EMnt->setText(QStringLiteral("1234.565"));
        QString shownText;
        bool visible = false, onTop = false, noButtons = false;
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

        QCOMPARE(stub::calls().size(), size_t(1));
        const stub::Call &call = stub::calls()[0];
        QCOMPARE(call.entryPoint, std::string(request.entryPoint));
        QCOMPARE(call.arguments[0], 42.0);
        QCOMPARE(call.arguments[1], 1234.565);
        if (request.kind != 5)
            QCOMPARE(call.cardTypeIn, '1');
        QVERIFY(visible);
        QVERIFY(onTop);
        QVERIFY(noButtons);
        const QStringList prefixes{
            "Débit :  ", "Crédit :  ", "Annulation :  ", "Duplicata :  ", "Chèque :  "};
        QCOMPARE(shownText, prefixes[index] + QStringLiteral("1,234.57 €"));
        // The library left the card type at '1'; a cheque counts as 'C'.
        const QString card = request.kind == 5 ? QStringLiteral("Chèque") : "Bancaire";
        QCOMPARE(texts(boxes()), (QStringList{"Information|Transaction acceptée.",
                                              "Information|Type de carte: \r\n\r\n" + card}));
    }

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
        QTest::newRow("grouped, dot")
            << 4 << 1234567.891 << QChar(u'.') << QChar(u',') << "Duplicata :  1,234,567.89 €";
        QTest::newRow("grouped, comma")
            << 3 << 1234567.891 << QChar(u',') << QChar(u'.') << "Annulation :  1.234.567,89 €";
        QTest::newRow("half away from zero")
            << 5 << 0.125 << QChar(u',') << QChar(u' ') << "Chèque :  0,13 €";
    }
    void windowTextFollowsKindAndLocale() {
        QFETCH(int, kind);
        QFETCH(double, amount);
        QFETCH(QChar, decimal);
        QFETCH(QChar, thousands);
        QFETCH(QString, text);
        concert::overrideSeparators(Separators{decimal, thousands});
        TTransactionForm window(form.get());
        window.SetInfo(kind, amount);
        QCOMPARE(window.LInfo->text(), text);
    }

    void resultIsReported_data() {
        QTest::addColumn<QString>("buttonName");
        QTest::addColumn<int>("result");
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
        for (char c : {'a', 'c', 'B', '?', ' '})
            QTest::newRow(qPrintable(QStringLiteral("1, '%1'").arg(c)))
                << "btDuplic" << 1 << QChar(c) << accepted("Autre");
        QTest::newRow("cheque accepted") << "btCheque" << 1 << QChar(u'X') << accepted("Chèque");
        const char *failures[] = {"Port COM con connecté !",
                                  "N° Caisse invalide !",
                                  "Montant invalide !",
                                  "Type transaction inconnu !",
                                  "Requête transaction échouée !",
                                  "Transaction non aboutie !"};
        for (int result = 2; result <= 7; ++result)
            QTest::newRow(qPrintable(QString::number(result)))
                << "btDebit" << result << QChar(u'2')
                << QStringList{QStringLiteral("Erreur|") + failures[result - 2]};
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
            throw std::runtime_error("Liaison perdue");
        };
        form->btDuplic->click();
        QVERIFY(window.isNull()); // destroyed, not just hidden
        QCOMPARE(TransactionForm, nullptr);
        QCOMPARE(texts(boxes()), QStringList{"Dialogue DLL Protocole Concert|Liaison perdue."});
        QCOMPARE(boxes()[0].icon, QMessageBox::Critical);
        // The program goes on with the next request.
        recorder->clear();
        stub::script().duringTransaction = nullptr;
        form->btDebit->click();
        QCOMPARE(boxes().size(), size_t(2));
    }

    void stopAndEscapeReachTheLibrary() {
        QString textBefore, textAfter;
        bool stillShown = false;
        stub::script().duringTransaction = [&] {
            textBefore = TransactionForm->LInfo->text();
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
        QCOMPARE(textAfter, textBefore);
        QCOMPARE(texts(boxes()), QStringList{"Erreur|Transaction non aboutie !"});
    }

    void waitCallbackLetsTheStopThrough() {
        QVERIFY(stub::waitCallback());
        stub::script().duringTransaction = [] {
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
        QTimer::singleShot(0, this, [&] {
            if (TransactionForm) {
                TransactionForm->SpeedButton1->click();
                clicked = true;
            }
        });
        form->btAnnul->click();
        QVERIFY(clicked);
        QCOMPARE(stub::calls().size(), size_t(2));
        QCOMPARE(stub::calls()[0].entryPoint, std::string("StopTransac"));
        QCOMPARE(stub::calls()[1].entryPoint, std::string("AnnulationCB"));
    }

    void requestClickDuringARequestIsRefused() {
        int beeps = 0;
        concert::overrideWarningBeep([&] { ++beeps; });
        stub::script().duringTransaction = [&] {
            form->btCredit->click();
            form->btCheque->click();
        };
        form->btDebit->click();
        concert::overrideWarningBeep({});
        QCOMPARE(beeps, 2);
        QCOMPARE(stub::calls().size(), size_t(1));
        QCOMPARE(stub::calls()[0].entryPoint, std::string("DebitCB"));
        QCOMPARE(boxes().size(), size_t(2)); // only the debit's report
    }

    void closingDuringARequestStopsItThenCloses() {
        bool openDuringCall = false;
        stub::script().duringTransaction = [&] {
            form->close();
            openDuringCall = form->isVisible() && TransactionForm && TransactionForm->isVisible();
        };
        stub::script().transactionResult = 7;
        form->btDebit->click();
        QVERIFY(openDuringCall);
        QCOMPARE(stub::callsTo("StopTransac").size(), size_t(1));
        QTRY_VERIFY(!form->isVisible());
        QVERIFY(boxes().empty()); // no report once the window is closing
        QVERIFY(stub::callsTo("FinaliseConcert").empty());
    }

    void keyboardAloneStartsADebit() {
        form->ECaisse->clear();
        form->ECaisse->setFocus();
        QTest::keyClicks(form->ECaisse, "5");
        QTest::keyClick(form->ECaisse, Qt::Key_Return);
        QCOMPARE(QApplication::focusWidget(), form->EMnt);
        form->EMnt->clear();
        QTest::keyClicks(form->EMnt, "2,5");
        QTest::keyClick(form->EMnt, Qt::Key_Return);
        QCOMPARE(QApplication::focusWidget(), form->btDebit);
        QTest::keyClick(form->btDebit, Qt::Key_Return);
        const auto debits = stub::callsTo("DebitCB");
        QCOMPARE(debits.size(), size_t(1));
        QCOMPARE(debits[0].arguments[0], 5.0);
        QCOMPARE(debits[0].arguments[1], 2.5);
    }
};

QTEST_MAIN(RequestsTest)
#include "test_requests.moc"
