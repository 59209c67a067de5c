// One flat JSON object on one line, as the simulator's script and concert's
// batch files hold them: {"request":"debit","amount":12.5,"till":3}.
//
// Strict and bounded: values are strings, numbers, true, false, null or a
// list of strings (no nested object, no other list), a name appears once,
// nothing follows the object,
// and a line longer than kMaxJsonLineLength bytes is refused before it is
// looked at. Numbers are kept as their JSON text, so that each reader chooses
// how to read them (a whole count, an amount in cents) without going through
// a double. Strings are decoded (escapes, \u included) into UTF-8.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace concert_json {

inline constexpr std::size_t kMaxJsonLineLength = 4096;

struct Value {
    enum class Kind { String, Number, True, False, Null, List };
    Kind kind = Kind::Null;
    std::string text;               // the decoded string, or the number's JSON text
    std::vector<std::string> items; // a list's strings, decoded
};

struct Member {
    std::string name;
    Value value;
};

struct Object {
    std::vector<Member> members; // in the line's order
    std::size_t line = 0;        // its line number in the file, from readObjects
    const Value *find(std::string_view name) const;
};

// Why a line was refused, for a message "line N: <why>".
struct Error {
    std::string message;
};

std::variant<Object, Error> parseLine(std::string_view line);

// Reads the file to its end, one object a line (a UTF-8 byte-order mark at
// its start, blank lines and a CR before the newline ignored), and hands each to 'use', which
// returns an empty text or why the object is refused. Stops at the first bad line and returns "line
// N: why" for it; also refuses more than maxObjects objects and a read error. Nothing is kept but
// the line being read.
std::optional<std::string> readObjects(std::FILE *file, std::size_t maxObjects,
                                       const std::function<std::string(const Object &)> &use);

// True when the line holds only spaces and tabs (a blank line, skipped by readers).
bool isBlank(std::string_view line);

// "text" with the JSON escapes a string needs: quote, backslash, control
// codes (C0, DEL and the C1 codes U+0080 to U+009F, which some terminals obey),
// and U+FFFD for a byte that is not UTF-8. Safe to show on a terminal: member
// names and values from files reach messages through it.
std::string quote(std::string_view text);

// The same escapes for text shown as it is (a message naming a path or a
// setting as given): control codes and bytes that are not UTF-8 only; line
// ends and tabs stay.
std::string printable(std::string_view text);

// The same for a piece of one line (a device name, a URL, a reason that
// quotes one): its line ends are escaped too, so that it cannot forge a line.
std::string oneLine(std::string_view text);

// The length of the well-formed UTF-8 sequence at text[i] (its code point in
// code), or 0 when the bytes there are not one.
std::size_t utf8Sequence(std::string_view text, std::size_t i, unsigned &code);

// A whole number from a JSON number's text, within [min, max]; nothing for a
// fraction, an exponent or a value out of range.
std::optional<long long> wholeNumber(const Value &value, long long min, long long max);

} // namespace concert_json
