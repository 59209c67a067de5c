// The fourteen exported functions: the link state, the stop request, the guard
// against calls nested inside a running request or coming from another
// thread, the line thread that runs each request, and the outcome of the
// last call.
//
// A request runs its session on a line thread of its own, which holds the
// port until the session ends and keeps every timing of the link; the
// calling thread only waits for it and calls the wait callback meanwhile. So
// a callback that takes seconds (a modal box in a message pump) changes
// nothing on the line.
#include "vantelo.h"

#include "outcomes.h"
#include "port.h"
#include "port_names.h"
#include "port_url.h"
#include "serial_port.h"
#include "session.h"
#include "trace.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

using namespace vantelo;

namespace {

using namespace std::chrono_literals;

// How long the calling thread waits between the end of one wait-callback call
// and the next call: half of the 20 ms promised, for room on a loaded machine.
constexpr Duration kCallbackInterval = 10ms;

struct Link {
    std::mutex mutex; // guards everything below but the atomics
    std::condition_variable lineFreed;
    std::unique_ptr<LinePort> port;
    bool requestRunning = false;    // a transaction call is under way
    std::thread::id requestThread;  // the thread that made it
    bool lineBusy = false;          // the line thread holds the port
    bool closeWhenLineFree = false; // FinaliseConcert came during the request
    std::atomic<bool> stopRequested{false};
    std::atomic<VanteloWaitCallback> waitCallback{nullptr};
};

// Never destroyed: an open link is left open at exit, as the tool expects.
Link &link() {
    static Link *const state = new Link;
    return *state;
}

// The outcome of the last call on this thread.
struct LastOutcome {
    OutcomeCode code = OutcomeCode::None;
    std::string text = "no call yet";
};
thread_local LastOutcome lastOutcome;

void setOutcome(OutcomeCode code, std::string text) {
    lastOutcome.code = code;
    lastOutcome.text = std::move(text);
}

void traceNote(const std::string &text) {
    if (auto trace = FileTrace::fromEnvironment())
        trace->event(TraceDirection::Note, text);
}

// With the link's mutex held and the line free.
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

std::string formatted(const char *format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Numbers in the texts read the same in every locale: to_chars ignores it.
std::string numberText(double value, std::chars_format format, int precision) {
    char text[64];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value, format, precision);
    return error == std::errc() ? std::string(text, end) : std::string("?");
}

std::string amountText(double amount) {
    if (std::isnan(amount))
        return "not a number";
    if (std::isinf(amount))
        return amount < 0 ? "minus infinity" : "infinity";
    // Fixed-point for what a window can show; a huge value would fill a line.
    if (std::fabs(amount) < 1e15)
        return numberText(amount, std::chars_format::fixed, 2);
    return numberText(amount, std::chars_format::general, 6);
}

std::string secondsText(Duration d) {
    char text[64];
    const auto [end, error] =
        std::to_chars(text, text + sizeof text, std::chrono::duration<double>(d).count());
    return (error == std::errc() ? std::string(text, end) : std::string("?")) + " s";
}

std::string cardTypeText(char c) {
    if (c >= 0x20 && c <= 0x7E)
        return std::string("'") + c + "'";
    return formatted("0x%02X", static_cast<unsigned char>(c));
}

std::string sessionBaseText(OutcomeCode outcomeCode, Duration answerTimeout, const Port &port) {
    switch (outcomeCode) {
    case OutcomeCode::Accepted:
        return "accepted";
    case OutcomeCode::Refused:
        return "refused by the terminal";
    case OutcomeCode::Stopped:
        return "stopped by the operator";
    case OutcomeCode::NoAnswer:
        return "no answer from the terminal within " + secondsText(answerTimeout);
    case OutcomeCode::NotDelivered:
        return "the terminal did not take the request";
    case OutcomeCode::BadAnswer:
        return "bad answer";
    case OutcomeCode::OtherTill:
        return "answer for another till";
    case OutcomeCode::LineLost:
        return "line lost: " + port.path() + ": " +
               (port.lastError().empty() ? "read or write failed" : port.lastError());
    default:
        return "internal error of the library";
    }
}

// What the session's outcome says to an operator, with the session's detail
// in brackets. The card field of a long answer never reaches an Outcome, so
// it cannot reach this text.
std::string sessionText(const Outcome &outcome, OutcomeCode outcomeCode, Duration answerTimeout,
                        const Port &port) {
    std::string text = sessionBaseText(outcomeCode, answerTimeout, port);
    std::string_view detail = outcome.detail;
    // "answer for till 12": the text says the rest already.
    constexpr std::string_view kTillPrefix = "answer for till ";
    if (outcomeCode == OutcomeCode::OtherTill && detail.starts_with(kTillPrefix))
        detail.remove_prefix(kTillPrefix.size());
    if (!detail.empty()) {
        text += " (";
        text += detail;
        text += ')';
    }
    return text;
}

// One request's work on the line thread, and what it hands back.
struct LineJob {
    Request request;
    std::string description; // for the trace
    Duration answerTimeout = T_ANSWER;
    std::string answerTimeoutNote; // for the trace: a VANTELO_ANSWER_TIMEOUT not read
    Outcome outcome;
    OutcomeCode outcomeCode = OutcomeCode::InternalError;
    std::string text;
    bool done = false; // guarded by the link's mutex
};

void runOnLine(Link &s, Port &port, LineJob &job) {
    Outcome outcome;
    OutcomeCode outcomeCode = OutcomeCode::InternalError;
    std::string text;
    try {
        auto trace = FileTrace::fromEnvironment();
        SessionHooks hooks;
        // The session never calls the caller's callback: the caller's thread does.
        hooks.stopRequested = [&s] { return s.stopRequested.load(); };
        hooks.trace = trace.get();
        if (trace) {
            trace->event(TraceDirection::Note, job.description);
            if (!job.answerTimeoutNote.empty())
                trace->event(TraceDirection::Note, job.answerTimeoutNote);
        }
        SteadyClock clock;
        Session session(port, clock, std::move(hooks));
        outcome = session.run(job.request, job.answerTimeout);
        outcomeCode = outcome.code;
        text = sessionText(outcome, outcomeCode, job.answerTimeout, port);
    } catch (...) {
        // Nothing may cross into the caller; the request's fate is unknown.
        outcome = Outcome{};
        outcomeCode = OutcomeCode::InternalError;
        text = "internal error of the library";
    }
    std::lock_guard lock(s.mutex);
    job.outcome = outcome;
    job.outcomeCode = outcomeCode;
    job.text = std::move(text);
    s.lineBusy = false;
    if (s.closeWhenLineFree) {
        s.closeWhenLineFree = false;
        closePort(s);
    }
    job.done = true;
    s.lineFreed.notify_all();
}

// Checks in this order: link open, till number, amount, card type. Sets the
// outcome and gives the result on a fault; fills the job otherwise.
std::optional<TransactionResult> checkRequest(const Link &s, LineJob &job, TransactionType type,
                                              int32_t tillNumber, double amount,
                                              const char *cardType, bool cheque) {
    if (!s.port) {
        setOutcome(OutcomeCode::NotConnected, "link not open");
        return TransactionResult::NotConnected;
    }
    if (tillNumber < 1 || tillNumber > 99) {
        setOutcome(OutcomeCode::BadTill,
                   "till number " + std::to_string(tillNumber) + " outside 1 to 99");
        return TransactionResult::BadTill;
    }
    const auto cents = amountToCents(amount);
    if (!cents) {
        setOutcome(OutcomeCode::BadAmount, "amount " + amountText(amount) + " refused");
        return TransactionResult::BadAmount;
    }
    char paymentMode = kChequePaymentMode;
    if (!cheque) {
        if (!cardType) {
            setOutcome(OutcomeCode::BadCardType, "no card type given (null address)");
            return TransactionResult::BadType;
        }
        if (!isCardType(*cardType)) {
            setOutcome(OutcomeCode::BadCardType,
                       "card type " + cardTypeText(*cardType) + " unknown");
            return TransactionResult::BadType;
        }
        paymentMode = *cardType;
    }
    job.request = Request{tillNumber, *cents, paymentMode, type};
    job.description = std::string(requestName(type, cheque)) + ", till " +
                      std::to_string(tillNumber) + ", " + std::to_string(*cents) +
                      " cents, payment mode " + describeBytes({&paymentMode, 1});
    job.answerTimeout = answerTimeoutFromEnvironment(&job.answerTimeoutNote);
    return std::nullopt;
}

// Calls the wait callback every kCallbackInterval until the line thread is
// done; the mutex is released meanwhile, so that the callback may call in.
void waitForLine(Link &s, std::unique_lock<std::mutex> &lock, const LineJob &job) {
    auto nextCall = std::chrono::steady_clock::now() + kCallbackInterval;
    while (!s.lineFreed.wait_until(lock, nextCall, [&job] { return job.done; })) {
        if (auto callback = s.waitCallback.load()) {
            lock.unlock();
            try {
                callback();
            } catch (...) {
                // A C++ caller's exception must not cross the C interface.
            }
            lock.lock();
        }
        nextCall = std::chrono::steady_clock::now() + kCallbackInterval;
    }
}

std::string openFailureText(const PortOpened &opened);

int32_t transaction(TransactionType type, int32_t tillNumber, double amount, char *cardType,
                    bool cheque) {
    Link &s = link();
    std::unique_lock lock(s.mutex);
    if (s.requestRunning) {
        // Nested, or from another thread: touches nothing, not even the stop.
        setOutcome(OutcomeCode::Busy, "another request is running");
        return code(TransactionResult::RequestFailed);
    }
    LineJob job;
    if (const auto fault = checkRequest(s, job, type, tillNumber, amount, cardType, cheque)) {
        s.stopRequested = false; // the request ends: its stop is forgotten
        return code(*fault);
    }
    // After a line lost, the same device again before this request's ENQ.
    const bool wasLost = s.port->lost();
    if (auto failure = s.port->reopenIfLost()) {
        std::string text = "line lost, not back: " + openFailureText(*failure);
        traceNote(text);
        s.stopRequested = false;
        setOutcome(OutcomeCode::LineLost, std::move(text));
        return code(TransactionResult::RequestFailed);
    }
    if (wasLost)
        traceNote("port " + s.port->path() + " open again after the line was lost");
    LinePort &port = *s.port;
    port.clearWake(); // a wake left by an earlier stop; this request's stop is in the flag
    s.requestRunning = true;
    s.requestThread = std::this_thread::get_id();
    s.lineBusy = true;
    std::thread line;
    try {
        line = std::thread(runOnLine, std::ref(s), std::ref(port), std::ref(job));
    } catch (...) {
        s.lineBusy = false;
        job.done = true;
        job.outcome = Outcome{};
        job.outcomeCode = OutcomeCode::InternalError;
        job.text = "internal error of the library (no line thread)";
    }
    waitForLine(s, lock, job);
    lock.unlock();
    if (line.joinable())
        line.join();
    lock.lock();
    s.requestRunning = false;
    s.requestThread = {};
    s.stopRequested = false;
    lock.unlock();
    if (job.outcome.result == TransactionResult::Accepted && !cheque)
        *cardType = job.outcome.paymentMode;
    setOutcome(job.outcomeCode, std::move(job.text));
    return code(job.outcome.result);
}

std::string lineSettingsText(InitResult result, const LineSettings &l) {
    switch (result) {
    case InitResult::BadPort:
        return "port " + std::to_string(l.portNumber) + " outside 1 to 99";
    case InitResult::BadSpeed:
        return "speed " + std::to_string(l.speed) + " is not one of the fifteen speeds";
    case InitResult::BadDataBits:
        return "data bits " + std::to_string(l.dataBits) + " outside 5 to 8";
    case InitResult::BadParity:
        return "parity code " + std::to_string(l.parity) +
               " is not one of 1 even, 2 odd, 3 none, 4 mark, 5 space";
    case InitResult::BadStopBits:
        if (l.stopBits < 1 || l.stopBits > 3)
            return "stop bits code " + std::to_string(l.stopBits) +
                   " is not one of 1 one, 2 one and a half, 3 two";
        // Code 2 is one and a half stop bits, code 3 two.
        return std::string(l.stopBits == 2 ? "1.5" : "2") + " stop bits are not possible with " +
               std::to_string(l.dataBits) + " data bits";
    default:
        return {};
    }
}

std::string openFailureText(const PortOpened &opened) {
    if (isPortUrl(opened.path))
        return opened.path + ": " + opened.error;
    switch (opened.outcome) {
    case OutcomeCode::NoDevice:
        return opened.path + ": no such device";
    case OutcomeCode::DeviceBusy:
        return opened.path + ": in use by another program";
    case OutcomeCode::PermissionDenied:
        return opened.path + ": permission denied; add yourself to the dialout group: sudo "
                             "adduser $USER dialout, then log in again";
    case OutcomeCode::NotSerial:
        return opened.path + ": not a serial device (" + opened.error + ")";
    default:
        return opened.path + ": cannot be opened (" + opened.error + ")";
    }
}

} // namespace

extern "C" {

int32_t VANTELO_CALL GetLastOutcome(void) {
    return static_cast<int32_t>(lastOutcome.code);
}

int32_t VANTELO_CALL GetLastOutcomeText(char *buffer, int32_t size) {
    const std::string &text = lastOutcome.text;
    if (buffer && size > 0) {
        const std::size_t n = std::min(text.size(), static_cast<std::size_t>(size) - 1);
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return static_cast<int32_t>(text.size());
}

// Not kept yet: the line thread that reads and keeps answers comes next.
int32_t VANTELO_CALL GetLastAnswer(int32_t *, char *, int32_t *, char *, char *) {
    return 0;
}

int32_t VANTELO_CALL TakeLateAnswer(int64_t *, int32_t *, char *, int32_t *, char *, char *) {
    return 0;
}

int32_t VANTELO_CALL TestNoDll(void) {
    return 16;
}

int32_t VANTELO_CALL InitialiseConcert(int32_t portNumber, int32_t speed, int32_t dataBits,
                                       int32_t parity, int32_t stopBits) {
    Link &s = link();
    try {
        std::lock_guard lock(s.mutex);
        if (s.requestRunning) {
            // Nested or from another thread: the running request keeps the port.
            setOutcome(OutcomeCode::Busy, "another request is running");
            return code(InitResult::OpenFailed);
        }
        closePort(s);
        s.stopRequested = false;
        const LineSettings settings{portNumber, speed, dataBits, parity, stopBits};
        for (const auto &note : lookUpDevice(portNumber).notes)
            traceNote("ports file " + note);
        PortOpened opened = LinePort::open(settings);
        const std::string what = "open COM" + std::to_string(portNumber) + " " +
                                 std::to_string(speed) + " " + std::to_string(dataBits) + " " +
                                 std::to_string(parity) + " " + std::to_string(stopBits);
        if (opened.result == InitResult::Ok) {
            traceNote(what + ": " + opened.port->path() +
                      (opened.detail.empty() ? "" : " (" + opened.detail + ")"));
            setOutcome(OutcomeCode::Ok, "link open on " + opened.port->path());
            s.port.reset(static_cast<LinePort *>(opened.port.release()));
        } else {
            std::string text = opened.result == InitResult::OpenFailed
                                   ? openFailureText(opened)
                                   : lineSettingsText(opened.result, settings);
            traceNote(what + ": result " + std::to_string(code(opened.result)) + ", " + text);
            setOutcome(opened.outcome, std::move(text));
        }
        return code(opened.result);
    } catch (...) {
        setOutcome(OutcomeCode::InternalError, "internal error of the library");
        return code(InitResult::OpenFailed);
    }
}

int32_t VANTELO_CALL FinaliseConcert(void) {
    Link &s = link();
    std::unique_lock lock(s.mutex);
    if (s.lineBusy) {
        // The request stops and lets go of the port; it is closed then. From
        // another thread, the call waits for that; nested, it cannot.
        s.stopRequested = true;
        s.closeWhenLineFree = true;
        s.port->wake();
        if (s.requestThread != std::this_thread::get_id())
            s.lineFreed.wait(lock, [&s] { return !s.lineBusy; });
    } else {
        closePort(s);
        if (!s.requestRunning)
            s.stopRequested = false;
    }
    setOutcome(OutcomeCode::Ok, "link closed");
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
    Link &s = link();
    std::lock_guard lock(s.mutex);
    s.stopRequested = true;
    // Reaches the line thread at once, whatever it waits for.
    if (s.port)
        s.port->wake();
    return 1;
}

void VANTELO_CALL SetWaitCallback(VanteloWaitCallback callback) {
    link().waitCallback = callback;
}

} // extern "C"
