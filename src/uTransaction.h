// The window shown while a request runs, with its stop command.
#pragma once

#include "ui_uTransaction.h"

#include <QWidget>

#include <cstdint>

class TTransactionForm : public QWidget, public Ui::TTransactionForm {
    Q_OBJECT

public:
    explicit TTransactionForm(QWidget *owner);

    // Shows the request's name and the amount in euros.
    void SetInfo(int32_t kind, double amount);
    void SpeedButton1Click();

protected:
    // Enter is swallowed; Esc asks the library to stop, as "Annuler" does.
    void keyPressEvent(QKeyEvent *event) override;
    // Refused: a close request asks the library to stop instead.
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;
};

// Set only while a request runs.
extern TTransactionForm *TransactionForm;
