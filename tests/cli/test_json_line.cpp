// The JSON-line reader: what it takes, what it refuses, and the file reader's
// line numbers and bounds.
#include "json_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using concert_json::Object;
using concert_json::Value;

namespace {

Object parsed(const std::string &line) {
    auto result = concert_json::parseLine(line);
    if (auto *error = std::get_if<concert_json::Error>(&result)) {
        ADD_FAILURE() << line << ": " << error->message;
        return {};
    }
    return std::get<Object>(result);
}

// A file in memory holding the text, for readObjects.
struct MemoryFile {
    explicit MemoryFile(const std::string &text) {
        file = tmpfile();
        std::fwrite(text.data(), 1, text.size(), file);
        std::rewind(file);
    }
    ~MemoryFile() { std::fclose(file); }
    std::FILE *file;
};

} // namespace

TEST(JsonLine, ReadsFlatObjects) {
    const auto object = parsed(
        R"( { "request" : "debit", "amount":12.50,"till":3, "x":true,"y":false,"z":null } )");
    ASSERT_EQ(object.members.size(), 6u);
    EXPECT_EQ(object.members[0].name, "request");
    EXPECT_EQ(object.find("request")->text, "debit");
    EXPECT_EQ(object.find("amount")->kind, Value::Kind::Number);
    EXPECT_EQ(object.find("amount")->text, "12.50"); // the number's own text
    EXPECT_EQ(object.find("x")->kind, Value::Kind::True);
    EXPECT_EQ(object.find("y")->kind, Value::Kind::False);
    EXPECT_EQ(object.find("z")->kind, Value::Kind::Null);
    EXPECT_EQ(object.find("w"), nullptr);
    EXPECT_TRUE(parsed("{}").members.empty());
}

TEST(JsonLine, ListsOfStrings) {
    const auto object = parsed(R"({"l":[ "a" , "b\u00e9" ],"e":[]})");
    EXPECT_EQ(object.find("l")->kind, Value::Kind::List);
    EXPECT_EQ(object.find("l")->items, (std::vector<std::string>{"a", "b\xC3\xA9"}));
    EXPECT_EQ(object.find("e")->kind, Value::Kind::List);
    EXPECT_TRUE(object.find("e")->items.empty());
}

TEST(JsonLine, DecodesStringEscapes) {
    const auto object = parsed(R"({"s":"a\"b\\c\/d\n\t\u00e9\ud83d\ude00"})");
    EXPECT_EQ(object.find("s")->text, "a\"b\\c/d\n\t\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(JsonLine, RefusesWhatIsNotOneFlatObject) {
    const char *bad[] = {
        "",                  // nothing
        "[1]",               // not an object
        R"({"a":1} x)",      // something after it
        R"({"a":1,})",       // trailing comma
        R"({"a" 1})",        // no colon
        R"({a:1})",          // unquoted name
        R"({"a":{"b":1}})",  // nested object
        R"({"a":[1]})",      // a list of other than strings
        R"({"a":[["b"]]})",  // a list in a list
        R"({"a":["b",]})",   // trailing comma in a list
        R"({"a":["b")",      // list not closed
        R"({"a":1,"a":2})",  // a name twice
        R"({"a":"x)",        // string not closed
        "{\"a\":\"x\ty\"}",  // raw control character
        R"({"a":"\x"})",     // unknown escape
        R"({"a":"\u12"})",   // short \u
        R"({"a":"\ud83d"})", // lone high surrogate
        R"({"a":"\ude00"})", // lone low surrogate
        R"({"a":01})",       // leading zero
        R"({"a":1.})",       // no digit after the point
        R"({"a":-})",        // sign alone
        R"({"a":1e})",       // empty exponent
        R"({"a":+1})",       // plus sign
        R"({"a":tru})",      // cut word
        R"({"a":NaN})",      // not JSON
    };
    for (const char *line : bad) {
        const auto result = concert_json::parseLine(line);
        EXPECT_TRUE(std::holds_alternative<concert_json::Error>(result)) << line;
    }
}

TEST(JsonLine, ErrorsSayWhereAndLongLinesAreRefusedUnread) {
    const auto error = std::get<concert_json::Error>(concert_json::parseLine(R"({"a":1,"a":2})"));
    EXPECT_NE(error.message.find("\"a\" appears twice"), std::string::npos) << error.message;
    EXPECT_NE(error.message.find("column"), std::string::npos);

    const std::string longLine =
        "{\"a\":\"" + std::string(concert_json::kMaxJsonLineLength, 'x') + "\"}";
    const auto tooLong = std::get<concert_json::Error>(concert_json::parseLine(longLine));
    EXPECT_NE(tooLong.message.find("longer than"), std::string::npos);
}

TEST(JsonLine, QuoteEscapesWhatJsonNeeds) {
    EXPECT_EQ(concert_json::quote("a\"b\\c\nd\x01"
                                  "\xC3\xA9"),
              "\"a\\\"b\\\\c\\nd\\u0001\xC3\xA9\"");
    // Nothing reaches a terminal raw: C1 codes escaped, a byte that is not
    // UTF-8 (a lone 0x9B would be CSI on an 8-bit terminal) replaced.
    EXPECT_EQ(concert_json::quote("\x1b[2J\xC2\x9B\x9B\xE2\x82"
                                  "x\xE2\x82\xAC"),
              "\"\\u001b[2J\\u009b\\ufffd\\ufffd\\ufffdx\xE2\x82\xAC\"");
    // An escaped member name in a message.
    const auto twice = std::get<concert_json::Error>(
        concert_json::parseLine("{\"\\u001b]0;x\\u0007\":1,\"\\u001b]0;x\\u0007\":2}"));
    EXPECT_EQ(twice.message.find('\x1b'), std::string::npos) << twice.message;
    EXPECT_NE(twice.message.find("\"\\u001b]0;x\\u0007\" appears twice"), std::string::npos)
        << twice.message;
    // Shown as it is, for a message: only control codes and bad bytes escaped.
    EXPECT_EQ(concert_json::printable("/tmp/\"a\\b\"\x1b[2J\xC2\x9B\x9B line\n\tnext"),
              "/tmp/\"a\\b\"\\u001b[2J\\u009b\\ufffd line\n\tnext");
    // What quote writes reads back the same.
    const std::string tricky = "x\"\\\n\t\x1f\x7fy";
    const auto object = parsed("{\"k\":" + concert_json::quote(tricky) + "}");
    EXPECT_EQ(object.find("k")->text, tricky);
}

TEST(JsonLine, WholeNumbers) {
    auto number = [](const char *text) { return Value{Value::Kind::Number, text, {}}; };
    EXPECT_EQ(concert_json::wholeNumber(number("42"), 0, 99), 42);
    EXPECT_EQ(concert_json::wholeNumber(number("-3"), -5, 5), -3);
    EXPECT_FALSE(concert_json::wholeNumber(number("100"), 0, 99));
    EXPECT_FALSE(concert_json::wholeNumber(number("1.0"), 0, 99));
    EXPECT_FALSE(concert_json::wholeNumber(number("1e2"), 0, 1000));
    EXPECT_FALSE(concert_json::wholeNumber(number("99999999999999999999"), 0, 99));
    EXPECT_FALSE(concert_json::wholeNumber(Value{Value::Kind::String, "4", {}}, 0, 99));
}

TEST(JsonLine, FileReaderNumbersLinesAndSkipsBlankOnes) {
    MemoryFile file(
        "{\"n\":1}\r\n\n   \n{\"n\":2}\n{\"n\":3}"); // CR LF, blank lines, no final newline
    std::vector<std::string> seen;
    const auto error = concert_json::readObjects(file.file, 10, [&](const Object &object) {
        seen.push_back(object.find("n")->text);
        return std::string();
    });
    EXPECT_FALSE(error) << *error;
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3"}));
}

// A byte-order mark first is skipped; lines keep their numbers; the mark
// anywhere else, or cut short, is the line's own text and refused.
TEST(JsonLine, FileReaderSkipsAByteOrderMarkAtTheStart) {
    const std::string mark = "\xEF\xBB\xBF";
    MemoryFile file(mark + "{\"n\":1}\n\n{\"n\":2}\n");
    std::vector<std::size_t> lines;
    const auto error = concert_json::readObjects(file.file, 10, [&](const Object &object) {
        lines.push_back(object.line);
        return std::string();
    });
    EXPECT_FALSE(error) << *error;
    EXPECT_EQ(lines, (std::vector<std::size_t>{1, 3}));

    for (const std::string &text : {"{}\n" + mark + "{}\n", std::string("\xEF\xBB{}\n")}) {
        MemoryFile bad(text);
        const auto refused =
            concert_json::readObjects(bad.file, 10, [](const Object &) { return std::string(); });
        EXPECT_TRUE(refused) << text;
    }
    MemoryFile onlyMark(mark);
    EXPECT_FALSE(concert_json::readObjects(onlyMark.file, 10,
                                           [](const Object &) { return std::string("used"); }));
}

TEST(JsonLine, FileReaderStopsAtTheFirstBadLine) {
    struct Case {
        std::string text;
        std::size_t maxObjects;
        std::string refusal; // from the callback for an object whose "bad" is true
        std::string expected;
    };
    const std::string longLine(concert_json::kMaxJsonLineLength + 10, ' ');
    const Case cases[] = {
        {"{}\n\n{\"a\":}\n{}\n", 10, "", "line 3: a value was expected"},
        {"{}\n{\"bad\":true}\n", 10, "no good", "line 2: no good"},
        {"{}\n{}\n{}\n", 2, "", "line 3: more than 2 lines"},
        {"{}\n" + longLine + "\n", 10, "", "line 2: longer than 4096 bytes"},
    };
    for (const auto &c : cases) {
        MemoryFile file(c.text);
        const auto error = concert_json::readObjects(file.file, c.maxObjects, [&](const Object &o) {
            return o.find("bad") ? c.refusal : std::string();
        });
        ASSERT_TRUE(error) << c.expected;
        EXPECT_EQ(error->substr(0, c.expected.size()), c.expected) << *error;
    }
}
