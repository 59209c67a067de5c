/* The baseline of bench_concert: a bare C program that makes the library calls
 * concert makes for one request, and prints one line, as a cash register's
 * own small program would.
 *   bare-concert test           TestNoDll
 *   bare-concert debit PORT     InitialiseConcert, DebitCB of 12.50, FinaliseConcert */
#include "vantelo.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "test") == 0) {
        printf("test: %d\n", (int)TestNoDll());
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "debit") == 0) {
        char card = '1';
        int32_t result;
        if (InitialiseConcert(atoi(argv[2]), 9600, 8, 1, 1) != VANTELO_INIT_OK) {
            fprintf(stderr, "bare-concert: the line cannot be opened\n");
            return 1;
        }
        result = DebitCB(1, 12.5, &card);
        FinaliseConcert();
        printf("debit: %d %c\n", (int)result, card);
        return result == VANTELO_TR_ACCEPTED ? 0 : result;
    }
    fprintf(stderr, "usage: bare-concert test | debit PORT\n");
    return 64;
}
