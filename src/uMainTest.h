// The main window: port settings, link opening and closing, the library's
// self-test and the five requests.
#pragma once

#include "portsettings.h"
#include "ui_uMainTest.h"

#include <QString>
#include <QWidget>

#include <cstdint>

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

    QString programFolder_;
    QString AppDir;
    QString settingsFolder_;
    // Set when the window was asked to close while a request ran: it closes
    // once the library call has returned and its outcome has been shown.
    bool closeAfterRequest_ = false;
    // From a request's click until its outcome has been shown.
    bool requestRunning_ = false;
    // The device of the port that the last "Initialisation" opened or tried.
    QString linkDevicePath_;
};

extern TMainForm *MainForm;
