// The main window: port settings, link opening and closing, the library's
// self-test and the five requests.
#pragma once

#include "answerreports.h"
#include "portsettings.h"
#include "ui_uMainTest.h"

#include <QString>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <vector>

class QLineEdit;
class QKeyEvent;
class QInputMethodEvent;

class TMainForm : public QWidget, public Ui::TMainForm {
    Q_OBJECT

public:
    // programFolder: the program's folder (AppDir), where "ConfigCOM.ini"
    // lives unless it is the folder the program is installed to
    // (settingsfolder.h); empty means the folder of the executable.
    explicit TMainForm(QWidget *parent = nullptr, const QString &programFolder = {});
    ~TMainForm() override;

    void FormCreate();
    void BitBtn3Click();
    void BtFiniClick();
    // Key filters: true when the key is refused (dropped, with a beep) or has
    // been handled here.
    bool ENumPortKeyPress(QLineEdit *field, QKeyEvent *key);
    bool EMntKeyPress(QLineEdit *field, QKeyEvent *key);
    void BtInitClick();
    void btDebitClick();
    void btCreditClick();
    void btAnnulClick();
    void btDuplicClick();
    void btChequeClick();

    void SetLinkControls(bool linkOpen);
    void LoadPortSettings();
    void SavePortSettings();
    void StopTransaction();
    void ShowTransactionResult(int32_t result, char cardType);

    const QString &appDir() const { return AppDir; }
    // The settings file: in AppDir, or in the user's configuration folder.
    QString settingsPath() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    enum class Request { Debit = 1, Credit, Cancellation, Duplicate, Cheque };
    void runRequest(Request request);
    bool dialogKey(QKeyEvent *key);
    void showPortSettings(const concert::PortSettings &settings);
    concert::PortSettings shownPortSettings() const;
    bool filterInputMethod(QLineEdit *field, QInputMethodEvent *event);
    // The library's reason for its last call, in French.
    QString libraryReason() const;
    // Takes every late answer that the library kept and shows each in a box;
    // true when one of them was an acceptance.
    bool showLateAnswers(bool beforeRequest);
    // Takes the late answers the library kept, to be shown later; true when
    // one of them answers the unanswered request.
    bool takeLateAnswers();
    // Before the link closes after a request that was stopped or got no
    // answer in time: waits for that request's answer, a few seconds at
    // most, in a small box whose button stops the wait.
    void waitForUnansweredRequest();

    // The last request that the terminal took without its answer coming
    // (stopped, or no answer in time): its late answer may still come.
    struct UnansweredRequest {
        int32_t kind = 0; // as Request
        int32_t tillNumber = 0;
        long long amountCents = 0;
    };
    std::optional<UnansweredRequest> unanswered_;
    struct TakenAnswer {
        concert::TerminalAnswer answer;
        int64_t receivedAt = 0;
    };
    // Taken from the library while waiting, not shown yet.
    std::vector<TakenAnswer> taken_;
    bool waitingForAnswer_ = false;

    QString programFolder_;
    QString AppDir;
    QString settingsFolder_;
    // Set when the window was asked to close while a request ran: it closes
    // once the library call has returned and its outcome has been shown.
    bool closeAfterRequest_ = false;
    // From a request's click until its outcome has been shown.
    bool requestRunning_ = false;
};

extern TMainForm *MainForm;
