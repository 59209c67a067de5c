#include "uMainTest.h"

#include "answerreports.h"
#include "handlerguard.h"
#include "inifile.h"
#include "late_wait.h"
#include "messageboxes.h"
#include "numbers.h"
#include "portsettings.h"
#include "settingsfolder.h"
#include "tables.h"
#include "uAppelVantelo.h"
#include "uTransaction.h"
#include "version.h"

#include <port_names.h>
#include <port_url.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <functional>
#include <optional>

TMainForm *MainForm = nullptr;

static void initFormResources() {
    static const bool done = [] {
        Q_INIT_RESOURCE(concert);
        return true;
    }();
    (void)done;
}

namespace {

// What the library calls while a request waits: keeps the windows painted and
// lets "Annuler" through.
extern "C" void VANTELO_CALL processPendingMessages() {
    QCoreApplication::processEvents();
}

// Enter and Return anywhere in the main window go to its dialog-key handling
// before the focused control sees them (an open list's popup is a window of
// its own and keeps its handling).
class DialogKeyFilter : public QObject {
public:
    DialogKeyFilter(TMainForm *form, std::function<bool(QKeyEvent *)> handler)
        : QObject(form), form_(form), handler_(std::move(handler)) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() != QEvent::KeyPress || !watched->isWidgetType())
            return false;
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
            return false;
        if (static_cast<QWidget *>(watched)->window() != form_)
            return false;
        return handler_(key);
    }

private:
    TMainForm *form_;
    std::function<bool(QKeyEvent *)> handler_;
};

bool isDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}

// Keys that reach the edit field without being a typed character, or that are
// editing commands: they are never filtered.
bool passesUnfiltered(const QKeyEvent *key) {
    if (key->text().isEmpty() || key->key() == Qt::Key_Delete)
        return true;
    if (key->modifiers() & (Qt::ControlModifier | Qt::MetaModifier))
        return true;
    for (QChar c : key->text())
        if (c.unicode() < 32)
            return true;
    return false;
}

// One of the library's texts about its last call: its words
// (GetLastOutcomeText), or the device or system message it names.
QString lastOutcomeString(int32_t(VANTELO_CALL *get)(char *, int32_t)) {
    const int32_t length = get(nullptr, 0);
    if (length <= 0)
        return {};
    QByteArray text(length + 1, '\0');
    get(text.data(), length + 1);
    text.truncate(qstrnlen(text.constData(), length));
    return QString::fromUtf8(text);
}

// The answer that the library read for the last request, when it read one.
std::optional<concert::TerminalAnswer> lastAnswer() {
    concert::TerminalAnswer answer;
    char currency[4] = {};
    if (GetLastAnswer(&answer.tillNumber, &answer.status, &answer.amountCents, currency,
                      &answer.cardType) != 1)
        return std::nullopt;
    answer.currency = QString::fromLatin1(currency, qstrnlen(currency, 3));
    return answer;
}

// The device that a port number names, for the tooltip of "N° Port", and
// whether it is absent now (a device server's URL never is: it is not a file).
QString portToolTip(const QString &portText) {
    const int32_t number = concert::readWholeNumber(portText, 0);
    if (number < 1 || number > 99)
        return {};
    const std::string device = vantelo::devicePath(number);
    QString tip = QStringLiteral("COM%1 → %2").arg(number).arg(QString::fromStdString(device));
#if !defined(Q_OS_WIN)
    if (!vantelo::isPortUrl(device) && !QFileInfo::exists(QString::fromStdString(device)))
        tip += QStringLiteral(" (absent)");
#endif
    return tip;
}

bool refuseKey() {
    concert::warningBeep();
    return true;
}

} // namespace

TMainForm::TMainForm(QWidget *parent, const QString &programFolder)
    : QWidget(parent), programFolder_(programFolder) {
    initFormResources();
    setupUi(this);
    // The group box in the classic style: an etched frame with the caption on
    // its line, as the operator knows it, and drawn without the pixmap frame
    // (and its image-scaling threads) that costs the default style a few ms
    // of start-up.
    if (QStyle *frameStyle = QStyleFactory::create(QStringLiteral("Windows"))) {
        frameStyle->setParent(this);
        GroupBox1->setStyle(frameStyle);
    }
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(448, 307);
    Label2->setText(QStringLiteral("Version ") + QString::fromLatin1(concert::version));
    setWindowIcon(QIcon(QStringLiteral(":/forms/icon.png")));
    BitBtn9->setIcon(style()->standardIcon(QStyle::SP_DialogCloseButton));
    if (QScreen *screen = this->screen())
        move(screen->availableGeometry().center() - rect().center());

    if (!MainForm)
        MainForm = this;

    const auto handle = [this](void (TMainForm::*handler)()) {
        return [this, handler] { concert::guarded([this, handler] { (this->*handler)(); }); };
    };
    connect(BtInit, &QPushButton::clicked, this, handle(&TMainForm::BtInitClick));
    connect(BtFini, &QPushButton::clicked, this, handle(&TMainForm::BtFiniClick));
    connect(BitBtn3, &QPushButton::clicked, this, handle(&TMainForm::BitBtn3Click));
    connect(btDebit, &QPushButton::clicked, this, handle(&TMainForm::btDebitClick));
    connect(btCredit, &QPushButton::clicked, this, handle(&TMainForm::btCreditClick));
    connect(btAnnul, &QPushButton::clicked, this, handle(&TMainForm::btAnnulClick));
    connect(btDuplic, &QPushButton::clicked, this, handle(&TMainForm::btDuplicClick));
    connect(btCheque, &QPushButton::clicked, this, handle(&TMainForm::btChequeClick));
    connect(BitBtn9, &QPushButton::clicked, this, &QWidget::close);
    connect(ENumPort, &QLineEdit::textChanged, this, [this](const QString &text) {
        const QString tip = portToolTip(text);
        ENumPort->setToolTip(tip);
        Label3->setToolTip(tip);
    });

    ENumPort->installEventFilter(this);
    ECaisse->installEventFilter(this);
    EMnt->installEventFilter(this);
    qApp->installEventFilter(
        new DialogKeyFilter(this, [this](QKeyEvent *key) { return dialogKey(key); }));

    SetWaitCallback(processPendingMessages);

    concert::guarded([this] { FormCreate(); });
}

TMainForm::~TMainForm() {
    if (MainForm == this)
        MainForm = nullptr;
}

void TMainForm::FormCreate() {
    QString folder =
        programFolder_.isEmpty() ? QCoreApplication::applicationDirPath() : programFolder_;
    if (!folder.endsWith(u'/'))
        folder += u'/';
    AppDir = folder;
    settingsFolder_ = concert::settingsFolderFor(AppDir);

    // The defaults, the presets and the link-closed state come before the file
    // is read, so that nothing can leave the window half set up.
    showPortSettings({});
    ECaisse->setText(QStringLiteral("1"));
    EMnt->setText(concert::formatFixed2(1.0, concert::localeSeparators()));
    SetLinkControls(false);
    LoadPortSettings();
}

QString TMainForm::settingsPath() const {
    return settingsFolder_ + QStringLiteral("ConfigCOM.ini");
}

void TMainForm::SetLinkControls(bool linkOpen) {
    const auto enable = [this](QWidget *control, bool enabled) {
        // A control that loses the focus this way leaves no control focused:
        // the window itself keeps it. Qt would otherwise move the focus on by
        // itself, at once or when the window is next activated (it focuses
        // the first control of a window that has no focus widget).
        if (!enabled && control == focusWidget())
            setFocus(Qt::OtherFocusReason);
        control->setEnabled(enabled);
    };
    for (QWidget *control : {static_cast<QWidget *>(LCais), static_cast<QWidget *>(ECaisse),
                             static_cast<QWidget *>(LMnt), static_cast<QWidget *>(EMnt),
                             static_cast<QWidget *>(btDebit), static_cast<QWidget *>(btCredit),
                             static_cast<QWidget *>(btAnnul), static_cast<QWidget *>(btDuplic),
                             static_cast<QWidget *>(btCheque)})
        enable(control, linkOpen);
    enable(BtInit, !linkOpen);
    enable(BtFini, linkOpen);
}

void TMainForm::LoadPortSettings() {
    // No folder: an installed copy for a user without a home folder.
    if (!settingsFolder_.isEmpty())
        showPortSettings(concert::readPortSettings(settingsPath()));
}

void TMainForm::SavePortSettings() {
    if (settingsFolder_.isEmpty())
        throw concert::IniWriteError(settingsPath());
    // The user's configuration folder is made on the first save; when it
    // cannot be, the save fails with the usual box.
    if (settingsFolder_ != AppDir)
        QDir().mkpath(settingsFolder_);
    concert::writePortSettings(settingsPath(), shownPortSettings());
}

void TMainForm::showPortSettings(const concert::PortSettings &settings) {
    ENumPort->setText(QString::number(settings.portNumber));
    // An index outside a list leaves it without a selection.
    const auto select = [](QComboBox *list, int32_t index) {
        list->setCurrentIndex(index >= 0 && index < list->count() ? index : -1);
    };
    select(CVitesse, settings.speedIndex);
    select(CBits, settings.dataBitsIndex);
    select(CParite, settings.parityIndex);
    select(CArret, settings.stopBitsIndex);
}

concert::PortSettings TMainForm::shownPortSettings() const {
    return {concert::readWholeNumber(ENumPort->text(), 1), CVitesse->currentIndex(),
            CBits->currentIndex(), CParite->currentIndex(), CArret->currentIndex()};
}

void TMainForm::BitBtn3Click() {
    const int32_t number = TestNoDll();
    concert::showInfoBox(QStringLiteral("Le numéro renvoyé doit être 16.\r\n\r\nRésultat = ") +
                         QString::number(number));
}

void TMainForm::BtInitClick() {
    const int32_t portNumber = concert::readWholeNumber(ENumPort->text(), 0);
    if (portNumber < 1 || portNumber > 99) {
        concert::showErrorBox(QStringLiteral("Numero de port COM invalide !"));
        return;
    }
    SavePortSettings();
    const concert::LinkArguments link = concert::linkArgumentsFor(shownPortSettings());
    const int32_t initResult =
        InitialiseConcert(link.portNumber, link.speed, link.dataBits, link.parity, link.stopBits);
    if (initResult == VANTELO_INIT_OPEN_FAILED)
        concert::showErrorBox(concert::initResultMessage(initResult), libraryReason());
    else if (initResult != VANTELO_INIT_OK)
        concert::showErrorBox(concert::initResultMessage(initResult));
    SetLinkControls(initResult == VANTELO_INIT_OK);
}

void TMainForm::BtFiniClick() {
    // The terminal may still answer a stopped request: the port stays open
    // a few seconds for it, or its acceptance would find no one.
    waitForUnansweredRequest();
    FinaliseConcert();
    SetLinkControls(false);
    // What came up to the close, the answer just waited for among them.
    showLateAnswers(false);
    // The link is closed: nothing more can answer.
    unanswered_.reset();
}

QString TMainForm::libraryReason() const {
    const concert::OutcomeParts parts{lastOutcomeString(GetLastOutcomeDevice),
                                      lastOutcomeString(GetLastOutcomeSystemMessage),
                                      GetLastOutcomeCause()};
    return concert::outcomeReasonInFrench(GetLastOutcome(), lastOutcomeString(GetLastOutcomeText),
                                          parts);
}

bool TMainForm::takeLateAnswers() {
    bool awaitedCame = false;
    for (;;) {
        TakenAnswer taken;
        char currency[4] = {};
        if (TakeLateAnswer(&taken.receivedAt, &taken.answer.tillNumber, &taken.answer.status,
                           &taken.answer.amountCents, currency, &taken.answer.cardType) != 1)
            return awaitedCame;
        taken.answer.currency = QString::fromLatin1(currency, qstrnlen(currency, 3));
        awaitedCame =
            awaitedCame || (unanswered_ && taken.answer.tillNumber == unanswered_->tillNumber &&
                            taken.answer.amountCents == unanswered_->amountCents);
        taken_.push_back(std::move(taken));
    }
}

bool TMainForm::showLateAnswers(bool beforeRequest) {
    takeLateAnswers();
    bool accepted = false;
    std::vector<TakenAnswer> answers;
    answers.swap(taken_);
    for (const TakenAnswer &taken : answers) {
        const concert::TerminalAnswer &answer = taken.answer;
        accepted = accepted || answer.status == '0';
        // The answer to the request left unanswered names its kind.
        int32_t kind = 0;
        if (unanswered_ && answer.tillNumber == unanswered_->tillNumber &&
            answer.amountCents == unanswered_->amountCents) {
            kind = unanswered_->kind;
            unanswered_.reset();
        }
        concert::showInfoBox(
            concert::lateAnswerText(answer, QDateTime::fromMSecsSinceEpoch(taken.receivedAt), kind,
                                    beforeRequest, concert::localeSeparators()));
    }
    return accepted;
}

void TMainForm::waitForUnansweredRequest() {
    if (!unanswered_ || waitingForAnswer_ || takeLateAnswers())
        return;
    waitingForAnswer_ = true;
    struct Waiting {
        bool &flag;
        ~Waiting() { flag = false; }
    } waiting{waitingForAnswer_};

    QDialog box(this, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    box.setObjectName(QStringLiteral("lateAnswerWait"));
    box.setWindowTitle(QStringLiteral("Information"));
    box.setWindowModality(Qt::ApplicationModal);
    auto *text = new QLabel(
        QStringLiteral(u"Attente de la réponse du terminal à la dernière demande (%1 secondes "
                       u"au plus)…")
            .arg(concert::kLateAnswerWaitMs / 1000),
        &box);
    auto *stop = new QPushButton(QStringLiteral("Ne plus attendre"), &box);
    stop->setDefault(true);
    stop->setAutoDefault(true);
    connect(stop, &QPushButton::clicked, &box, &QDialog::reject);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(stop);
    buttons->addStretch();
    auto *layout = new QVBoxLayout(&box);
    layout->addWidget(text);
    layout->addLayout(buttons);
    // Its size is settled before it is shown: a window manager then frames it once.
    box.setFixedSize(box.sizeHint());
    concert::refuseMinimise(&box);
    concert::centreOnScreen(&box);

    QElapsedTimer elapsed;
    elapsed.start();
    QTimer poll;
    // The library tells no one when it keeps an answer: looked for every 20 ms.
    connect(&poll, &QTimer::timeout, &box, [&] {
        if (takeLateAnswers() || elapsed.elapsed() >= concert::kLateAnswerWaitMs)
            box.accept();
    });
    poll.start(20);
    stop->setFocus();
    box.exec();
}

namespace {

// What a field makes of typed text: std::nullopt when a character is refused,
// else the text to insert (the amount field maps '.' and ',' to the locale's
// separator).
std::optional<QString> digitsTyped(const QString &typed) {
    for (QChar c : typed)
        if (!isDigit(c))
            return std::nullopt;
    return typed;
}

std::optional<QString> amountTyped(QString typed) {
    for (QChar &c : typed) {
        if (c == u'.' || c == u',')
            c = concert::localeSeparators().decimal;
        if (c != u'.' && c != u',' && !isDigit(c))
            return std::nullopt;
    }
    return typed;
}

} // namespace

bool TMainForm::ENumPortKeyPress(QLineEdit *, QKeyEvent *key) {
    if (passesUnfiltered(key))
        return false;
    return digitsTyped(key->text()) ? false : refuseKey();
}

bool TMainForm::EMntKeyPress(QLineEdit *field, QKeyEvent *key) {
    if (passesUnfiltered(key))
        return false;
    const std::optional<QString> typed = amountTyped(key->text());
    if (!typed)
        return refuseKey();
    if (*typed == key->text())
        return false;
    // The field inserts the separator in place of the key's own character,
    // over the selection as typing would.
    field->insert(*typed);
    return true;
}

// Text composed by an input method (a dead key, then a letter) reaches the
// field without a key press: it is filtered as typed text. A refused text is
// dropped from the event, which still carries the end of the composition.
bool TMainForm::filterInputMethod(QLineEdit *field, QInputMethodEvent *event) {
    const QString committed = event->commitString();
    if (committed.isEmpty())
        return false;
    const std::optional<QString> typed =
        field == EMnt ? amountTyped(committed) : digitsTyped(committed);
    if (!typed) {
        concert::warningBeep();
        event->setCommitString(QString());
    } else if (*typed != committed) {
        event->setCommitString(*typed, event->replacementStart(), event->replacementLength());
    }
    return false;
}

bool TMainForm::eventFilter(QObject *watched, QEvent *event) {
    const bool filtered = watched == ENumPort || watched == ECaisse || watched == EMnt;
    if (filtered && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        bool handled = false;
        if (watched == EMnt)
            concert::guarded([&] { handled = EMntKeyPress(EMnt, key); });
        else
            concert::guarded(
                [&] { handled = ENumPortKeyPress(static_cast<QLineEdit *>(watched), key); });
        return handled;
    }
    if (filtered && event->type() == QEvent::InputMethod) {
        bool handled = false;
        concert::guarded([&] {
            handled = filterInputMethod(static_cast<QLineEdit *>(watched),
                                        static_cast<QInputMethodEvent *>(event));
        });
        return handled;
    }
    return QWidget::eventFilter(watched, event);
}

bool TMainForm::dialogKey(QKeyEvent *key) {
    const Qt::KeyboardModifiers held = key->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier |
                                                           Qt::AltModifier | Qt::MetaModifier);
    QWidget *focused = QApplication::focusWidget();
    if (focused && focused->window() != this)
        focused = nullptr;

    // Enter presses a button, with no modifier held.
    if (auto *button = qobject_cast<QAbstractButton *>(focused)) {
        if (held == Qt::NoModifier)
            button->click();
        return true;
    }
    // Anywhere else it moves the focus like Tab; Ctrl+Enter moves nothing.
    if (held & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
        return true;
    focusNextPrevChild(!(held & Qt::ShiftModifier));
    return true;
}

void TMainForm::btDebitClick() {
    runRequest(Request::Debit);
}

void TMainForm::btCreditClick() {
    runRequest(Request::Credit);
}

void TMainForm::btAnnulClick() {
    runRequest(Request::Cancellation);
}

void TMainForm::btDuplicClick() {
    runRequest(Request::Duplicate);
}

void TMainForm::btChequeClick() {
    runRequest(Request::Cheque);
}

void TMainForm::runRequest(Request request) {
    // One request at a time: a click that the library's wait (or the message
    // processing around the call) lets through while a request runs, or while
    // its outcome is reported, is refused.
    if (TransactionForm || requestRunning_) {
        concert::warningBeep();
        return;
    }
    // A close asked for meanwhile is carried out once the outcome has been
    // shown, or at once when the request ended with an error.
    requestRunning_ = true;
    struct RunningRequest {
        TMainForm *form;
        ~RunningRequest() {
            form->requestRunning_ = false;
            if (form->closeAfterRequest_) {
                form->closeAfterRequest_ = false;
                QTimer::singleShot(0, form, &QWidget::close);
            }
        }
    } running{this};
    char cardType = '1';

    const int32_t tillNumber = concert::readWholeNumber(ECaisse->text(), 0);
    if (tillNumber < 1 || tillNumber > 99) {
        concert::showErrorBox(QStringLiteral("N° Caisse invalide !"));
        return;
    }
    const double amount =
        concert::readDecimalNumber(EMnt->text(), -1.0, concert::localeSeparators().decimal);
    if (!(amount >= 0)) {
        concert::showErrorBox(QStringLiteral("Montant invalide !"));
        return;
    }
    // A late acceptance means that the terminal did an earlier transaction
    // after all: the operator sees it before anything else is asked for, and
    // presses the button again to send this request.
    if (showLateAnswers(true))
        return;
    const long long amountCents = std::llround(amount * 100.0);

    TransactionForm = new TTransactionForm(this);
    int32_t result = 0;
    {
        // Whatever happens in the call, the window goes away.
        struct WindowCleanup {
            ~WindowCleanup() {
                delete TransactionForm;
                TransactionForm = nullptr;
            }
        } cleanup;

        TransactionForm->SetInfo(static_cast<int32_t>(request), amount);
        TransactionForm->show();
        QCoreApplication::processEvents();
        switch (request) {
        case Request::Debit:
            result = DebitCB(tillNumber, amount, &cardType);
            break;
        case Request::Credit:
            result = CreditCB(tillNumber, amount, &cardType);
            break;
        case Request::Cancellation:
            result = AnnulationCB(tillNumber, amount, &cardType);
            break;
        case Request::Duplicate:
            result = DuplicataCB(tillNumber, amount, &cardType);
            break;
        case Request::Cheque:
            result = Cheque(tillNumber, amount);
            cardType = 'C';
            break;
        }
    }
    const int32_t outcome = GetLastOutcome();
    const bool otherAmount =
        result == VANTELO_TR_ACCEPTED && outcome == VANTELO_OUTCOME_ACCEPTED_OTHER_AMOUNT;
    const std::optional<concert::TerminalAnswer> answer = otherAmount ? lastAnswer() : std::nullopt;
    QCoreApplication::processEvents();
    // The terminal came to the line as this request began, with an earlier
    // request's acceptance: that request was not sent, and the acceptance is
    // shown as a late answer found before a request.
    if (result == VANTELO_TR_NOT_COMPLETED && outcome == VANTELO_OUTCOME_HELD_BACK) {
        if (!showLateAnswers(true))
            ShowTransactionResult(result, cardType);
        return;
    }
    // The terminal took the request and its answer did not come: it may
    // still come. Any other end means the terminal is done with requests.
    if (result == VANTELO_TR_NOT_COMPLETED &&
        (outcome == VANTELO_OUTCOME_STOPPED || outcome == VANTELO_OUTCOME_NO_ANSWER))
        unanswered_ = UnansweredRequest{static_cast<int32_t>(request), tillNumber, amountCents};
    else
        unanswered_.reset();
    // Reported even when the window was asked to close meanwhile: the
    // terminal may have accepted, and the operator must know before the tool
    // ends.
    ShowTransactionResult(result, cardType);
    if (otherAmount)
        concert::showWarningBox(
            concert::otherAmountText(answer, amount, concert::localeSeparators()));
    showLateAnswers(false);
}

void TMainForm::StopTransaction() {
    QCoreApplication::processEvents();
    StopTransac();
    QCoreApplication::processEvents();
}

void TMainForm::ShowTransactionResult(int32_t result, char cardType) {
    const std::optional<concert::ResultReport> report = concert::transactionResultReport(result);
    if (!report) {
        concert::showErrorBox(QStringLiteral("Erreur inconnu ! (%1)").arg(result));
        return;
    }
    if (result == VANTELO_TR_NOT_COMPLETED && GetLastOutcome() == VANTELO_OUTCOME_LINE_LOST)
        concert::showErrorBox(report->text, libraryReason() + QStringLiteral(u"\r\n\r\n") +
                                                concert::lineLostAdvice());
    else if (result == VANTELO_TR_NOT_COMPLETED || result == VANTELO_TR_REQUEST_FAILED)
        concert::showErrorBox(report->text, libraryReason());
    else if (report->isError)
        concert::showErrorBox(report->text);
    else
        concert::showInfoBox(report->text);
    if (result != VANTELO_TR_ACCEPTED)
        return;
    concert::showInfoBox(QStringLiteral("Type de carte: \r\n\r\n") +
                         concert::cardTypeName(cardType));
}

void TMainForm::closeEvent(QCloseEvent *event) {
    // Closing while a request runs: ask the library to stop, and close once
    // its call has returned and its outcome has been shown, so that nothing
    // runs in a destroyed window and no payment goes unseen.
    if (requestRunning_) {
        if (TransactionForm)
            concert::guarded([] { StopTransac(); });
        closeAfterRequest_ = true;
        event->ignore();
        return;
    }
    // Closing again while the tool waits for a stopped request's answer:
    // the wait's box is there to stop it.
    if (waitingForAnswer_) {
        event->ignore();
        return;
    }
    // The terminal may still answer a stopped request: the tool waits for it
    // a few seconds, or its acceptance would find no one. An answer that came
    // since the last report is shown before the tool ends: the library's copy
    // goes with the program.
    concert::guarded([this] {
        waitForUnansweredRequest();
        showLateAnswers(false);
    });
    event->accept();
}
