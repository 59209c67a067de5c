// The seventeen exported functions: the link state, the stop request, the guard
// against calls nested inside a running request or coming from another
// thread, the line thread, the late answers kept, and the outcome and answer
// of the last call.
//
// Each open link has one line thread, from InitialiseConcert to
// FinaliseConcert: it runs each request's session, and between requests it
// serves the terminal (a late answer is acknowledged, read and kept). The
// calling thread only hands it the request, waits, and calls the wait
// callback meanwhile; so a callback that takes seconds (a modal box in a
// message pump) changes nothing on the line.
#include "vantelo.h"

#include "capture.h"
#include "outcomes.h"
#include "port.h"
#include "port_names.h"
#include "port_url.h"
#include "remote_reasons.h"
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
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#endif

using namespace vantelo;

#if defined(VANTELO_TEST_HOOKS)
// Only in the tests' own copy of the library: called between a request's job
// being posted and the line thread being woken, and in StopTransac before it
// takes the mutex, so that a test can hold those windows open.
extern "C" VANTELO_API void (*VanteloTestAfterPost)(void);
void (*VanteloTestAfterPost)(void) = nullptr;
extern "C" VANTELO_API void (*VanteloTestStopBeforeLock)(void);
void (*VanteloTestStopBeforeLock)(void) = nullptr;
#endif

namespace {

using namespace std::chrono_literals;

// How long the calling thread waits between the end of one wait-callback call
// and the next call.
constexpr Duration kCallbackInterval = std::chrono::milliseconds(VANTELO_WAIT_INTERVAL_MS);

// How long a caller spins for its job's end before it sleeps: an instant
// terminal's whole exchange takes a few hundred microseconds, and a sleeping
// caller costs a wake-up (tens of microseconds) on top; its first wait
// callback is not due before kCallbackInterval anyway.
constexpr Duration kSpinForTheLine = 1ms;
static_assert(kSpinForTheLine < kCallbackInterval);
// After a spin that did not see the job's end (a terminal that takes its
// time, or a machine so loaded that the spin takes a processor the line
// thread and the terminal need), the next requests sleep at once; one in this
// many spins again, to find out whether spinning pays once more.
constexpr unsigned kSpinRetryEvery = 16;

constexpr std::size_t kKeptLateAnswers = 16;

struct LateAnswer {
    std::int64_t receivedAt = 0; // ms since 1970-01-01 UTC
    Answer answer;
};

struct LineJob;

// Where the line stands. Open, it is Idle between requests; a request's job
// goes Posting, Posted, Running, and back to Idle once the line thread is
// done with it.
enum class LineState {
    Closed,  // no port, no line thread
    Idle,    // the line thread serves the terminal: no request on the line
    Posting, // a job posted, its caller waking the line thread: the line
             // thread leaves the job, and the port stays, until the wake is over
    Posted,  // the job waits for the line thread to take it
    Running, // the line thread runs the job
    Closing, // a caller waits for the line thread to end
};

struct Link {
    std::mutex mutex;                // guards everything below but the atomics and the late answers
    std::condition_variable changed; // the state changed, a job done
    std::unique_ptr<LinePort> port;  // open from Idle to Closing
    std::thread lineThread;          // runs while the port is open
    LineState state = LineState::Closed;
    // The transaction call under way, from its checks to its return (its job
    // may be done, or the line closed under it, before it returns).
    LineJob *request = nullptr;
    // Requests since the last whose caller saw its job's end while spinning;
    // 0 while spinning pays.
    unsigned unpaidSpins = 0;
    std::atomic<bool> stopRequested{false};
    // Counts the times a stop was forgotten (a request's end, an opening, a
    // close): a StopTransac that sees it move while it waits for the mutex
    // came for what has ended, and leaves the next request alone.
    std::atomic<unsigned> stopsForgotten{0};
    // InitialiseConcert opens the port, holding the mutex: a stop goes to the
    // connection under way.
    std::atomic<bool> opening{false};
    std::atomic<VanteloWaitCallback> waitCallback{nullptr};
    // VANTELO_TRACE as the caller had it at the opening or the last request:
    // the line's thread traces there between requests.
    std::string tracePath;

    // Its own mutex: taking a late answer never waits for the line.
    std::mutex lateMutex;
    std::deque<LateAnswer> late;   // oldest first
    // Acceptances kept since the process began, and the last of them: a
    // request posted before one was kept (the line was busy reading it) is
    // held back, as one that met it on the line would be.
    std::uint64_t acceptancesKept = 0;
    Answer lastAcceptance;
    std::uint64_t lateDropped = 0; // since the process began
};

Link *newLink();

// Never destroyed: an open link is left open at exit, as the tool expects. A
// child process after fork gets a new, closed one.
Link *&linkSlot() {
    static Link *state = newLink();
    return state;
}

Link &link() {
    return *linkSlot();
}

#if !defined(_WIN32)
// fork() while another thread runs a request: the child has no line thread,
// so it starts with the link closed. The link is held still while the process
// forks, so that the child sees it whole; the child lets the parent's copy be
// and closes its copies of the port's descriptors.
void beforeFork() {
    Link &s = link();
    s.mutex.lock();
    s.lateMutex.lock();
    if (s.port)
        s.port->lockForFork();
}

void afterForkInParent() {
    Link &s = link();
    if (s.port)
        s.port->unlockAfterFork();
    s.lateMutex.unlock();
    s.mutex.unlock();
}

void afterForkInChild() {
    Link *old = linkSlot();
    if (old->port)
        old->port->abandonInChild();
    // The old link's locks, threads and port stay as they were: never touched again.
    linkSlot() = new Link;
}
#endif

Link *newLink() {
#if !defined(_WIN32)
    pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
#endif
    return new Link;
}

// What an outcome names beside the library's own words: the device, what the
// system or the device server said, and for a line lost whose device could
// not be opened again, the outcome of that open. Its text is built from it.
struct OutcomeParts {
    std::string device;
    std::string systemMessage;
    OutcomeCode cause = OutcomeCode::None;
};

// The outcome of the last call on this thread.
struct LastOutcome {
    OutcomeCode code = OutcomeCode::None;
    std::string text = "no call yet";
    OutcomeParts parts;
};

// What the calls on a thread leave for it: the outcome of its last call and
// the answer its last transaction call read.
struct ThreadState {
    LastOutcome outcome;
    std::optional<Answer> answer; // the answer the last transaction call read
};

#if defined(_WIN32)
// In a TLS slot, deleted by DllMain when the thread ends. A thread_local with
// a destructor, in this DLL built with mingw-w64, left the heap unusable once
// a caller's thread that had called in ended: the next call hung in malloc.
DWORD threadSlot = TLS_OUT_OF_INDEXES;

ThreadState &threadState() {
    auto *state = static_cast<ThreadState *>(TlsGetValue(threadSlot));
    if (!state) {
        state = new (std::nothrow) ThreadState;
        // Out of memory: no exception may cross into the caller; the threads
        // so placed share one state.
        static ThreadState shared;
        if (!state || !TlsSetValue(threadSlot, state)) {
            delete state;
            return shared;
        }
    }
    return *state;
}
#else
ThreadState &threadState() {
    thread_local ThreadState state;
    return state;
}
#endif

// Fills the caller's fields whose address is not null.
void fillAnswer(const Answer &a, int32_t *tillNumber, char *status, int32_t *amountCents,
                char *currency, char *cardType) {
    if (tillNumber)
        *tillNumber = a.tillNumber;
    if (status)
        *status = a.status;
    if (amountCents)
        *amountCents = static_cast<int32_t>(a.amountCents);
    if (currency) {
        const std::size_t n = std::min<std::size_t>(a.currency.size(), 3);
        std::memcpy(currency, a.currency.data(), n);
        currency[n] = '\0';
    }
    if (cardType)
        *cardType = a.paymentMode;
}

std::int64_t millisecondsSince1970() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void setOutcome(OutcomeCode code, std::string text, OutcomeParts parts = {}) {
    threadState().outcome.code = code;
    threadState().outcome.text = std::move(text);
    threadState().outcome.parts = std::move(parts);
}

// Copies at most size - 1 bytes and a NUL (nothing without a buffer);
// returns the text's whole length.
int32_t copyText(const std::string &text, char *buffer, int32_t size) {
    if (buffer && size > 0) {
        const std::size_t n = std::min(text.size(), static_cast<std::size_t>(size) - 1);
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return static_cast<int32_t>(text.size());
}

// On the caller's thread.
void traceNote(const std::string &text) {
    if (auto trace = FileTrace::fromEnvironment())
        trace->event(TraceDirection::Note, text);
}

// On the line's thread, to the trace the caller named.
void traceNote(const std::string &tracePath, const std::string &text) {
    if (auto trace = FileTrace::forPath(tracePath))
        trace->event(TraceDirection::Note, text);
}

// Keeps a late answer; beyond kKeptLateAnswers the oldest goes, counted.
void keepLateAnswer(Link &s, const Answer &answer, TraceSink *trace) {
    std::uint64_t dropped = 0;
    {
        std::lock_guard lock(s.lateMutex);
        s.late.push_back({millisecondsSince1970(), answer});
        if (answer.status == kStatusAccepted) {
            ++s.acceptancesKept;
            s.lastAcceptance = answer;
        }
        if (s.late.size() > kKeptLateAnswers) {
            s.late.pop_front();
            dropped = ++s.lateDropped;
        }
    }
    if (dropped > 0 && trace)
        trace->event(TraceDirection::Note, "more than " + std::to_string(kKeptLateAnswers) +
                                               " late answers kept: the oldest dropped (" +
                                               std::to_string(dropped) + " dropped so far)");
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
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X",
                  static_cast<unsigned>(static_cast<unsigned char>(c)));
    return text;
}

std::string tableText(OutcomeCode outcomeCode) {
    const OutcomeInfo *info = outcomeInfo(static_cast<int>(outcomeCode));
    return std::string(info ? info->text : outcomeInfo(VANTELO_OUTCOME_INTERNAL_ERROR)->text);
}

// What a session's outcome names: for a line lost, the device and the
// system's words (none when the port gave none).
OutcomeParts sessionParts(OutcomeCode outcomeCode, const Port &port) {
    if (outcomeCode != OutcomeCode::LineLost)
        return {};
    return {port.path(), port.lastError(), OutcomeCode::None};
}

// The table's text, with what this session adds to it.
std::string sessionBaseText(OutcomeCode outcomeCode, Duration answerTimeout, const Port &port) {
    switch (outcomeCode) {
    case OutcomeCode::Accepted:
    case OutcomeCode::AcceptedOtherAmount:
    case OutcomeCode::Refused:
    case OutcomeCode::Stopped:
    case OutcomeCode::NotDelivered:
    case OutcomeCode::BadAnswer:
    case OutcomeCode::OtherTill:
    case OutcomeCode::HeldBack:
        return tableText(outcomeCode);
    case OutcomeCode::NoAnswer:
        return tableText(outcomeCode) + " within " + secondsText(answerTimeout);
    case OutcomeCode::LineLost: {
        const OutcomeParts parts = sessionParts(outcomeCode, port);
        return tableText(outcomeCode) + ": " + parts.device + ": " +
               (parts.systemMessage.empty() ? "read or write failed" : parts.systemMessage);
    }
    default:
        return tableText(OutcomeCode::InternalError);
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
    std::string tracePath;         // VANTELO_TRACE as the caller had it
    std::uint64_t acceptancesAtPost = 0; // the link's acceptancesKept when posted
    std::thread::id caller;              // the thread that made the request
    // FinaliseConcert came nested in the request; on the caller's thread only.
    bool closeWhenDone = false;
    Outcome outcome;
    OutcomeCode outcomeCode = OutcomeCode::InternalError;
    std::string text;
    OutcomeParts parts;
    // Set under the link's mutex once the line thread is done with the job:
    // the caller may spin on it without the mutex.
    std::atomic<bool> done{false};
};

// What a stop was for has ended. Under the link's mutex.
void forgetStop(Link &s) {
    s.stopRequested = false;
    ++s.stopsForgotten;
}

// A request's job is posted or on the line.
bool lineBusy(const Link &s) {
    return s.state == LineState::Posting || s.state == LineState::Posted ||
           s.state == LineState::Running;
}

SessionHooks lineHooks(Link &s, TraceSink *trace) {
    SessionHooks hooks;
    hooks.trace = trace;
    hooks.onLateAnswer = [&s, trace](const Answer &answer) { keepLateAnswer(s, answer, trace); };
    return hooks;
}

OutcomeParts openFailureParts(const PortOpened &opened);
std::string openFailureText(const PortOpened &opened);

// After a line lost, opens the same device again before the request's ENQ.
// False, with the job's outcome filled, when it is not back.
bool lineBack(Link &s, LinePort &port, LineJob &job) {
    const bool wasLost = port.lost();
    if (auto failure = port.reopenIfLost([&s] { return s.stopRequested.load(); })) {
        job.outcome = Outcome{};
        if (failure->outcome == OutcomeCode::Stopped) {
            // Nothing was sent: a stop while connecting again ends the request at once.
            job.outcome.result = TransactionResult::NotCompleted;
            job.outcome.code = OutcomeCode::Stopped;
            job.outcomeCode = OutcomeCode::Stopped;
            job.text = tableText(OutcomeCode::Stopped) + " (" + failure->path + ": " +
                       failure->error + ")";
            traceNote(job.tracePath, job.text);
            return false;
        }
        job.outcome.result = TransactionResult::RequestFailed;
        job.outcome.code = OutcomeCode::LineLost;
        job.outcomeCode = OutcomeCode::LineLost;
        job.text = "line lost, not back: " + openFailureText(*failure);
        job.parts = openFailureParts(*failure);
        job.parts.cause = failure->outcome;
        traceNote(job.tracePath, job.text);
        return false;
    }
    if (wasLost)
        traceNote(job.tracePath, "port " + port.path() + " open again after the line was lost");
    return true;
}

// Runs one request's session on the line thread; fills the job but its done flag.
void runJob(Link &s, LinePort &port, LineJob &job) {
    Outcome outcome;
    OutcomeCode outcomeCode = OutcomeCode::InternalError;
    std::string text;
    OutcomeParts parts;
    try {
        if (!lineBack(s, port, job))
            return;
        auto trace = FileTrace::forPath(job.tracePath);
        TraceWithCapture notes(trace.get(), port.capture());
        SessionHooks hooks = lineHooks(s, notes.sink());
        // The session never calls the caller's callback: the caller's thread does.
        hooks.stopRequested = [&s] { return s.stopRequested.load(); };
        if (notes.sink()) {
            notes.event(TraceDirection::Note, job.description);
            if (!job.answerTimeoutNote.empty())
                notes.event(TraceDirection::Note, job.answerTimeoutNote);
        }
        SteadyClock clock;
        Session session(port, clock, std::move(hooks));
        {
            std::lock_guard lateLock(s.lateMutex);
            if (s.acceptancesKept > job.acceptancesAtPost)
                session.acceptanceMetBefore(s.lastAcceptance);
        }
        const std::uint64_t readBefore = port.bytesRead();
        outcome = session.run(job.request, job.answerTimeout);
        outcomeCode = outcome.code;
        text = sessionText(outcome, outcomeCode, job.answerTimeout, port);
        parts = sessionParts(outcomeCode, port);
        if (port.capture()) {
            const OutcomeInfo *info = outcomeInfo(static_cast<int>(outcomeCode));
            port.capture()->note("outcome " + std::string(info ? info->name : "?") + ": " + text);
        }
        notes.sayCaptureFailure();
        // Not a byte back (its ENQs unanswered): over a network, the
        // connection may sit behind TCP's back-off on a path that was down.
        if (outcome.code == OutcomeCode::NotDelivered && port.bytesRead() == readBefore &&
            port.closeIfRemote(std::string(remoteReasonText(RemoteReason::NoByteBack)) +
                               ": connection closed, made anew at the next request"))
            traceNote(job.tracePath, port.lastError());
    } catch (...) {
        // Nothing may cross into the caller; the request's fate is unknown.
        outcome = Outcome{};
        outcomeCode = OutcomeCode::InternalError;
        text = tableText(OutcomeCode::InternalError);
        parts = {};
    }
    job.outcome = std::move(outcome);
    job.outcomeCode = outcomeCode;
    job.text = std::move(text);
    job.parts = std::move(parts);
}

// Serves the terminal while no request runs, until woken.
IdleEnd serveIdle(Link &s, LinePort &port, const std::string &tracePath) {
    try {
        auto trace = FileTrace::forPath(tracePath);
        TraceWithCapture notes(trace.get(), port.capture());
        SteadyClock clock;
        Session session(port, clock, lineHooks(s, notes.sink()));
        const IdleEnd end = session.serveLine();
        notes.sayCaptureFailure();
        return end;
    } catch (...) {
        // Out of memory, say: no busy loop, the next request tries again.
        return IdleEnd::LineLost;
    }
}

// Names the calling thread "vantelo-line", as top -H, ps -L and gdb show it.
void nameLineThread() {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), "vantelo-line");
#elif defined(_WIN32)
    // Windows 10 1607 and later (and Wine) have it; an older Windows goes without.
    using SetDescription = HRESULT(WINAPI *)(HANDLE, PCWSTR);
    if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll"))
        if (const auto set = reinterpret_cast<SetDescription>(
                reinterpret_cast<void (*)()>(GetProcAddress(kernel, "SetThreadDescription"))))
            set(GetCurrentThread(), L"vantelo-line");
#endif
}

// The line thread: from the link's opening to its closing.
void lineMain(Link &s, LinePort &port) {
    nameLineThread();
#if !defined(_WIN32)
    // A write of this thread past a file-size limit fails (EFBIG) without
    // raising SIGXFSZ, whose default action would end the caller's process.
    sigset_t fileSize;
    sigemptyset(&fileSize);
    sigaddset(&fileSize, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &fileSize, nullptr);
#endif
    bool lineWorks = true;
    std::unique_lock lock(s.mutex);
    for (;;) {
        if (s.state == LineState::Posted) {
            LineJob &job = *s.request;
            s.state = LineState::Running;
            lock.unlock();
            runJob(s, port, job);
            // The request may have opened the line again; a line still lost
            // would fail again at once.
            lineWorks = !port.lost();
            lock.lock();
            s.state = LineState::Idle;
            job.done = true; // the job is the caller's again: not touched after this
            // Told once the mutex is free: the caller would wake to find it held.
            lock.unlock();
            s.changed.notify_all();
            lock.lock();
            continue;
        }
        if (s.state == LineState::Closing)
            return;
        if (s.state == LineState::Posting || !lineWorks) {
            // Posting: woken before its caller's wake is over, which it waits for.
            // A failed or lost port fails again at once: wait for a request or
            // the close (the request opens the device again).
            s.changed.wait(lock);
            continue;
        }
        const std::string tracePath = s.tracePath;
        lock.unlock();
        const IdleEnd end = serveIdle(s, port, tracePath);
        lock.lock();
        if (end == IdleEnd::LineLost)
            lineWorks = false;
    }
}

// Waits while another caller ends the line thread.
void waitWhileStopping(Link &s, std::unique_lock<std::mutex> &lock) {
    s.changed.wait(lock, [&s] { return s.state != LineState::Closing; });
}

// Ends the line thread (it finishes what it serves) and closes the port. With
// the lock held and no request's job on the line.
void shutDownLine(Link &s, std::unique_lock<std::mutex> &lock) {
    s.changed.wait(lock,
                   [&s] { return s.state == LineState::Idle || s.state == LineState::Closed; });
    if (s.lineThread.joinable()) {
        s.state = LineState::Closing;
        s.changed.notify_all();
        if (s.port)
            s.port->wake();
        std::thread line = std::move(s.lineThread);
        lock.unlock();
        line.join();
        lock.lock();
        s.state = LineState::Closed;
        s.changed.notify_all();
    }
    if (s.port) {
        traceNote("port " + s.port->path() + " closed");
        s.port.reset();
    }
}

// Checks in this order: link open, till number, amount, card type. Sets the
// outcome and gives the result on a fault; fills the job otherwise.
std::optional<TransactionResult> checkRequest(const Link &s, LineJob &job, TransactionType type,
                                              int32_t tillNumber, double amount,
                                              const char *cardType, bool cheque) {
    if (!s.port) {
        setOutcome(OutcomeCode::NotConnected, tableText(OutcomeCode::NotConnected));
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
    job.tracePath = FileTrace::pathFromEnvironment();
    return std::nullopt;
}

// Spins for the job's end, for kSpinForTheLine at most, with the mutex
// released; true when the end came. With the mutex held again either way.
bool spinForTheLine(std::unique_lock<std::mutex> &lock, const LineJob &job,
                    std::chrono::steady_clock::time_point posted) {
    // The line thread sets done under the mutex and lets it go at once: taken
    // with try_lock, never slept on.
    while (!(job.done.load(std::memory_order_acquire) && lock.try_lock())) {
        if (std::chrono::steady_clock::now() - posted >= kSpinForTheLine) {
            lock.lock();
            return job.done.load();
        }
        // Lets another thread that is ready on this processor run.
        std::this_thread::yield();
    }
    return true;
}

// With the job just Posted: tells the line thread, spins for the job's end
// while spinning pays, then calls the wait callback every kCallbackInterval
// until the line thread is done; the mutex is released meanwhile, so that the
// callback may call in.
void waitForLine(Link &s, std::unique_lock<std::mutex> &lock, const LineJob &job) {
    const auto posted = std::chrono::steady_clock::now();
    auto nextCall = posted + kCallbackInterval;
    const bool spin = s.unpaidSpins % kSpinRetryEvery == 0;
    lock.unlock();
    s.changed.notify_all(); // the line thread or a close may wait for the hand-over
    if (spin) {
        s.unpaidSpins = spinForTheLine(lock, job, posted) ? 0 : 1;
    } else {
        lock.lock();
        ++s.unpaidSpins;
    }
    while (!s.changed.wait_until(lock, nextCall, [&job] { return job.done.load(); })) {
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

int32_t transaction(TransactionType type, int32_t tillNumber, double amount, char *cardType,
                    bool cheque) {
    Link &s = link();
    threadState().answer.reset();
    std::unique_lock lock(s.mutex);
    waitWhileStopping(s, lock);
    if (s.request) {
        // Nested, or from another thread: touches nothing, not even the stop.
        setOutcome(OutcomeCode::Busy, tableText(OutcomeCode::Busy));
        return code(TransactionResult::RequestFailed);
    }
    LineJob job;
    if (const auto fault = checkRequest(s, job, type, tillNumber, amount, cardType, cheque)) {
        forgetStop(s); // the request ends: its stop is forgotten
        return code(*fault);
    }
    s.tracePath = job.tracePath;
    job.caller = std::this_thread::get_id();
    {
        std::lock_guard lateLock(s.lateMutex);
        job.acceptancesAtPost = s.acceptancesKept;
    }
    s.request = &job;
    // Woken once the mutex is free, as it needs it to take the job. Woken for
    // something else meanwhile, it leaves the job until the wake is over:
    // closing or opening waits for the line to be free, so the port stays.
    LinePort &port = *s.port;
    s.state = LineState::Posting;
    lock.unlock();
    s.changed.notify_all();
#if defined(VANTELO_TEST_HOOKS)
    if (VanteloTestAfterPost)
        VanteloTestAfterPost();
#endif
    port.wake(); // the line thread waits for the terminal: it takes the job
    lock.lock();
    s.state = LineState::Posted;
    waitForLine(s, lock, job);
    s.request = nullptr;
    forgetStop(s);
    if (job.closeWhenDone)
        shutDownLine(s, lock);
    lock.unlock();
    // Written only when it differs: a caller's read-only "1" is never written over.
    if (job.outcome.result == TransactionResult::Accepted && !cheque &&
        *cardType != job.outcome.paymentMode)
        *cardType = job.outcome.paymentMode;
    threadState().answer = job.outcome.answer;
    setOutcome(job.outcomeCode, std::move(job.text), std::move(job.parts));
    return code(job.outcome.result);
}

// The device a failed open names, and the system's or the server's words
// where its text gives them: a device that is absent, in use or not allowed
// needs none.
OutcomeParts openFailureParts(const PortOpened &opened) {
    OutcomeParts parts{opened.path, {}, OutcomeCode::None};
    const bool plain = opened.outcome == OutcomeCode::NoDevice ||
                       opened.outcome == OutcomeCode::DeviceBusy ||
                       opened.outcome == OutcomeCode::PermissionDenied;
    if (isPortUrl(opened.path) || !plain)
        parts.systemMessage = opened.error;
    return parts;
}

std::string openFailureText(const PortOpened &opened) {
    const OutcomeParts parts = openFailureParts(opened);
    std::string text = parts.device + ": ";
    // A server's reason in brackets, as the system's for a device.
    if (isPortUrl(opened.path))
        text += tableText(opened.outcome);
    else
        switch (opened.outcome) {
        case OutcomeCode::NoDevice:
            text += "no such device";
            break;
        case OutcomeCode::DeviceBusy:
            text += "in use by another program";
            break;
        case OutcomeCode::PermissionDenied:
            text += "permission denied; add yourself to the dialout group: sudo adduser $USER "
                    "dialout, then log in again";
            break;
        case OutcomeCode::NotSerial:
            text += "not a serial device";
            break;
        default:
            text += "cannot be opened";
            break;
        }
    if (!parts.systemMessage.empty())
        text += " (" + parts.systemMessage + ")";
    return text;
}

} // namespace

extern "C" {

int32_t VANTELO_CALL GetLastOutcome(void) {
    return static_cast<int32_t>(threadState().outcome.code);
}

int32_t VANTELO_CALL GetLastOutcomeText(char *buffer, int32_t size) {
    return copyText(threadState().outcome.text, buffer, size);
}

int32_t VANTELO_CALL GetLastOutcomeDevice(char *buffer, int32_t size) {
    return copyText(threadState().outcome.parts.device, buffer, size);
}

int32_t VANTELO_CALL GetLastOutcomeSystemMessage(char *buffer, int32_t size) {
    return copyText(threadState().outcome.parts.systemMessage, buffer, size);
}

int32_t VANTELO_CALL GetLastOutcomeCause(void) {
    return static_cast<int32_t>(threadState().outcome.parts.cause);
}

int32_t VANTELO_CALL GetLastAnswer(int32_t *tillNumber, char *status, int32_t *amountCents,
                                   char *currency, char *cardType) {
    if (!threadState().answer)
        return 0;
    fillAnswer(*threadState().answer, tillNumber, status, amountCents, currency, cardType);
    return 1;
}

int32_t VANTELO_CALL TakeLateAnswer(int64_t *receivedAt, int32_t *tillNumber, char *status,
                                    int32_t *amountCents, char *currency, char *cardType) {
    Link &s = link();
    LateAnswer late;
    {
        std::lock_guard lock(s.lateMutex);
        if (s.late.empty())
            return 0;
        late = std::move(s.late.front());
        s.late.pop_front();
    }
    if (receivedAt)
        *receivedAt = late.receivedAt;
    fillAnswer(late.answer, tillNumber, status, amountCents, currency, cardType);
    return 1;
}

int32_t VANTELO_CALL TestNoDll(void) {
    return 16;
}

// VANTELO_CAPTURE, read on the caller's thread when the link opens: the
// capture then gets every byte of the link until it closes.
void openCapture(LinePort &port, const LineSettings &settings) {
    const char *path = std::getenv("VANTELO_CAPTURE");
    if (!path || !*path)
        return;
    std::string why;
    auto capture = CaptureFile::open(path, "Vantelo", settings, &why);
    if (!capture) {
        traceNote(std::string("capture ") + path + " skipped: " + why);
        return;
    }
    traceNote(std::string("capture to ") + path);
    port.setCapture(std::move(capture));
}

int32_t VANTELO_CALL InitialiseConcert(int32_t portNumber, int32_t speed, int32_t dataBits,
                                       int32_t parity, int32_t stopBits) {
    Link &s = link();
    try {
        std::unique_lock lock(s.mutex);
        waitWhileStopping(s, lock);
        if (s.request) {
            // Nested or from another thread: the running request keeps the port.
            setOutcome(OutcomeCode::Busy, tableText(OutcomeCode::Busy));
            return code(InitResult::OpenFailed);
        }
        // The late answers kept stay until they are taken, those the line
        // thread reads as it ends included: only the end of the process loses them.
        shutDownLine(s, lock);
        forgetStop(s);
        s.tracePath = FileTrace::pathFromEnvironment();
        const LineSettings settings = lineSettings(portNumber, speed, dataBits, parity, stopBits);
        for (const auto &note : lookUpDevice(portNumber).notes)
            traceNote("ports file " + note);
        clearConnectStop();
        s.opening = true;
        PortOpened opened = LinePort::open(settings);
        s.opening = false;
        const std::string what = "open COM" + std::to_string(portNumber) + " " +
                                 std::to_string(speed) + " " + std::to_string(dataBits) + " " +
                                 std::to_string(parity) + " " + std::to_string(stopBits);
        if (opened.result == InitResult::Ok) {
            traceNote(what + ": " + opened.port->path() +
                      (opened.detail.empty() ? "" : " (" + opened.detail + ")"));
            s.port.reset(static_cast<LinePort *>(opened.port.release()));
            openCapture(*s.port, settings);
            try {
                s.lineThread = std::thread(lineMain, std::ref(s), std::ref(*s.port));
                s.state = LineState::Idle;
            } catch (...) {
                s.port.reset();
                setOutcome(OutcomeCode::InternalError,
                           tableText(OutcomeCode::InternalError) + " (no line thread)");
                return code(InitResult::OpenFailed);
            }
            setOutcome(OutcomeCode::Ok, "link open on " + s.port->path());
        } else {
            std::string text = opened.result == InitResult::OpenFailed
                                   ? openFailureText(opened)
                                   : lineSettingsText(opened.result, settings);
            traceNote(what + ": result " + std::to_string(code(opened.result)) + ", " + text);
            setOutcome(opened.outcome, std::move(text),
                       opened.result == InitResult::OpenFailed ? openFailureParts(opened)
                                                               : OutcomeParts{});
        }
        return code(opened.result);
    } catch (...) {
        s.opening = false;
        setOutcome(OutcomeCode::InternalError, tableText(OutcomeCode::InternalError));
        return code(InitResult::OpenFailed);
    }
}

int32_t VANTELO_CALL FinaliseConcert(void) {
    Link &s = link();
    std::unique_lock lock(s.mutex);
    waitWhileStopping(s, lock);
    if (lineBusy(s)) {
        // The request stops and lets go of the port; it is closed then. From
        // another thread, the call waits for that; nested, it cannot: the
        // request closes the link as it ends.
        s.stopRequested = true;
        stopConnecting();
        s.port->wake();
        if (s.request->caller == std::this_thread::get_id()) {
            s.request->closeWhenDone = true;
            setOutcome(OutcomeCode::Ok, "link closed");
            return 1;
        }
        s.changed.wait(lock, [&s] { return !lineBusy(s); });
    }
    shutDownLine(s, lock);
    if (!s.request)
        forgetStop(s);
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
    const unsigned forgotten = s.stopsForgotten.load();
    // First, without the mutex: an opening holds it while it connects, and a
    // stop ends that at once. An opening forgets the stop when it starts.
    stopConnecting();
    if (s.opening.load())
        return 1;
#if defined(VANTELO_TEST_HOOKS)
    if (VanteloTestStopBeforeLock)
        VanteloTestStopBeforeLock();
#endif
    std::lock_guard lock(s.mutex);
    // The request it came for ended meanwhile (that first stop may have ended
    // it): the next request is not stopped by it.
    if (s.stopsForgotten.load() != forgotten)
        return 1;
    s.stopRequested = true;
    // Reaches the line thread at once, whatever it waits for: connecting
    // again after a line lost, too (after the flag, which it looks at first).
    stopConnecting();
    if (s.port)
        s.port->wake();
    return 1;
}

void VANTELO_CALL SetWaitCallback(VanteloWaitCallback callback) {
    link().waitCallback = callback;
}

} // extern "C"

#if defined(_WIN32)
// The thread state's TLS slot: taken when the DLL is loaded, each thread's
// state deleted when the thread ends. Unloaded by FreeLibrary, the DLL frees
// the calling thread's state and the slot; at process exit nothing is freed.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        threadSlot = TlsAlloc();
        return threadSlot != TLS_OUT_OF_INDEXES;
    case DLL_THREAD_DETACH:
        delete static_cast<ThreadState *>(TlsGetValue(threadSlot));
        TlsSetValue(threadSlot, nullptr);
        break;
    case DLL_PROCESS_DETACH:
        if (!reserved && threadSlot != TLS_OUT_OF_INDEXES) {
            delete static_cast<ThreadState *>(TlsGetValue(threadSlot));
            TlsFree(threadSlot);
        }
        break;
    default:
        break;
    }
    return TRUE;
}
#endif
