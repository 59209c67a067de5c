/*
 * Parses one flat JSON object per line with a single-pass, position-based parser, reads whole
 * files of such lines, and escapes text for messages. readObjects reads each line itself, drops a
 * leading byte-order mark and a trailing CR, and skips blank lines. It passes the rest to
 * parseLine, which checks the length and runs Parser::object, and then hands each Object to the
 * caller's callback. The Parser keeps one cursor, pos_, into the text, and its optional-returning
 * helpers leave their message in error_, which object() turns into an Error. quote, printable and
 * oneLine share appendEscaped and differ only in its two flags; appendEscaped relies on
 * utf8Sequence to check UTF-8.
 */
#include "json_line.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace concert_json {

namespace {

// Holds a view of the line, not a copy, so the text must outlive the parser; parseLine makes a
// fresh one for each line.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    // Reads name, colon and value members separated by commas. Errors from string() and value()
    // arrive through error_ and already carry their column. Errors found here are built directly
    // by fail().
    std::variant<Object, Error> object() {
        skipSpace();
        if (!take('{'))
            return fail("a JSON object must start with '{'");
        Object result;
        skipSpace();
        // For "{}" the member loop is skipped and only the trailing check below remains.
        if (!take('}')) {
            for (;;) {
                skipSpace();
                if (peek() != '"')
                    return fail("a member name in double quotes was expected");
                auto name = string();
                if (!name)
                    return Error{error_};
                if (result.find(*name))
                    return fail(quote(*name) + " appears twice");
                skipSpace();
                if (!take(':'))
                    return fail("':' was expected after " + quote(*name));
                skipSpace();
                auto value = this->value();
                if (!value)
                    return Error{error_};
                result.members.push_back({std::move(*name), std::move(*value)});
                skipSpace();
                if (take(','))
                    continue;
                if (take('}'))
                    break;
                return fail("',' or '}' was expected");
            }
        }
        skipSpace();
        // Trailing spaces and tabs are allowed; anything else, such as a second object, is
        // refused.
        if (pos_ != text_.size())
            return fail("something follows the object");
        return result;
    }

private:
    // Returns '\0' past the end, which matches none of the characters callers test for, so the end
    // of input falls into their error branches.
    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    bool take(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // substr shortens the view at the end of the text, so a short remainder simply compares
    // unequal and pos_ does not move.
    bool takeWord(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word)
            return false;
        pos_ += word.size();
        return true;
    }
    // Only spaces and tabs count as space; readObjects has already removed the newline and CR, and
    // isBlank uses the same pair.
    void skipSpace() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t'))
            ++pos_;
    }
    // Columns are 1-based: pos_ 0 is reported as column 1. The column is where the cursor stands
    // when the fault is seen, usually just past the last byte read.
    Error fail(std::string why) {
        return Error{why + " (column " + std::to_string(pos_ + 1) + ")"};
    }
    // For helpers that return optionals: the message is kept in error_ and an empty result is
    // returned, so object() can pass it on as Error{error_}.
    template <typename T> std::optional<T> failed(std::string why) {
        error_ = fail(std::move(why)).message;
        return std::nullopt;
    }

    // Chooses by the first character. true, false and null are matched as words, but what follows
    // them is judged by the caller's separator check, so trueX fails there with "',' or '}' was
    // expected".
    std::optional<Value> value() {
        const char c = peek();
        if (c == '"') {
            auto s = string();
            if (!s)
                return std::nullopt;
            return Value{Value::Kind::String, std::move(*s), {}};
        }
        if (c == '-' || (c >= '0' && c <= '9'))
            return number();
        if (takeWord("true"))
            return Value{Value::Kind::True, {}, {}};
        if (takeWord("false"))
            return Value{Value::Kind::False, {}, {}};
        if (takeWord("null"))
            return Value{Value::Kind::Null, {}, {}};
        if (c == '[')
            return list();
        // A nested object gets its own message, naming what is allowed, rather than the generic
        // one.
        if (c == '{')
            return failed<Value>("only strings, numbers, true, false, null and lists of strings "
                                 "are allowed here");
        return failed<Value>("a value was expected");
    }

    // ["a","b"]: strings only, possibly none.
    std::optional<Value> list() {
        // value() has only peeked at '['; it is consumed here.
        take('[');
        Value result{Value::Kind::List, {}, {}};
        skipSpace();
        if (take(']'))
            return result;
        for (;;) {
            skipSpace();
            // Numbers, literals and nested lists are refused inside a list, as is a trailing comma
            // before ']'.
            if (peek() != '"')
                return failed<Value>("a list holds strings only");
            auto item = string();
            if (!item)
                return std::nullopt;
            result.items.push_back(std::move(*item));
            skipSpace();
            if (take(','))
                continue;
            if (take(']'))
                return result;
            return failed<Value>("',' or ']' was expected in a list");
        }
    }

    // Checks the JSON number grammar without converting anything: an optional minus, then 0 or
    // digits not starting with 0, an optional fraction and an optional exponent with an optional
    // sign. The kept text is the exact slice, so -12.50e+1 is stored as written.
    std::optional<Value> number() {
        const auto start = pos_;
        auto digits = [&] {
            const auto from = pos_;
            while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
                ++pos_;
            return pos_ - from;
        };
        take('-');
        // A leading zero must stand alone: 0.5 passes, but 012 is refused.
        if (take('0')) {
            if (peek() >= '0' && peek() <= '9')
                return failed<Value>("a number cannot start with 0");
        } else if (digits() == 0) {
            return failed<Value>("a digit was expected");
        }
        // take('.') has already consumed the dot, so "1." fails here with the column just past it.
        if (take('.') && digits() == 0)
            return failed<Value>("a digit was expected after '.'");
        if (take('e') || take('E')) {
            if (!take('+'))
                take('-');
            if (digits() == 0)
                return failed<Value>("a digit was expected in the exponent");
        }
        return Value{Value::Kind::Number, std::string(text_.substr(start, pos_ - start)), {}};
    }

    // Reads exactly four hexadecimal digits and leaves pos_ unchanged when that fails. For
    // example, "00e9" gives 0xE9, while "e9" at the end of the text fails the size check.
    std::optional<unsigned> hex4() {
        if (pos_ + 4 > text_.size())
            return std::nullopt;
        unsigned value = 0;
        const auto *first = text_.data() + pos_;
        const auto [end, error] = std::from_chars(first, first + 4, value, 16);
        if (error != std::errc() || end != first + 4)
            return std::nullopt;
        pos_ += 4;
        return value;
    }

    // Encodes one code point in 1 to 4 bytes, chosen by its range. U+00E9 (233) is below 0x800, so
    // it becomes 0xC0|(233>>6) = 0xC3 followed by 0x80|(233&0x3F) = 0xA9.
    static void appendUtf8(std::string &out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // Raw bytes at or above 0x20 are copied as they are, without a UTF-8 check; only escapes are
    // decoded.
    std::optional<std::string> string() {
        take('"');
        std::string out;
        for (;;) {
            if (pos_ >= text_.size())
                return failed<std::string>("a string is not closed");
            const char c = text_[pos_++];
            if (c == '"')
                return out;
            // A raw tab or any other byte below 0x20 must be escaped inside a string. The cast
            // stops bytes above 0x7F from reading as negative and being refused.
            if (static_cast<unsigned char>(c) < 0x20)
                return failed<std::string>("a control character inside a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            // The escape letter is consumed even at the end of the text; there peek gives '\0',
            // which the default branch reports as an unknown escape.
            const char e = peek();
            ++pos_;
            switch (e) {
            case '"':
            case '\\':
            case '/':
                out += e;
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                auto code = hex4();
                if (!code)
                    return failed<std::string>("\\u needs four hexadecimal digits");
                if (*code >= 0xDC00 && *code <= 0xDFFF)
                    return failed<std::string>("a lone low surrogate");
                if (*code >= 0xD800 && *code <= 0xDBFF) {
                    if (!takeWord("\\u"))
                        return failed<std::string>("a high surrogate without its low half");
                    const auto low = hex4();
                    if (!low || *low < 0xDC00 || *low > 0xDFFF)
                        return failed<std::string>("a high surrogate without its low half");
                    *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
                }
                appendUtf8(out, *code);
                break;
            }
            default:
                return failed<std::string>("an unknown escape in a string");
            }
        }
    }

    std::string_view text_;
    // Index of the next unread byte of text_.
    std::size_t pos_ = 0;
    // Message left by failed<T>() and read by object() when a helper returns empty.
    std::string error_;
};

} // namespace

// Linear search in line order; returns null when the name is absent, otherwise a pointer into
// members that stays valid while members is unchanged.
const Value *Object::find(std::string_view name) const {
    for (const auto &member : members)
        if (member.name == name)
            return &member.value;
    return nullptr;
}

std::variant<Object, Error> parseLine(std::string_view line) {
    // The length is checked before any byte is parsed, so an over-long line is refused whole.
    if (line.size() > kMaxJsonLineLength)
        return Error{"longer than " + std::to_string(kMaxJsonLineLength) + " bytes"};
    return Parser(line).object();
}

// Reads byte by byte with getc so that a line's length is bounded while it is read. Line numbers
// count every physical line, blank ones included, so messages match the file's own numbering.
std::optional<std::string> readObjects(std::FILE *file, std::size_t maxObjects,
                                       const std::function<std::string(const Object &)> &use) {
    std::string line;
    std::size_t lineNumber = 0;
    std::size_t objects = 0;
    // Captures lineNumber by reference, so each message names the line being read at the moment it
    // is built.
    auto at = [&](const std::string &why) {
        return "line " + std::to_string(lineNumber) + ": " + why;
    };
    for (;;) {
        line.clear();
        ++lineNumber;
        int c;
        // Cleared for each line so that strerror reports this read's failure, not an older one.
        errno = 0;
        // A byte-order mark some editors put first: not part of the first line.
        if (lineNumber == 1) {
            constexpr unsigned char kMark[] = {0xEF, 0xBB, 0xBF};
            std::size_t matched = 0;
            // Matches the mark byte by byte; c keeps the first byte that did not match, or EOF.
            while (matched < 3 && (c = std::getc(file)) == kMark[matched])
                ++matched;
            if (matched < 3) {
                // Not a whole mark: its bytes belong to the line.
                for (std::size_t k = 0; k < matched; ++k)
                    line += static_cast<char>(kMark[k]);
                // Only the one byte that failed to match is pushed back, the single byte ungetc
                // guarantees; the bytes that did match are put back by appending them to line.
                if (c != EOF)
                    std::ungetc(c, file);
            }
        }
        while ((c = std::getc(file)) != EOF && c != '\n') {
            // The limit is checked before each append, so memory stays bounded however long a line
            // in the file is.
            if (line.size() > kMaxJsonLineLength)
                return at("longer than " + std::to_string(kMaxJsonLineLength) + " bytes");
            line += static_cast<char>(c);
        }
        if (std::ferror(file)) {
            const std::string why = std::string("cannot be read: ") + std::strerror(errno);
            // Nothing read at all (a directory): the file, not a line, is at fault.
            return lineNumber == 1 && line.empty() ? why : at(why);
        }
        // End of file with nothing read ends the reading normally. A last line without a newline
        // is still parsed, because line is not empty.
        if (c == EOF && line.empty())
            return std::nullopt;
        // In CRLF files the CR before the newline is dropped so that it does not reach the parser
        // as trailing text.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (isBlank(line))
            continue;
        auto parsed = parseLine(line);
        if (const auto *error = std::get_if<Error>(&parsed))
            return at(error->message);
        // The line number is set before the callback sees the object.
        std::get<Object>(parsed).line = lineNumber;
        // Only objects are counted, not blank lines. With maxObjects 2, the third non-blank line
        // is refused before use sees it.
        if (++objects > maxObjects)
            return at("more than " + std::to_string(maxObjects) + " lines");
        if (auto why = use(std::get<Object>(parsed)); !why.empty())
            return at(why);
    }
}

bool isBlank(std::string_view line) {
    // An empty line is blank too, since find_first_not_of then gives npos.
    return line.find_first_not_of(" \t") == std::string_view::npos;
}

// i must lie inside text. ASCII bytes, the lead bytes 0xC0 and 0xC1, and bytes above 0xF4 give 0.
// min refuses overlong forms, and surrogates and values above 0x10FFFF are refused. For E2 82 AC
// the code goes 2, then (2<<6)|2 = 130, then (130<<6)|0x2C = 0x20AC, which is at least 0x800, so
// the length is 3.
std::size_t utf8Sequence(std::string_view text, std::size_t i, unsigned &code) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned first = byte(i);
    std::size_t length = 0;
    unsigned min = 0;
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2, min = 0x80, code = first & 0x1F;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3, min = 0x800, code = first & 0x0F;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4, min = 0x10000, code = first & 0x07;
    } else {
        return 0;
    }
    if (i + length > text.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

namespace {

// Control codes (C0, DEL, C1) as \u escapes, a byte that is not UTF-8 as
// U+FFFD; in JSON also the quote and the backslash, and the line end and the
// tab by their short escapes. A message's own line ends and tabs stay.
void appendEscaped(std::string &out, std::string_view text, bool json, bool keepLineEnds = true) {
    auto escaped = [&](unsigned code) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "\\u%04x", code);
        out += buffer;
    };
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            unsigned code = 0;
            const auto length = utf8Sequence(text, i, code);
            if (length == 0) {
                out += "\\ufffd";
                ++i;
            } else {
                if (code <= 0x9F)
                    escaped(code);
                else
                    out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        ++i;
        if (json && (c == '"' || c == '\\')) {
            out += '\\';
            out += c;
        } else if (c == '\n' && (json || keepLineEnds)) {
            out += json ? "\\n" : "\n";
        } else if (c == '\t') {
            out += json ? "\\t" : "\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            escaped(byte);
        } else {
            out += c;
        }
    }
}

} // namespace

// Exactly one double quote is put at each end, which quoted() in option_reader relies on when it
// strips them.
std::string quote(std::string_view text) {
    std::string out = "\"";
    appendEscaped(out, text, true);
    return out + '"';
}

std::string printable(std::string_view text) {
    std::string out;
    appendEscaped(out, text, false);
    return out;
}

std::string oneLine(std::string_view text) {
    std::string out;
    appendEscaped(out, text, false, false);
    return out;
}

std::optional<long long> wholeNumber(const Value &value, long long min, long long max) {
    if (value.kind != Value::Kind::Number)
        return std::nullopt;
    long long n = 0;
    const auto *first = value.text.data();
    const auto *last = first + value.text.size();
    // from_chars for an integer stops at '.' or 'e', and the end check then refuses the value, so
    // 12.0 and 1e3 give nothing although they are whole. A value beyond long long fails as out of
    // range.
    const auto [end, error] = std::from_chars(first, last, n);
    if (error != std::errc() || end != last || n < min || n > max)
        return std::nullopt;
    return n;
}

} // namespace concert_json
