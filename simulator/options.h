// Command-line options of the terminal simulator.
#pragma once

#include "line_framing.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace simulator {

struct Options {
    // The line: a new pseudo-terminal (device empty), or a given serial device.
    std::string device;
    std::string link; // symbolic link to the pseudo-terminal (removed at exit)
    // The framing (its port is not used): 9600 8 even 1 unless told.
    vantelo::LineSettings line;
    bool pace = false;

    // The answer.
    char status = '0';
    std::optional<char> cardType; // empty: echo the request's payment mode
    int thinkMs = 0;
    bool longAnswer = false;
    bool otherTill = false;

    // Faults. Counters apply to the first N occurrences over the simulator's life.
    int ignoreEnq = 0;
    bool silent = false;
    bool noAnswer = false;
    int nakRequests = 0;
    int corruptAnswers = 0;
    int unreadableAnswers = 0; // a good check byte, the till field two spaces
    bool noEot = false;
    bool hangupMidRequest = false;
    // Control-byte noise sent before the ACK of the request, before the ENQ of
    // the answer, before the EOT after it: byte counts (0: none).
    long long noiseBeforeAck = 0;
    long long noiseBeforeAnswer = 0;
    long long noiseBeforeEot = 0;
    bool keepStaleEnq = false; // leave unanswered ENQs in the cash register's input
    // Faults of the answer with a count and a value ("N:VALUE" options), each
    // for the first N answers.
    int lateAnswers = 0; // answered lateByMs after the request, and insisting
    int lateByMs = 0;
    int otherAmounts = 0; // answered for otherAmountCents
    long long otherAmountCents = 0;
    int otherCurrencies = 0; // answered in otherCurrency
    std::string otherCurrency = "978";
    int dripAnswers = 0; // answer frames sent one byte every dripAnswerMs
    int dripAnswerMs = 0;
    int dripBeforeEnq = 0; // a frame begun and never ended, dripped before the answer's ENQ
    int dripBeforeEnqMs = 0;

    // One JSON object a line, one a request (see script.h); empty: none.
    std::string script;
    // The pcapng capture of the line; empty: none.
    std::string capture;
    // A capture whose terminal is played instead of answering; empty: none.
    std::string replay;
    double replaySpeed = 1.0; // 0: the terminal's bytes at once
};

struct ShowHelp {};
struct ShowVersion {};
struct BadArguments {
    std::string message;
};

using ParseResult = std::variant<Options, ShowHelp, ShowVersion, BadArguments>;

ParseResult parseOptions(int argc, char **argv);

// The options of the "N:VALUE" faults, by their name without dashes
// ("late-answers", "other-amount", "other-currency", "drip-answers",
// "drip-before-enq"): true when name is one of them.
bool isCountedFault(std::string_view name);
// Sets that fault from text "N:VALUE"; the reason when text is not right.
std::optional<std::string> setCountedFault(Options &options, std::string_view name,
                                           std::string_view text);
const char *helpText();

// Line time of one character in nanoseconds: start bit, data bits, parity bit, stop bits.
long long characterNanoseconds(const Options &options);

} // namespace simulator
