// The ten exported functions: the link state, the stop request and the guard
// against calls nested inside a running request (from the wait callback).
#include "vantelo.h"

#include "serial_port.h"
#include "session.h"
#include "trace.h"

#include <atomic>
#include <memory>

using namespace vantelo;

namespace {

struct Link {
    std::unique_ptr<SerialPort> port;
    std::atomic<bool> stopRequested{false};
    bool requestRunning = false;
    bool closeWhenRequestEnds = false; // FinaliseConcert came nested
    std::atomic<VanteloWaitCallback> waitCallback{nullptr};
};

// Never destroyed: an open link is left open at exit, as the tool expects.
Link &link() {
    static Link *const state = new Link;
    return *state;
}

void traceNote(const std::string &text) {
    if (auto trace = FileTrace::fromEnvironment())
        trace->event(TraceDirection::Note, text);
}

void closePort(Link &s) {
    if (s.port) {
        traceNote("port " + s.port->path() + " closed");
        s.port.reset();
    }
}

constexpr int32_t code(TransactionResult r) {
    return static_cast<int32_t>(r);
}
constexpr int32_t code(InitResult r) {
    return static_cast<int32_t>(r);
}

const char *requestName(TransactionType type, bool cheque) {
    if (cheque)
        return "cheque";
    switch (type) {
    case TransactionType::Debit:
        return "debit";
    case TransactionType::Credit:
        return "credit";
    case TransactionType::Cancellation:
        return "cancellation";
    case TransactionType::Duplicate:
        return "duplicate";
    }
    return "request";
}

// Checks in this order: link open, till number, amount, card type.
TransactionResult checkedRequest(Link &s, TransactionType type, int32_t tillNumber, double amount,
                                 char *cardType, bool cheque) {
    if (!s.port)
        return TransactionResult::NotConnected;
    if (tillNumber < 1 || tillNumber > 99)
        return TransactionResult::BadTill;
    const auto cents = amountToCents(amount);
    if (!cents)
        return TransactionResult::BadAmount;
    char paymentMode = kChequePaymentMode;
    if (!cheque) {
        if (!cardType || !isCardType(*cardType))
            return TransactionResult::BadType;
        paymentMode = *cardType;
    }
    const Request request{tillNumber, *cents, paymentMode, type};

    auto trace = FileTrace::fromEnvironment();
    SessionHooks hooks;
    hooks.onWait = [&s] {
        if (auto callback = s.waitCallback.load())
            callback();
    };
    hooks.stopRequested = [&s] { return s.stopRequested.load(); };
    hooks.trace = trace.get();
    if (trace)
        trace->event(TraceDirection::Note, std::string(requestName(type, cheque)) + ", till " +
                                               std::to_string(tillNumber) + ", " +
                                               std::to_string(*cents) + " cents, payment mode " +
                                               describeBytes({&paymentMode, 1}));
    SteadyClock clock;
    Session session(*s.port, clock, std::move(hooks));
    const Outcome outcome = session.run(request, answerTimeoutFromEnvironment());
    if (outcome.result == TransactionResult::Accepted && !cheque)
        *cardType = outcome.paymentMode;
    return outcome.result;
}

int32_t transaction(TransactionType type, int32_t tillNumber, double amount, char *cardType,
                    bool cheque) {
    Link &s = link();
    if (s.requestRunning)
        return code(TransactionResult::RequestFailed); // nested: touches nothing
    s.requestRunning = true;
    TransactionResult result = TransactionResult::NotCompleted;
    try {
        result = checkedRequest(s, type, tillNumber, amount, cardType, cheque);
    } catch (...) {
        // Nothing may cross into the caller; the request's fate is unknown.
        result = TransactionResult::NotCompleted;
    }
    s.requestRunning = false;
    s.stopRequested = false;
    if (s.closeWhenRequestEnds) {
        s.closeWhenRequestEnds = false;
        closePort(s);
    }
    return code(result);
}

} // namespace

extern "C" {

int32_t VANTELO_CALL TestNoDll(void) {
    return 16;
}

int32_t VANTELO_CALL InitialiseConcert(int32_t portNumber, int32_t speed, int32_t dataBits,
                                       int32_t parity, int32_t stopBits) {
    Link &s = link();
    if (s.requestRunning)
        return code(InitResult::OpenFailed); // nested: the running request keeps the port
    try {
        closePort(s);
        s.stopRequested = false;
        const LineSettings settings{portNumber, speed, dataBits, parity, stopBits};
        SerialPort::Opened opened = SerialPort::open(settings);
        const std::string what = "open COM" + std::to_string(portNumber) + " " +
                                 std::to_string(speed) + " " + std::to_string(dataBits) + " " +
                                 std::to_string(parity) + " " + std::to_string(stopBits);
        if (opened.result == InitResult::Ok) {
            traceNote(what + ": " + opened.port->path());
            s.port = std::move(opened.port);
        } else {
            traceNote(what + ": result " + std::to_string(code(opened.result)) +
                      (opened.error.empty() ? "" : ", " + opened.error));
        }
        return code(opened.result);
    } catch (...) {
        return code(InitResult::OpenFailed);
    }
}

int32_t VANTELO_CALL FinaliseConcert(void) {
    Link &s = link();
    if (s.requestRunning) {
        // The request stops and lets go of the port; it is closed then.
        s.stopRequested = true;
        s.closeWhenRequestEnds = true;
        return 1;
    }
    closePort(s);
    s.stopRequested = false;
    return 1;
}

int32_t VANTELO_CALL DebitCB(int32_t tillNumber, double amount, char *cardType) {
    return transaction(TransactionType::Debit, tillNumber, amount, cardType, false);
}

int32_t VANTELO_CALL CreditCB(int32_t tillNumber, double amount, char *cardType) {
    return transaction(TransactionType::Credit, tillNumber, amount, cardType, false);
}

int32_t VANTELO_CALL AnnulationCB(int32_t tillNumber, double amount, char *cardType) {
    return transaction(TransactionType::Cancellation, tillNumber, amount, cardType, false);
}

int32_t VANTELO_CALL DuplicataCB(int32_t tillNumber, double amount, char *cardType) {
    return transaction(TransactionType::Duplicate, tillNumber, amount, cardType, false);
}

int32_t VANTELO_CALL Cheque(int32_t tillNumber, double amount) {
    return transaction(TransactionType::Debit, tillNumber, amount, nullptr, true);
}

int32_t VANTELO_CALL StopTransac(void) {
    link().stopRequested = true;
    return 1;
}

void VANTELO_CALL SetWaitCallback(VanteloWaitCallback callback) {
    link().waitCallback = callback;
}

} // extern "C"
