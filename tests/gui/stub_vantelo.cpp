/*
 * Stands in for the vantelo library's C entry points with a scriptable fake. Each entry point
 * records its name and arguments in a shared list, then returns results or fills its outputs from
 * the current Script, which tests set through script() and clear through reset(). Card requests
 * run the script's duringTransaction hook before answering, so a test can act while the tool is
 * inside the call. Late answers are handed out oldest first, each one only once.
 */
#include "stub_vantelo.h"

#include <vantelo.h>

#include <algorithm>
#include <cstring>

namespace stub {
namespace {

// Read by every entry point; reset() replaces it with a default-constructed Script.
Script currentScript;
std::vector<Call> recorded;
// reset() does not clear this, so it keeps whatever SetWaitCallback last stored.
void (*registeredCallback)() = nullptr;

// cardTypeIn stays 0 for calls that carry no card type.
void record(const char *entryPoint, std::vector<double> arguments, char cardTypeIn = 0) {
    recorded.push_back({entryPoint, std::move(arguments), cardTypeIn});
}

// The call is recorded before the hook runs, and the card type is overwritten only after it, so
// the hook already finds this call in calls(), with the tool's own card type. Cheque passes null
// and gets no card type back.
int32_t cardRequest(const char *entryPoint, int32_t tillNumber, double amount, char *cardType) {
    record(entryPoint, {double(tillNumber), amount}, cardType ? *cardType : 0);
    if (currentScript.duringTransaction)
        currentScript.duringTransaction();
    if (cardType && currentScript.cardTypeOut)
        *cardType = *currentScript.cardTypeOut;
    return currentScript.transactionResult;
}

} // namespace

Script &script() {
    return currentScript;
}

const std::vector<Call> &calls() {
    return recorded;
}

// Copies of the matching calls, in the order they were made.
std::vector<Call> callsTo(const std::string &entryPoint) {
    std::vector<Call> matching;
    for (const Call &call : recorded)
        if (call.entryPoint == entryPoint)
            matching.push_back(call);
    return matching;
}

// Only hands back the stored pointer; the stub itself never calls it.
void (*waitCallback())() {
    return registeredCallback;
}

void reset() {
    // Only the script and the call list are cleared here.
    currentScript = Script{};
    recorded.clear();
}

} // namespace stub

extern "C" {

int32_t TestNoDll(void) {
    stub::record("TestNoDll", {});
    return stub::currentScript.testNoDllResult;
}

int32_t InitialiseConcert(int32_t portNumber, int32_t speed, int32_t dataBits, int32_t parity,
                          int32_t stopBits) {
    stub::record("InitialiseConcert", {double(portNumber), double(speed), double(dataBits),
                                       double(parity), double(stopBits)});
    return stub::currentScript.initResult;
}

int32_t FinaliseConcert(void) {
    stub::record("FinaliseConcert", {});
    // Always reports success, whatever the script says.
    return 1;
}

int32_t DebitCB(int32_t tillNumber, double amount, char *cardType) {
    return stub::cardRequest("DebitCB", tillNumber, amount, cardType);
}

int32_t CreditCB(int32_t tillNumber, double amount, char *cardType) {
    return stub::cardRequest("CreditCB", tillNumber, amount, cardType);
}

int32_t AnnulationCB(int32_t tillNumber, double amount, char *cardType) {
    return stub::cardRequest("AnnulationCB", tillNumber, amount, cardType);
}

int32_t DuplicataCB(int32_t tillNumber, double amount, char *cardType) {
    return stub::cardRequest("DuplicataCB", tillNumber, amount, cardType);
}

int32_t Cheque(int32_t tillNumber, double amount) {
    return stub::cardRequest("Cheque", tillNumber, amount, nullptr);
}

int32_t StopTransac(void) {
    stub::record("StopTransac", {});
    return 1;
}

int32_t GetLastOutcome(void) {
    return stub::currentScript.outcome;
}

namespace {
// Copies at most size - 1 bytes and always terminates the buffer, but returns the full text
// length. For example, a 10-byte text with size 4 copies 3 bytes plus the terminator and returns
// 10. A null buffer or a size of 0 copies nothing and still returns the length.
int32_t copyText(const std::string &text, char *buffer, int32_t size) {
    if (buffer && size > 0) {
        const size_t copied = std::min(text.size(), size_t(size - 1));
        std::memcpy(buffer, text.data(), copied);
        buffer[copied] = '\0';
    }
    return static_cast<int32_t>(text.size());
}
} // namespace

int32_t GetLastOutcomeText(char *buffer, int32_t size) {
    return copyText(stub::currentScript.outcomeText, buffer, size);
}

int32_t GetLastOutcomeDevice(char *buffer, int32_t size) {
    return copyText(stub::currentScript.outcomeDevice, buffer, size);
}

int32_t GetLastOutcomeSystemMessage(char *buffer, int32_t size) {
    return copyText(stub::currentScript.outcomeSystemMessage, buffer, size);
}

int32_t GetLastOutcomeCause(void) {
    return stub::currentScript.outcomeCause;
}

namespace {
// Each null output pointer is skipped. currency receives at most 3 characters plus a terminator,
// so its buffer needs 4 bytes.
void fillAnswer(const stub::Script::Answer &a, int32_t *tillNumber, char *status,
                int32_t *amountCents, char *currency, char *cardType) {
    if (tillNumber)
        *tillNumber = a.tillNumber;
    if (status)
        *status = a.status;
    if (amountCents)
        *amountCents = a.amountCents;
    if (currency) {
        std::memcpy(currency, a.currency.data(), std::min<size_t>(a.currency.size(), 3));
        currency[std::min<size_t>(a.currency.size(), 3)] = '\0';
    }
    if (cardType)
        *cardType = a.cardType;
}
} // namespace

int32_t GetLastAnswer(int32_t *tillNumber, char *status, int32_t *amountCents, char *currency,
                      char *cardType) {
    stub::record("GetLastAnswer", {});
    // With no scripted answer, it returns 0 and leaves every output untouched.
    if (!stub::currentScript.lastAnswer)
        return 0;
    fillAnswer(*stub::currentScript.lastAnswer, tillNumber, status, amountCents, currency,
               cardType);
    return 1;
}

int32_t TakeLateAnswer(int64_t *receivedAt, int32_t *tillNumber, char *status, int32_t *amountCents,
                       char *currency, char *cardType) {
    stub::record("TakeLateAnswer", {});
    auto &kept = stub::currentScript.lateAnswers;
    if (kept.empty())
        return 0;
    // The answer is copied before erase, because erase invalidates the reference to the front
    // element.
    const stub::Script::LateAnswer late = kept.front();
    kept.erase(kept.begin());
    if (receivedAt)
        *receivedAt = late.receivedAtMs;
    fillAnswer(late.answer, tillNumber, status, amountCents, currency, cardType);
    return 1;
}

void SetWaitCallback(void (*callback)(void)) {
    stub::registeredCallback = callback;
}

} // extern "C"
