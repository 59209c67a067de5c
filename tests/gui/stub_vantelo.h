// A scriptable stand-in for libVantelo with the same C symbols: each test
// chooses the results and the card type, and every call is recorded with its
// arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace stub {

struct Call {
    std::string entryPoint;
    std::vector<double> arguments; // integers are exact in a double
    char cardTypeIn = 0;           // what *cardType held on entry (card requests)
};

struct Script {
    int32_t testNoDllResult = 16;
    int32_t initResult = 1;
    int32_t transactionResult = 1;
    // Written to *cardType by the card requests when set.
    std::optional<char> cardTypeOut;
    // What GetLastOutcome, GetLastOutcomeText, GetLastOutcomeDevice,
    // GetLastOutcomeSystemMessage and GetLastOutcomeCause give after any call.
    int32_t outcome = 0;
    std::string outcomeText;
    std::string outcomeDevice;
    std::string outcomeSystemMessage;
    int32_t outcomeCause = 0;
    // What GetLastAnswer gives (empty: no answer, it returns 0).
    struct Answer {
        int32_t tillNumber = 1;
        char status = '0';
        int32_t amountCents = 0;
        std::string currency = "978";
        char cardType = '1';
    };
    std::optional<Answer> lastAnswer;
    // What TakeLateAnswer hands out, oldest first, each once.
    struct LateAnswer {
        int64_t receivedAtMs = 0;
        Answer answer;
    };
    std::vector<LateAnswer> lateAnswers;
    // Runs inside each transaction call, before it returns (for example to
    // call the wait callback or to throw).
    std::function<void()> duringTransaction;
};

Script &script();
const std::vector<Call> &calls();
std::vector<Call> callsTo(const std::string &entryPoint);
void (*waitCallback())();
// New script, no calls recorded; the wait callback is kept (it is registered
// once by each main window).
void reset();

} // namespace stub
