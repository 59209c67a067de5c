/* A cash register's debit through libVantelo: opens COM port 1 at 9600 baud,
 * 8 data bits, even parity, one stop bit, asks the terminal for a card debit
 * of the amount given, shows the outcome and the card type, and closes the
 * link. An answer that comes after the request ended (a late one) means the
 * terminal did the transaction: it is shown too, and must not be charged
 * again.
 *
 *   cc -o cash-register cash-register.c $(pkg-config --cflags --libs vantelo)
 *   VANTELO_COM1=/dev/ttyUSB0 ./cash-register 12.50
 *
 * Exit status: 0 accepted, 1 not accepted (or not sent), 2 bad arguments. */
#include <vantelo.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s AMOUNT (in euros, e.g. 12.50)\n", argv[0]);
        return 2;
    }
    char *end = NULL;
    const double amount = strtod(argv[1], &end);
    if (end == argv[1] || *end != '\0') {
        fprintf(stderr, "%s: not an amount: %s\n", argv[0], argv[1]);
        return 2;
    }

    char text[256];
    if (InitialiseConcert(1, 9600, 8, 1, 1) != VANTELO_INIT_OK) {
        GetLastOutcomeText(text, sizeof text);
        fprintf(stderr, "the link to COM1 did not open: %s\n", text);
        return 1;
    }

    char cardType = '1'; /* a bank card; receives the type the terminal used */
    const int result = DebitCB(1, amount, &cardType);
    GetLastOutcomeText(text, sizeof text);
    if (result == VANTELO_TR_ACCEPTED) {
        int32_t cents = 0;
        GetLastAnswer(NULL, NULL, &cents, NULL, NULL);
        printf("accepted: %d.%02d EUR, card type %c (%s)\n", cents / 100, cents % 100, cardType,
               text);
    } else {
        printf("not accepted (result %d): %s\n", result, text);
    }

    int64_t receivedAt = 0;
    char status = 0;
    int32_t lateCents = 0;
    while (TakeLateAnswer(&receivedAt, NULL, &status, &lateCents, NULL, NULL))
        printf("late answer: %s, %d.%02d EUR: look at the terminal's receipt\n",
               status == '0' ? "accepted" : "refused", lateCents / 100, lateCents % 100);

    FinaliseConcert();
    return result == VANTELO_TR_ACCEPTED ? 0 : 1;
}
