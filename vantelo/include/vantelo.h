/*
 * Vantelo: drives a card payment terminal over a serial port.
 *
 * All functions are synchronous and safe from any thread; the library
 * serialises them. A request blocks the calling thread until the terminal has
 * answered or a timeout has run out. The exchange itself runs on the link's
 * line thread, which lives from InitialiseConcert to FinaliseConcert, so the
 * line keeps its timings whatever the caller does; the calling thread
 * meanwhile calls the registered wait callback every VANTELO_WAIT_INTERVAL_MS
 * milliseconds (from the end of one call to the next: at least every 20 ms,
 * with room for a loaded machine), and the result is returned once the
 * callback has given control back. The callback
 * must return normally: leaving it by longjmp or by an exception that
 * crosses the library is not allowed (an exception is caught and dropped).
 *
 * Between requests the line thread still serves the terminal: an answer it
 * sends after its request has ended (the request was stopped or timed out)
 * is acknowledged, read and kept as a late answer, as is one under way when
 * the next request starts; TakeLateAnswer hands them over. Bytes that come
 * in one read are served in order (one answer's EOT and the next one's ENQ
 * together get that ENQ acknowledged). Only a frame whose fields can all be
 * read is acknowledged: one with a good check byte whose till, amount or
 * currency is not all digits gets a NAK and is read again, as a bad frame.
 * A late acceptance met as a request begins holds that request back: its
 * frame is not sent and it returns VANTELO_TR_NOT_COMPLETED with the outcome
 * VANTELO_OUTCOME_HELD_BACK, so that the acceptance is shown before anyone
 * charges again; a late refusal holds nothing back. An acceptance naming
 * another till gives VANTELO_OUTCOME_OTHER_TILL and is kept as a late answer
 * too: the terminal did a transaction.
 *
 * Every wait for the terminal's reply to a byte or frame of ours counts from
 * the moment it has crossed the line (its line time at the link's speed):
 * at 110 bauds the ENQ tries are about 1.1 s apart, not 1 s, and three of
 * them end after about 3.3 s. Every wait has an absolute deadline: a frame,
 * once begun, ends within T_FRAME (1 s plus twice the line time of 80
 * characters: about 1.2 s at 9600 bauds, 17 s at 110), so a slow or dripping
 * line cannot hold a request past its timeouts.
 *
 * After fork() the child starts with the link closed (no line thread is
 * copied): its transaction calls return VANTELO_TR_NOT_CONNECTED at once, and
 * it keeps no late answer; the parent's link goes on unchanged.
 *
 * While a request runs, from inside the callback (nested) or from another
 * thread:
 *   - StopTransac, TestNoDll, SetWaitCallback, the outcome getters,
 *     GetLastAnswer and TakeLateAnswer may be called freely; StopTransac
 *     reaches the line at once;
 *   - a transaction call returns VANTELO_TR_REQUEST_FAILED (6) at once and
 *     touches nothing (outcome VANTELO_OUTCOME_BUSY);
 *   - FinaliseConcert stops the running request and closes the port once the
 *     request has let go of it; from another thread it waits for that;
 *   - InitialiseConcert returns VANTELO_INIT_OPEN_FAILED (7), outcome busy.
 *
 * COM port n (1..99) is the device named by the environment variable
 * VANTELO_COM<n>; else by a line "COM<n>=<device path>" of
 * $XDG_CONFIG_HOME/vantelo/ports.conf (~/.config/vantelo/ports.conf), then of
 * /etc/vantelo/ports.conf; else it is /dev/ttyS<n-1>. Wherever a device path
 * is accepted, a terminal behind a serial device server may be named instead:
 * socket://HOST:PORT (raw TCP: the server's line settings are its own) or
 * rfc2217://HOST:PORT (Telnet; the library sets the server's speed, data bits,
 * parity and stop bits, no flow control, and InitialiseConcert gives 7 with the
 * reason when the server does not agree). HOST is a name, an IPv4 address or
 * an IPv6 address in brackets; the scheme is read in any case, and pyserial's
 * options (?logging=, ?timeout=, ?ign_set_control) are taken. Connecting, the
 * name's look-up included, waits 3 s at most, each address of the name tried
 * 250 ms after the last; nothing is encrypted. A line lost (an adapter pulled out, the server gone) closes the
 * port; the next request opens the same device again with the same settings
 * before it sends anything, and gives 6 with the reason when it is not back.
 * VANTELO_TRACE=<file> appends a line per line event to <file> (UTC time,
 * "->" sent, "<-" received, "--" a note); a card number is never written.
 * Only a regular file of the user running the program is written, never
 * through a symbolic link (nor a reparse point on Windows); on POSIX systems a
 * symbolic link among the folders of the path is followed only when it belongs
 * to that user or to root. The trace never makes a call wait or fail: any
 * other path, or one that cannot be written, is skipped, and a line the file
 * does not take (a full disk, the file-size limit) is dropped (never half
 * written) and counted. No write of the library raises SIGXFSZ in the
 * caller's process: the caller's signal mask is left as it was.
 * VANTELO_ANSWER_TIMEOUT=<seconds> sets how long a request waits for the
 * terminal's answer (180 s by default; decimals with a point or a comma, in
 * every locale; 1 ms to a day); it is read at each request, and a value that
 * cannot be read or is out of that range leaves 180 s and puts a note in the
 * trace.
 */
#ifndef VANTELO_H
#define VANTELO_H

#include <stdint.h>

/* VANTELO_API marks the exported functions; VANTELO_CALL is their calling
 * convention: __stdcall on Windows (what a 32-bit cash register program calls;
 * x64 has one convention only), nothing elsewhere. On Windows the DLL exports
 * the undecorated names (no leading underscore, no @n suffix), so that
 * GetProcAddress(module, "DebitCB") finds them. */
#if defined(_WIN32)
#if defined(VANTELO_BUILDING)
#define VANTELO_API __declspec(dllexport)
#else
#define VANTELO_API __declspec(dllimport)
#endif
#define VANTELO_CALL __stdcall
#else
#if defined(VANTELO_BUILDING)
#define VANTELO_API __attribute__((visibility("default")))
#else
#define VANTELO_API
#endif
#define VANTELO_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Results of InitialiseConcert. */
enum {
    VANTELO_INIT_OK = 1,            /* the link is open */
    VANTELO_INIT_BAD_PORT = 2,      /* port number outside 1..99 */
    VANTELO_INIT_BAD_SPEED = 3,     /* not one of the fifteen speeds */
    VANTELO_INIT_BAD_DATA_BITS = 4, /* outside 5..8 */
    VANTELO_INIT_BAD_PARITY = 5,    /* outside 1..5 */
    VANTELO_INIT_BAD_STOP_BITS = 6, /* outside 1..3, or not possible with the data bits */
    VANTELO_INIT_OPEN_FAILED = 7    /* the device could not be opened or configured */
};

/* Results of the five transaction calls. */
enum {
    VANTELO_TR_ACCEPTED = 1,       /* the terminal accepted the transaction */
    VANTELO_TR_NOT_CONNECTED = 2,  /* the link is not open */
    VANTELO_TR_BAD_TILL = 3,       /* till number outside 1..99 */
    VANTELO_TR_BAD_AMOUNT = 4,     /* negative, not finite, or above 999999.99 */
    VANTELO_TR_BAD_TYPE = 5,       /* unknown card type, or a null card-type address */
    VANTELO_TR_REQUEST_FAILED = 6, /* the request could not be delivered (or a nested call) */
    VANTELO_TR_NOT_COMPLETED = 7   /* refused, stopped, timed out, or a bad answer */
};

/* Why the last call ended: a finer reason than the result code, from this
 * closed list. It is kept per calling thread and set by InitialiseConcert,
 * FinaliseConcert and the five transaction calls (nested ones included);
 * TestNoDll, StopTransac, SetWaitCallback and the getters below leave it
 * alone. The names in quotes are the stable spelling for scripts. */
enum {
    VANTELO_OUTCOME_NONE = 0,           /* "none": no call yet on this thread */
    VANTELO_OUTCOME_OK = 1,             /* "ok": link opened or closed */
    VANTELO_OUTCOME_ACCEPTED = 2,       /* "accepted": the terminal accepted (result 1) */
    VANTELO_OUTCOME_REFUSED = 3,        /* "refused": the terminal's status was not '0' */
    VANTELO_OUTCOME_STOPPED = 4,        /* "stopped": StopTransac or FinaliseConcert */
    VANTELO_OUTCOME_NO_ANSWER = 5,      /* "no-answer": the answer timeout ran out */
    VANTELO_OUTCOME_NOT_DELIVERED = 6,  /* "not-delivered": the terminal never took the request */
    VANTELO_OUTCOME_BAD_ANSWER = 7,     /* "bad-answer": check byte, length or characters */
    VANTELO_OUTCOME_OTHER_TILL = 8,     /* "other-till": the answer named another till */
    VANTELO_OUTCOME_LINE_LOST = 9,      /* "line-lost": a read or write failed (device gone) */
    VANTELO_OUTCOME_NOT_CONNECTED = 10, /* "not-connected": the link is not open */
    VANTELO_OUTCOME_BAD_TILL = 11,      /* "bad-till": till number outside 1..99 */
    VANTELO_OUTCOME_BAD_AMOUNT = 12,    /* "bad-amount" */
    VANTELO_OUTCOME_BAD_CARD_TYPE = 13, /* "bad-card-type" */
    VANTELO_OUTCOME_BUSY = 14,      /* "busy": another request runs (nested or another thread) */
    VANTELO_OUTCOME_BAD_PORT = 15,  /* "bad-port" */
    VANTELO_OUTCOME_BAD_SPEED = 16, /* "bad-speed" */
    VANTELO_OUTCOME_BAD_DATA_BITS = 17,     /* "bad-data-bits" */
    VANTELO_OUTCOME_BAD_PARITY = 18,        /* "bad-parity" */
    VANTELO_OUTCOME_BAD_STOP_BITS = 19,     /* "bad-stop-bits" */
    VANTELO_OUTCOME_NO_DEVICE = 20,         /* "no-device": no such device */
    VANTELO_OUTCOME_DEVICE_BUSY = 21,       /* "device-busy": in use by another program */
    VANTELO_OUTCOME_PERMISSION_DENIED = 22, /* "permission-denied" (the dialout group) */
    VANTELO_OUTCOME_NOT_SERIAL = 23,    /* "not-serial": not a serial device, or a serial
                                           device that refused the line settings */
    VANTELO_OUTCOME_OPEN_FAILED = 24,   /* "open-failed": another system error, or a device
                                           server that refused the link or its settings */
    VANTELO_OUTCOME_INTERNAL_ERROR = 25, /* "internal-error": the library failed inside */
    /* "accepted-other-amount": accepted (result 1), but the answer gives
     * another amount or currency than the request's; GetLastAnswer tells which */
    VANTELO_OUTCOME_ACCEPTED_OTHER_AMOUNT = 26,
    /* "held-back": not sent (result 7): the terminal's late acceptance of an
     * earlier request came as this one began; TakeLateAnswer gives it, and
     * it is to be shown before anyone charges again */
    VANTELO_OUTCOME_HELD_BACK = 27
};

/* The outcome code of the last call on this thread (a VANTELO_OUTCOME_*). */
VANTELO_API int32_t VANTELO_CALL GetLastOutcome(void);

/* Its text, in English, for people: for a failed open the device path and
 * what the system said (the two functions below give them apart). Copies at most size - 1 bytes and a NUL into buffer
 * (nothing when buffer is NULL or size is 0) and returns the whole text's
 * length in bytes, so a caller can size its buffer. UTF-8. */
VANTELO_API int32_t VANTELO_CALL GetLastOutcomeText(char *buffer, int32_t size);

/* The parts of that outcome that are not the library's own words, for a
 * program that words its message itself (in another language, say) rather
 * than take the text apart: the device (path or URL) named by a failed open
 * (VANTELO_OUTCOME_NO_DEVICE .. VANTELO_OUTCOME_OPEN_FAILED from
 * InitialiseConcert) or a line lost (VANTELO_OUTCOME_LINE_LOST), and what
 * the system or the device server said of it. Copied as GetLastOutcomeText
 * does, returning the length; "" for the other outcomes. A device that is
 * absent, in use or not allowed has no system message; a device server's
 * failure gives the server's reason there. The outcome's text holds both unchanged. */
VANTELO_API int32_t VANTELO_CALL GetLastOutcomeDevice(char *buffer, int32_t size);
VANTELO_API int32_t VANTELO_CALL GetLastOutcomeSystemMessage(char *buffer, int32_t size);

/* For VANTELO_OUTCOME_LINE_LOST when the device could not be opened again
 * before the request: why, the outcome of that open (one of
 * VANTELO_OUTCOME_NO_DEVICE .. VANTELO_OUTCOME_OPEN_FAILED; the device and
 * system message above are that open's). VANTELO_OUTCOME_NONE otherwise. */
VANTELO_API int32_t VANTELO_CALL GetLastOutcomeCause(void);

/* The terminal's answer to the last transaction call made on this thread
 * (for an accepted one with VANTELO_OUTCOME_ACCEPTED_OTHER_AMOUNT, the amount
 * and currency the terminal really used):
 * returns 1 and fills the fields whose address is not NULL when that call
 * read a good answer frame (accepted or not: *status tells, '0' is accepted),
 * else returns 0 and fills nothing. *tillNumber the till it names,
 * *amountCents its amount in cents, currency 4 bytes: its three digits
 * ("978" euro) and a NUL, *cardType the card type the terminal used. A card
 * number is never kept. Kept until the thread's next transaction call; may be
 * called from anywhere, nested too, and never waits for the line. */
VANTELO_API int32_t VANTELO_CALL GetLastAnswer(int32_t *tillNumber, char *status,
                                               int32_t *amountCents, char *currency,
                                               char *cardType);

/* Takes the oldest late answer kept: an answer the terminal sent after its
 * request had ended (stopped, timed out, or the line was slow), which the
 * library acknowledged while the link was open and no request ran, or at the
 * start of a request. Returns 1 and fills the fields whose address is not
 * NULL (as GetLastAnswer; *receivedAt the time it came, in milliseconds since
 * 1970-01-01 UTC), or 0 when none is kept. The library keeps 16 at most
 * (beyond that the oldest is dropped, and the trace says so). Kept answers
 * stay until they are taken: FinaliseConcert and InitialiseConcert (whether
 * it opens the link, refuses its arguments or fails to open) forget none,
 * and an answer acknowledged while either of them closes the port is kept
 * too. Only the end of the process loses them: take them all before it
 * ends. Any thread, nested too; never waits for the line. */
VANTELO_API int32_t VANTELO_CALL TakeLateAnswer(int64_t *receivedAt, int32_t *tillNumber,
                                                char *status, int32_t *amountCents,
                                                char *currency, char *cardType);

/* Self-test: always returns 16. */
VANTELO_API int32_t VANTELO_CALL TestNoDll(void);

/* Opens the link: port 1..99; speed one of 110 300 600 1200 2400 4800 9600 14400
 * 19200 38400 56000 57600 115200 128000 256000; data bits 5..8; parity 1 even,
 * 2 odd, 3 none, 4 mark, 5 space; stop bits 1 one, 2 one and a half (5 data
 * bits only), 3 two (6..8 data bits only). An open link is closed first, then
 * the arguments are checked in that order; the link stays closed on a fault.
 * The device is opened for exclusive use. Returns a VANTELO_INIT_* code. */
VANTELO_API int32_t VANTELO_CALL InitialiseConcert(int32_t portNumber, int32_t speed,
                                                   int32_t dataBits, int32_t parity,
                                                   int32_t stopBits);

/* Closes the link (nothing happens when it is closed): a late answer being
 * read is read to its end first. Returns 1. */
VANTELO_API int32_t VANTELO_CALL FinaliseConcert(void);

/* Card requests for a till number 1..99 and an amount in euros, which is sent
 * rounded to cents. *cardType is the payment mode sent ('1' for a bank card;
 * one of 0-9 A C F M O P X) and receives the card type the terminal used when
 * the result is VANTELO_TR_ACCEPTED; otherwise it is left alone. Checked in
 * this order, nothing sent on a fault: link open (2), till number (3), amount
 * (4), card type, a null address included (5). *cardType is written only
 * when the terminal's card type differs from it, so a read-only "1" is safe
 * with an answer of the same type. An acceptance whose amount or currency
 * differs from the request's (not compared for a duplicate, whose answer
 * gives the reprinted receipt's) still returns VANTELO_TR_ACCEPTED, with the
 * outcome VANTELO_OUTCOME_ACCEPTED_OTHER_AMOUNT. Return a VANTELO_TR_* code. */
VANTELO_API int32_t VANTELO_CALL DebitCB(int32_t tillNumber, double amount, char *cardType);
VANTELO_API int32_t VANTELO_CALL CreditCB(int32_t tillNumber, double amount, char *cardType);
VANTELO_API int32_t VANTELO_CALL AnnulationCB(int32_t tillNumber, double amount, char *cardType);
VANTELO_API int32_t VANTELO_CALL DuplicataCB(int32_t tillNumber, double amount, char *cardType);

/* Cheque request (debit by cheque); its answer's amount and currency are
 * compared as a debit's. Returns a VANTELO_TR_* code. */
VANTELO_API int32_t VANTELO_CALL Cheque(int32_t tillNumber, double amount);

/* Asks the running request to stop; it returns 7. Before its ENQ it sends
 * nothing; while it holds the line it finishes the frame under way and sends
 * EOT; waiting for the answer it stops at once. An answer frame already being
 * received is read to its end, and a good one still gives its result: the
 * terminal has done the transaction by then. A stop asked for before a
 * request starts counts for that request; it is forgotten when a request
 * ends and when the link is opened or closed. A connection to a device
 * server under way (InitialiseConcert's, or a request's after a line lost),
 * its name look-up included, ends at once: 7, outcome "stopped". Safe from
 * another thread. Returns 1. */
VANTELO_API int32_t VANTELO_CALL StopTransac(void);

/* The wait callback: called on the caller's thread, in VANTELO_CALL, while a
 * request waits; the next call comes VANTELO_WAIT_INTERVAL_MS milliseconds
 * after the last one returned. */
#define VANTELO_WAIT_INTERVAL_MS 10
typedef void(VANTELO_CALL *VanteloWaitCallback)(void);

/* Registers the function called while a request waits (NULL: none). */
VANTELO_API void VANTELO_CALL SetWaitCallback(VanteloWaitCallback callback);

#ifdef __cplusplus
}
#endif

#endif /* VANTELO_H */
