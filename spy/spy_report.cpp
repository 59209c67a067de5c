/*
 * Turns SpyEvent records and SpyWatch counters into text, writing each either as a readable line
 * or as one flat JSON object. A SpyTime holds the start point and an optional wall clock reading,
 * and every line begins with its time from human() or json(). humanLine and jsonLine switch on the
 * event kind. For frames they write the decoded request or answer fields when decoding succeeded,
 * then the check byte and any fault. lineEventLine writes a side's line events, and the two
 * summaries read the watch's counters once the spy ends.
 */
#include "spy_report.h"

#include "json_line.h"

#include <cstdio>

namespace concert_spy {

namespace {

// The first and last characters are cut only when more than two are returned: "<ENQ>" has size 5,
// so substr(1, 3) gives "ENQ". A text of two or fewer characters is returned whole.
std::string controlName(std::uint8_t byte) {
    // describeBytes gives "<ENQ>": the name without its brackets.
    const auto text = vantelo::describeBytes(std::string(1, static_cast<char>(byte)));
    return text.size() > 2 ? text.substr(1, text.size() - 2) : text;
}

// Always two uppercase hex digits after "0x", so 10 gives "0x0A". The eight-byte buffer holds the
// four characters and the terminator.
std::string hex(std::uint8_t byte) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", byte);
    return text;
}

// Takes the seconds from start to at as a double, written through the caller's printf format. For
// example, 12.3456 ms with "%10.4f" gives "    0.0123", padded to ten characters. A point before
// start gives a negative number.
std::string time(TimePoint at, TimePoint start, const char *format) {
    char text[32];
    std::snprintf(text, sizeof text, format, std::chrono::duration<double>(at - start).count());
    return text;
}

// Splits the time, floored to the millisecond, into a calendar day and a time of day. For example,
// 1500 ms past a midnight gives hours 0, minutes 0, seconds 1 and subseconds 500, which are
// written as "00:00:01.500" after the date.
std::string utc(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(at);
    const auto day = floor<days>(ms);
    const year_month_day date{day};
    const hh_mm_ss clock{ms - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()),
                  static_cast<int>(clock.subseconds().count()));
    return text;
}

// Chosen by the side alone, not by what was decoded: a frame from the cash register is called a
// request even when it did not decode.
std::string frameKind(const SpyEvent &event) {
    return event.from == Side::CashRegister ? "request" : "answer";
}

// An incomplete frame has no check byte, so its text is the cut-short reason, or else the fault's
// text. A complete frame is called bad only for a CheckByte fault. humanLine appends any other
// fault separately.
std::string checkText(const SpyEvent &event) {
    if (!event.complete)
        return event.cutShort.empty() ? std::string(vantelo::faultText(event.fault))
                                      : event.cutShort;
    return "check byte " + hex(event.checkByte) +
           (event.fault == vantelo::FrameFault::CheckByte ? " bad" : " good");
}

std::string q(std::string_view text) {
    return concert_json::quote(text);
}

} // namespace

// Without a wall reading, the seconds since start are padded to a fixed width. With one, the
// offset from start is added to the single wall reading taken at the start, so later changes of
// the system clock do not move the times shown.
std::string SpyTime::human(TimePoint at) const {
    if (!wall)
        return time(at, start, "%10.4f");
    return utc(*wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(at - start));
}

// In JSON the relative time is a bare number with six decimals and no padding. The wall form is
// text, so it is quoted.
std::string SpyTime::json(TimePoint at) const {
    return wall ? q(human(at)) : time(at, start, "%.6f");
}

std::string humanLine(const SpyEvent &event, const SpyTime &clock) {
    std::string line = clock.human(event.at) + " ";
    line += event.from == Side::CashRegister ? "cash register > terminal  "
                                             : "terminal > cash register  ";
    switch (event.kind) {
    case SpyEvent::Kind::Control:
        // Appended piece by piece: GCC 12 warns wrongly on "<" + string.
        line += '<';
        line += controlName(event.control);
        line += '>';
        break;
    case SpyEvent::Kind::Noise:
        line += std::to_string(event.length) + " stray bytes: " + event.text;
        break;
    case SpyEvent::Kind::Note:
        line += "NOTE " + std::string(noteName(event.note)) + ": " + event.text;
        break;
    case SpyEvent::Kind::Frame:
        // The answer indicator is written as a fixed 0 and the currency as the euro constant;
        // neither is read from the request.
        if (event.requestFields) {
            const auto &r = *event.requestFields;
            line += "request: till " + std::to_string(r.tillNumber) + ", amount " +
                    std::to_string(r.amountCents) + " cents, answer indicator 0, payment mode " +
                    std::string(1, r.paymentMode) + ", " + std::string(requestKindName(r)) +
                    " (type " + std::string(1, static_cast<char>(r.type)) + "), currency " +
                    std::string(vantelo::kEuroCurrency);
        } else if (event.answerFields) {
            const auto &a = *event.answerFields;
            line += "answer: till " + std::to_string(a.tillNumber) + ", status " +
                    std::string(1, a.status) +
                    (a.status == vantelo::kStatusAccepted ? " (accepted)" : " (not completed)") +
                    ", amount " + std::to_string(a.amountCents) + " cents, card type " +
                    std::string(1, a.paymentMode) + ", currency " + a.currency;
            // The long form of an answer carries a card field, which is deliberately not printed.
            if (event.longAnswer)
                line += ", long form (card field not shown)";
        } else {
            line += frameKind(event) + " frame of " + std::to_string(event.length) + " characters";
        }
        line += "; " + checkText(event);
        // Only complete frames reach this point with a fault to add, because checkText already
        // gave the fault text for incomplete ones. A CheckByte fault is already shown as "bad".
        if (event.complete && event.fault != vantelo::FrameFault::None &&
            event.fault != vantelo::FrameFault::CheckByte)
            line += std::string(", ") + vantelo::faultText(event.fault);
        break;
    }
    return line;
}

// Every object starts with t, from, request (the case number, or 0 when no case was open) and
// event. The kind-specific members follow on the same level, with no nesting.
std::string jsonLine(const SpyEvent &event, const SpyTime &clock) {
    std::string line = "{\"t\":" + clock.json(event.at) +
                       ",\"from\":" + q(sideName(event.from)) +
                       ",\"request\":" + std::to_string(event.request) + ",\"event\":";
    switch (event.kind) {
    case SpyEvent::Kind::Control:
        line += "\"control\",\"code\":" + q(controlName(event.control));
        break;
    case SpyEvent::Kind::Noise:
        line +=
            "\"noise\",\"bytes\":" + std::to_string(event.length) + ",\"text\":" + q(event.text);
        break;
    case SpyEvent::Kind::Note:
        line += "\"note\",\"note\":" + q(noteName(event.note)) + ",\"text\":" + q(event.text);
        break;
    case SpyEvent::Kind::Frame:
        line += q(frameKind(event));
        if (event.requestFields) {
            const auto &r = *event.requestFields;
            line +=
                ",\"till\":" + std::to_string(r.tillNumber) +
                ",\"amount_cents\":" + std::to_string(r.amountCents) +
                ",\"answer_indicator\":\"0\",\"payment_mode\":" + q(std::string(1, r.paymentMode)) +
                ",\"type\":" + q(std::string(1, static_cast<char>(r.type))) +
                ",\"kind\":" + q(requestKindName(r)) + ",\"currency\":" + q(vantelo::kEuroCurrency);
        } else if (event.answerFields) {
            const auto &a = *event.answerFields;
            line += ",\"till\":" + std::to_string(a.tillNumber) +
                    ",\"status\":" + q(std::string(1, a.status)) +
                    ",\"amount_cents\":" + std::to_string(a.amountCents) +
                    ",\"card_type\":" + q(std::string(1, a.paymentMode)) +
                    ",\"currency\":" + q(a.currency) +
                    ",\"long_answer\":" + (event.longAnswer ? "true" : "false");
        }
        // length is always written, but check_byte and check appear only when the frame reached
        // its check byte. fault appears only when good is false and uses the same
        // cut-short-or-fault choice as the human line.
        line += ",\"length\":" + std::to_string(event.length);
        if (event.complete)
            line += ",\"check_byte\":" + q(hex(event.checkByte)) + ",\"check\":" +
                    (event.fault == vantelo::FrameFault::CheckByte ? "\"bad\"" : "\"good\"");
        line += ",\"good\":";
        line += event.good ? "true" : "false";
        if (!event.good)
            line += ",\"fault\":" +
                    q(event.cutShort.empty() ? vantelo::faultText(event.fault) : event.cutShort);
        // Formats event.took by using at as the start. A frame that took 25 ms from its STX to its
        // last byte gives "0.025000".
        line += ",\"seconds\":" + time(event.at + event.took, event.at, "%.6f");
        break;
    }
    return line + "}";
}

// The human form leaves out the event name and shows only the side and the caller's text. The JSON
// form keeps the name.
std::string lineEventLine(bool json, std::string_view event, TimePoint at, const SpyTime &clock,
                          Side side, std::string_view text) {
    if (json)
        return "{\"t\":" + clock.json(at) + ",\"from\":" + q(sideName(side)) +
               ",\"event\":" + q(event) + ",\"text\":" + q(text) + "}";
    return clock.human(at) +
           (side == Side::CashRegister ? " cash register line " : " terminal line ") +
           std::string(text);
}

// Lists only the note kinds with a nonzero count, in NoteKind order. For example, 2 late-ack and 1
// noise give "notes: 3 (2 late-ack, 1 noise)", and no notes at all give "notes: none". Undelivered
// bytes are mentioned only when there are any.
std::string humanSummary(const SpyWatch &watch, std::uint64_t notDelivered) {
    std::string text = "requests seen: " + std::to_string(watch.requestsSeen()) + "; ";
    // Each a case of the report too: the cases are the sum.
    if (watch.answersWithoutRequest() > 0)
        text += "answers with no request: " + std::to_string(watch.answersWithoutRequest()) + "; ";
    text += "notes: ";
    int total = 0;
    std::string kinds;
    for (std::size_t i = 0; i < kNoteKinds; ++i) {
        const int count = watch.noteCounts()[i];
        if (count == 0)
            continue;
        total += count;
        kinds += (kinds.empty() ? "" : ", ") + std::to_string(count) + " " +
                 std::string(noteName(static_cast<NoteKind>(i)));
    }
    text += total == 0 ? "none" : std::to_string(total) + " (" + kinds + ")";
    if (notDelivered > 0)
        text += "; bytes not delivered: " + std::to_string(notDelivered);
    return text;
}

// Unlike the human summary, every note kind is written even at zero, so the set of members never
// changes. The count of each kind sits beside the total "notes" under the kind's own name.
std::string jsonSummary(const SpyWatch &watch, std::uint64_t notDelivered) {
    // Flat, as every line of concert's output: one member per note kind.
    int total = 0;
    std::string kinds;
    for (std::size_t i = 0; i < kNoteKinds; ++i) {
        total += watch.noteCounts()[i];
        kinds += ',';
        kinds += q(noteName(static_cast<NoteKind>(i)));
        kinds += ':';
        kinds += std::to_string(watch.noteCounts()[i]);
    }
    return "{\"event\":\"summary\",\"requests\":" + std::to_string(watch.requestsSeen()) +
           ",\"answers_without_request\":" + std::to_string(watch.answersWithoutRequest()) +
           ",\"notes\":" + std::to_string(total) + kinds +
           ",\"bytes_not_delivered\":" + std::to_string(notDelivered) + "}";
}

} // namespace concert_spy
