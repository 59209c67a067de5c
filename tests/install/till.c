/* A cash register's smallest program: one debit of 12.50 on COM1. Built
 * against the installed library, through pkg-config and through CMake. */
#include <stdio.h>
#include <vantelo.h>

int main(void) {
    char cardType = '1';
    int32_t result;
    if (InitialiseConcert(1, 9600, 8, 1, 1) != VANTELO_INIT_OK) {
        fprintf(stderr, "till: the link did not open\n");
        return 1;
    }
    result = DebitCB(1, 12.50, &cardType);
    FinaliseConcert();
    printf("debit %d card %c\n", (int)result, cardType);
    return result == VANTELO_TR_ACCEPTED ? 0 : 1;
}
