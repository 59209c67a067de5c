#include "uMainTest.h"

#include "handlerguard.h"
#include "inifile.h"
#include "messageboxes.h"
#include "numbers.h"
#include "tables.h"
#include "uAppelVantelo.h"
#include "uTransaction.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>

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
extern "C" void processPendingMessages() {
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

const QString portSection = QStringLiteral("PortCOM");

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

bool refuseKey() {
    concert::warningBeep();
    return true;
}

} // namespace

TMainForm::TMainForm(QWidget *parent, const QString &settingsFolder)
    : QWidget(parent), settingsFolder_(settingsFolder) {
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
    // The metric match of the Windows dialog font, sized in pixels so that the
    // designed 96 dpi layout holds.
    QFont windowFont(QStringLiteral("Liberation Sans"));
    windowFont.setPixelSize(11);
    setFont(windowFont);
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
        settingsFolder_.isEmpty() ? QCoreApplication::applicationDirPath() : settingsFolder_;
    if (!folder.endsWith(u'/'))
        folder += u'/';
    AppDir = folder;

    LoadPortSettings();
    ECaisse->setText(QStringLiteral("1"));
    EMnt->setText(concert::formatFixed2(1.0, concert::localeSeparators()));
    SetLinkControls(false);
}

QString TMainForm::settingsPath() const {
    return AppDir + QStringLiteral("ConfigCOM.ini");
}

void TMainForm::SetLinkControls(bool linkOpen) {
    for (QWidget *control : {static_cast<QWidget *>(LCais), static_cast<QWidget *>(ECaisse),
                             static_cast<QWidget *>(LMnt), static_cast<QWidget *>(EMnt),
                             static_cast<QWidget *>(btDebit), static_cast<QWidget *>(btCredit),
                             static_cast<QWidget *>(btAnnul), static_cast<QWidget *>(btDuplic),
                             static_cast<QWidget *>(btCheque)})
        control->setEnabled(linkOpen);
    BtInit->setEnabled(!linkOpen);
    BtFini->setEnabled(linkOpen);
}

void TMainForm::LoadPortSettings() {
    int32_t portNumber = 1;
    int32_t speedIndex = 6;
    int32_t dataBitsIndex = 3;
    int32_t parityIndex = 0;
    int32_t stopBitsIndex = 0;

    const QString path = settingsPath();
    if (QFileInfo(path).isFile()) {
        const concert::IniFile ini(path);
        portNumber = ini.readInteger(portSection, QStringLiteral("NumPort"), portNumber);
        speedIndex = ini.readInteger(portSection, QStringLiteral("Vitesse"), speedIndex);
        dataBitsIndex = ini.readInteger(portSection, QStringLiteral("Bits"), dataBitsIndex);
        parityIndex = ini.readInteger(portSection, QStringLiteral("Parite"), parityIndex);
        stopBitsIndex = ini.readInteger(portSection, QStringLiteral("Arret"), stopBitsIndex);
    }
    if (portNumber < 1 || portNumber > 99)
        portNumber = 1;
    ENumPort->setText(QString::number(portNumber));

    // An index outside a list leaves it without a selection.
    const auto select = [](QComboBox *list, int32_t index) {
        list->setCurrentIndex(index >= 0 && index < list->count() ? index : -1);
    };
    select(CVitesse, speedIndex);
    select(CBits, dataBitsIndex);
    select(CParite, parityIndex);
    select(CArret, stopBitsIndex);
}

void TMainForm::SavePortSettings() {
    const int32_t portNumber = concert::readWholeNumber(ENumPort->text(), 1);
    concert::IniFile ini(settingsPath());
    ini.writeInteger(portSection, QStringLiteral("NumPort"), portNumber);
    ini.writeInteger(portSection, QStringLiteral("Vitesse"), CVitesse->currentIndex());
    ini.writeInteger(portSection, QStringLiteral("Bits"), CBits->currentIndex());
    ini.writeInteger(portSection, QStringLiteral("Parite"), CParite->currentIndex());
    ini.writeInteger(portSection, QStringLiteral("Arret"), CArret->currentIndex());
    ini.commit();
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
    const int32_t speed = concert::speedForIndex(CVitesse->currentIndex());
    const int32_t dataBits = concert::dataBitsForIndex(CBits->currentIndex());
    const int32_t parity = concert::parityCodeForIndex(CParite->currentIndex());
    const int32_t stopBits = concert::stopBitsCodeForIndex(CArret->currentIndex());

    const int32_t initResult = InitialiseConcert(portNumber, speed, dataBits, parity, stopBits);
    if (initResult != VANTELO_INIT_OK)
        concert::showErrorBox(concert::initResultMessage(initResult));
    SetLinkControls(initResult == VANTELO_INIT_OK);
}

void TMainForm::BtFiniClick() {
    FinaliseConcert();
    SetLinkControls(false);
}

bool TMainForm::ENumPortKeyPress(QLineEdit *, QKeyEvent *key) {
    if (passesUnfiltered(key))
        return false;
    for (QChar c : key->text())
        if (!isDigit(c))
            return refuseKey();
    return false;
}

bool TMainForm::EMntKeyPress(QLineEdit *field, QKeyEvent *key) {
    if (passesUnfiltered(key))
        return false;
    QString typed = key->text();
    bool mapped = false;
    for (QChar &c : typed) {
        if (c == u'.' || c == u',') {
            const QChar separator = concert::localeSeparators().decimal;
            mapped = mapped || separator != c;
            c = separator;
        }
        if (c != u'.' && c != u',' && !isDigit(c))
            return refuseKey();
    }
    if (!mapped)
        return false;
    // The field inserts the separator in place of the key's own character,
    // over the selection as typing would.
    field->insert(typed);
    return true;
}

bool TMainForm::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        bool handled = false;
        if (watched == ENumPort || watched == ECaisse)
            concert::guarded(
                [&] { handled = ENumPortKeyPress(static_cast<QLineEdit *>(watched), key); });
        else if (watched == EMnt)
            concert::guarded([&] { handled = EMntKeyPress(EMnt, key); });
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
    // One request at a time: a click that the library's wait lets through
    // while a request runs is refused.
    if (TransactionForm) {
        concert::warningBeep();
        return;
    }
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

    TransactionForm = new TTransactionForm(this);
    int32_t result = 0;
    {
        // Whatever happens in the call, the window goes away.
        struct WindowCleanup {
            TMainForm *form;
            ~WindowCleanup() {
                delete TransactionForm;
                TransactionForm = nullptr;
                if (form->closeAfterRequest_)
                    QTimer::singleShot(0, form, &QWidget::close);
            }
        } cleanup{this};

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
    QCoreApplication::processEvents();
    if (closeAfterRequest_)
        return;
    ShowTransactionResult(result, cardType);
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
    if (report->isError)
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
    // its call has returned, so that nothing runs in a destroyed window.
    if (TransactionForm) {
        concert::guarded([] { StopTransac(); });
        closeAfterRequest_ = true;
        event->ignore();
        return;
    }
    event->accept();
}
