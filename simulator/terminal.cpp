/*
 * Serves the cash register's requests over a Line. run waits for an ENQ and acknowledges it,
 * receiveRequest checks the request frame, waitForEot waits for the end of its turn, and answer
 * sends the terminal's own ENQ, the answer frame and EOT. Each fault comes from a counter or flag
 * in options_, and each counter is decremented as its fault is used. An ENQ read while the
 * terminal waits to answer is kept in pending_, so the next read hands it back first. beginRequest
 * and endRequest bracket each request so that each request takes one script step.
 */
#include "terminal.h"

#include "events.h"
#include "link_timing.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace simulator {

using namespace std::chrono_literals;
namespace ctl = vantelo::ctl;

namespace {

using vantelo::kTries;
constexpr auto kAckTimeout = vantelo::T_ACK;   // for the cash register's ACK
constexpr auto kCharTimeout = vantelo::T_CHAR; // between two characters of a frame
constexpr auto kFrameStartTimeout = 3s;        // from our ACK of ENQ to the frame's STX
constexpr auto kEotTimeout = 2s;               // from our ACK of the request to its EOT
// How often an idle line checks for a port left held by a cash register that died.
constexpr auto kIdleCheck = 500ms;

void log(const char *text) {
    std::fprintf(stderr, "terminal-simulator: %s\n", text);
}

std::string byteString(std::uint8_t byte) {
    return std::string(1, static_cast<char>(byte));
}

// Control codes other than those a waiting cash register acts on (ENQ, ACK,
// NAK, EOT): STX and ETX among them, so the noise looks like frames begun.
std::string noisePattern() {
    // All codes below 0x20 except the four a waiting cash register acts on: 28 bytes, since ENQ,
    // ACK, NAK and EOT all lie below 0x20.
    std::string pattern;
    for (int c = 0; c < 0x20; ++c)
        if (c != ctl::ENQ && c != ctl::ACK && c != ctl::NAK && c != ctl::EOT)
            pattern += static_cast<char>(c);
    return pattern;
}

} // namespace

// A byte kept in pending_ is returned at once, whatever within is, and then cleared so that it is
// handed out only once.
std::optional<std::uint8_t> Terminal::nextByte(Clock::duration within) {
    if (pending_) {
        const auto byte = *pending_;
        pending_.reset();
        return byte;
    }
    return line_.readByte(Clock::now() + within);
}

// Loops in kIdleCheck slices until a byte comes, so the only way out is with a byte. Each slice
// first releases a port left held by a dead cash register.
std::optional<std::uint8_t> Terminal::nextRequestByte() {
    if (pending_)
        return nextByte(0s);
    for (;;) {
        line_.releaseAbandonedPort();
        if (const auto byte = line_.readByte(Clock::now() + kIdleCheck))
            return byte;
    }
}

// beginRequest runs on every ENQ, ignored ones included, so a scripted step's options apply to its
// request from its first ENQ. Every other byte between requests is dropped.
void Terminal::run() {
    for (;;) {
        const auto byte = nextRequestByte();
        if (byte == ctl::ENQ)
            beginRequest();
        if (!byte || options_.silent) {
            if (byte == ctl::ENQ)
                enquiryIgnored();
            continue;
        }
        if (*byte != ctl::ENQ)
            continue; // a stray byte between sessions
        // One ENQ is consumed from the counter per ENQ ignored, so with --ignore-enq 2 the third
        // ENQ is the first one answered.
        if (options_.ignoreEnq > 0) {
            --options_.ignoreEnq;
            log("ENQ ignored (--ignore-enq)");
            enquiryIgnored();
            continue;
        }
        line_.write(byteString(ctl::ACK));
        receiveRequest();
        // Runs whatever receiveRequest ended with: a served request, a hangup, a timeout or a
        // give-up.
        endRequest();
    }
}

// Retries of the same ENQ find inRequest_ set and take no step. Once the steps are used up,
// options_ is reset to the command line once, so its counters start full. Later requests go on
// using those same counters.
void Terminal::beginRequest() {
    if (inRequest_)
        return;
    inRequest_ = true;
    enquiriesIgnored_ = 0;
    if (nextStep_ < script_.size()) {
        options_ = scriptedOptions(commandLine_, script_[nextStep_++]);
        scripted_ = true;
        toldNoAnswer_ = false;
    } else if (scripted_) {
        options_ = commandLine_; // the script is used up: its counters start now
        scripted_ = false;
        toldNoAnswer_ = false;
    }
}

void Terminal::endRequest() {
    inRequest_ = false;
}

// For example, after kTries ignored ENQs the scripted request ends, so the next ENQ begins the
// next step. A request not under a script stays open instead, and later ENQs take no step.
void Terminal::enquiryIgnored() {
    // The cash register gives up after its tries: the scripted request ends
    // there, and its next ENQ is the next step's.
    if (scripted_ && ++enquiriesIgnored_ >= kTries)
        endRequest();
}

// The timeout is kFrameStartTimeout until an STX starts the frame, kCharTimeout between its bytes,
// and kFrameStartTimeout again after each complete frame while a resend is awaited. Only a good
// frame that passes the fault checks is acknowledged and answered. A bad frame is NAKed and the
// loop waits for it again.
void Terminal::receiveRequest() {
    vantelo::FrameReader reader(vantelo::FrameReader::Kind::Request);
    auto within = Clock::duration(kFrameStartTimeout);
    for (;;) {
        const auto byte = nextByte(within);
        if (!byte) {
            log(reader.started() ? "request frame cut short" : "no request frame came");
            return;
        }
        if (!reader.started()) {
            if (*byte == ctl::ENQ) { // our ACK was missed: the cash register asks again
                line_.write(byteString(ctl::ACK));
                continue;
            }
            if (*byte == ctl::EOT) {
                log("the cash register gave up the request");
                return;
            }
        }
        const auto status = reader.feed(*byte);
        within =
            reader.started() ? Clock::duration(kCharTimeout) : Clock::duration(kFrameStartTimeout);
        if (status == vantelo::FrameReader::Status::NeedMore)
            continue;
        const auto request = status == vantelo::FrameReader::Status::Good
                                 ? vantelo::decodeRequest(reader.message())
                                 : std::nullopt;
        // The next frame is a resend, so its STX gets the frame-start wait again.
        within = kFrameStartTimeout;
        if (!request) {
            log("bad request frame: NAK");
            line_.write(byteString(ctl::NAK));
            continue;
        }
        if (options_.nakRequests > 0) {
            --options_.nakRequests;
            log("good request frame refused (--nak-requests)");
            line_.write(byteString(ctl::NAK));
            continue;
        }
        // The request is never answered; the line is reopened for the next one.
        if (options_.hangupMidRequest) {
            log("closing the line before acknowledging the request (--hangup-mid-request)");
            printHangup();
            line_.hangup();
            printReady(line_.devicePath());
            return;
        }
        sendNoise(options_.noiseBeforeAck, "before the ACK of the request");
        line_.write(byteString(ctl::ACK));
        printRequest(*request);
        waitForEot();
        answer(*request);
        return;
    }
}

// The deadline is fixed at kEotTimeout and is not extended by resends. A resent, complete request
// frame means the ACK was lost, so it is acknowledged again. On a timeout the answer is still
// sent.
void Terminal::waitForEot() {
    vantelo::FrameReader reader(vantelo::FrameReader::Kind::Request);
    const auto deadline = Clock::now() + kEotTimeout;
    while (const auto byte = line_.readByte(deadline)) {
        if (*byte == ctl::EOT && !reader.started())
            return;
        // The same request again: our ACK was missed.
        if (reader.feed(*byte) == vantelo::FrameReader::Status::Good)
            line_.write(byteString(ctl::ACK));
    }
    log("no EOT after the request: answering anyway");
}

// Bytes other than ENQ that come during the think time are discarded. An ENQ is kept in pending_
// so that run begins the new request with it, and this answer is skipped.
bool Terminal::think() {
    if (options_.thinkMs == 0)
        return true;
    const auto deadline = Clock::now() + std::chrono::milliseconds(options_.thinkMs);
    while (!line_.idleUntil(deadline)) {
        const auto byte = line_.readByte(deadline);
        if (byte == ctl::ENQ) {
            log("a new request came before the answer: the answer is dropped");
            pending_ = byte;
            return false;
        }
    }
    return true;
}

// Unlike think, this waits the whole delay and discards every byte, ENQ included; the ENQ is only
// logged.
void Terminal::waitLate() {
    const auto deadline = Clock::now() + std::chrono::milliseconds(options_.lateByMs);
    while (const auto byte = line_.readByte(deadline)) {
        if (byte == ctl::ENQ)
            log("the cash register asks for the line: the late answer goes first");
    }
}

// Each byte's time is counted from the start rather than from the previous write, so the time
// spent writing does not add up over the bytes. The first byte goes at once.
void Terminal::drip(std::string_view bytes, std::chrono::milliseconds interval, const char *what) {
    std::fprintf(stderr, "terminal-simulator: %s dripped, one byte every %lld ms\n", what,
                 static_cast<long long>(interval.count()));
    auto next = Clock::now();
    for (const char c : bytes) {
        line_.pauseUntil(next);
        line_.write(std::string_view(&c, 1));
        next += interval;
    }
}

// Up to kTries ENQs, each waiting kAckTimeout. A NAK resends at once, and any other byte is
// skipped. printAnswering runs only for the first ENQ.
bool Terminal::sendEnquiry(bool insist) {
    for (int attempt = 0; attempt < kTries; ++attempt) {
        line_.write(byteString(ctl::ENQ));
        if (attempt == 0)
            printAnswering();
        const auto deadline = Clock::now() + kAckTimeout;
        while (const auto byte = line_.readByte(deadline)) {
            if (*byte == ctl::ACK)
                return true;
            if (*byte == ctl::ENQ && insist) {
                log("both want the line: the late answer's ENQ stands");
                continue;
            }
            if (*byte == ctl::ENQ) {
                log("the cash register started a new request: the answer is dropped");
                pending_ = byte;
                return false;
            }
            if (*byte == ctl::NAK)
                break;
        }
    }
    log("the cash register does not acknowledge ENQ: the answer is dropped");
    // Nobody took our enquiries: drop them, or the next opener would find them.
    if (!options_.keepStaleEnq)
        line_.dropUnread();
    return false;
}

// The chunk is built once and repeats the pattern up to at least 65536 bytes, which gives 65548
// bytes for a 28-byte pattern. A count of 100000 then goes out as 65548 bytes and then 34452.
void Terminal::sendNoise(long long count, const char *where) {
    if (count <= 0)
        return;
    std::fprintf(stderr, "terminal-simulator: %lld bytes of noise %s (--noise)\n", count, where);
    static const std::string chunk = [] {
        const std::string pattern = noisePattern();
        std::string bytes;
        while (bytes.size() < 65536)
            bytes += pattern;
        return bytes;
    }();
    for (long long left = count; left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<long long>(left, chunk.size()));
        if (!line_.write(std::string_view(chunk).substr(0, n)))
            return; // nobody reads: the rest would be lost too
        left -= static_cast<long long>(n);
    }
}

// The order is: no-answer, the late delay or think time, noise, the drip, the ENQ, and then up to
// kTries sends of the frame.
void Terminal::answer(const vantelo::Request &request) {
    if (options_.noAnswer) {
        if (!toldNoAnswer_)
            log("requests are not answered (--no-answer)");
        toldNoAnswer_ = true;
        return;
    }
    const bool late = options_.lateAnswers > 0;
    if (late) {
        --options_.lateAnswers;
        log("the answer comes late (--late-answers)");
        waitLate();
    } else if (!think()) {
        return;
    }
    sendNoise(options_.noiseBeforeAnswer, "before the answer");
    if (options_.dripBeforeEnq > 0) {
        --options_.dripBeforeEnq;
        // A frame begun and never ended: STX and the longest message's worth of digits.
        std::string junk(1, static_cast<char>(ctl::STX));
        for (std::size_t i = 0; i < vantelo::kLongAnswerLength; ++i)
            junk += static_cast<char>('0' + i % 10);
        drip(junk, std::chrono::milliseconds(options_.dripBeforeEnqMs),
             "a frame never ended, before the ENQ (--drip-before-enq)");
    }
    if (!sendEnquiry(late))
        return;

    vantelo::Answer answer;
    // Always another till from 1 to 99: till 5 gives 6, till 99 gives 1, and till 0 gives 1.
    answer.tillNumber = options_.otherTill ? request.tillNumber % 99 + 1 : request.tillNumber;
    answer.status = options_.status;
    answer.amountCents = request.amountCents;
    if (options_.otherAmounts > 0) {
        --options_.otherAmounts;
        answer.amountCents = options_.otherAmountCents;
        log("answer for another amount (--other-amount)");
    }
    if (options_.otherCurrencies > 0) {
        --options_.otherCurrencies;
        answer.currency = options_.otherCurrency;
        log("answer in another currency (--other-currency)");
    }
    const bool dripped = options_.dripAnswers > 0;
    if (dripped)
        --options_.dripAnswers;
    // card_type, when given, replaces the request's payment mode.
    answer.paymentMode = options_.cardType.value_or(request.paymentMode);
    const auto message = options_.longAnswer ? vantelo::encodeAnswer(answer, kFakeCardNumber)
                                             : vantelo::encodeAnswer(answer);
    // Counters are decremented once per send, so with one unreadable answer the first frame is
    // unreadable and its resend is good. Within one send, an unreadable answer is chosen over a
    // corrupt one.
    for (int attempt = 0; attempt < kTries; ++attempt) {
        auto bytes = vantelo::frame(message);
        if (options_.unreadableAnswers > 0) {
            --options_.unreadableAnswers;
            std::string unreadable = message;
            // The first two characters of the message are overwritten before framing, so the frame
            // is built around the bad field.
            unreadable[0] = unreadable[1] = ' ';
            bytes = vantelo::frame(unreadable);
            log("answer frame sent with a till field that is not digits (--unreadable-answers)");
        } else if (options_.corruptAnswers > 0) {
            --options_.corruptAnswers;
            // XOR with a non-zero value always changes the last framed byte.
            bytes.back() = static_cast<char>(bytes.back() ^ 0x5A);
            log("answer frame sent with a wrong check byte (--corrupt-answers)");
        }
        if (dripped)
            drip(bytes, std::chrono::milliseconds(options_.dripAnswerMs),
                 "the answer frame (--drip-answers)");
        else
            line_.write(bytes);
        const auto deadline = Clock::now() + kAckTimeout;
        std::optional<std::uint8_t> reply;
        // Bytes other than ACK or NAK are skipped. A NAK or a timeout leads to the next send.
        while ((reply = line_.readByte(deadline)) && *reply != ctl::ACK && *reply != ctl::NAK) {
        }
        if (reply == ctl::ACK) {
            sendNoise(options_.noiseBeforeEot, "before the EOT");
            if (options_.noEot)
                log("no EOT after the answer (--no-eot)");
            else
                line_.write(byteString(ctl::EOT));
            return;
        }
    }
    // This EOT is sent even with --no-eot, which applies only after an ACK.
    log("the answer was never acknowledged");
    line_.write(byteString(ctl::EOT));
}

} // namespace simulator
