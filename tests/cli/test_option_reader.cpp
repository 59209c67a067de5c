// The option reader concert and the simulator share: how it splits and
// refuses arguments, and how it hands other words to the caller.
#include "line_options.h"
#include "option_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using concert_options::Verdict;

namespace {

// Collects, in call order, what the option callbacks and the word reader were handed, so each test
// can compare the whole sequence at once.
struct Seen {
    std::vector<std::string> events; // "--name=value", "word", "word+next"
};

// Returns nothing when every argument is taken, the refusal's text when one is refused, or Stopped
// when an option stops the read; "program" is put first so the reader gets a real argv.
std::optional<std::variant<concert_options::Stopped, std::string>>
read(std::vector<std::string> arguments, Seen &seen, bool withWords = true) {
    arguments.insert(arguments.begin(), "program");
    // The pointers aim into the strings of the by-value copy, so they hold only while nothing is
    // added to or removed from it.
    std::vector<char *> argv;
    for (auto &a : arguments)
        argv.push_back(a.data());
    // Each option logs as "name=value"; an option that takes no value is handed an empty value, so
    // "--flag" logs as "--flag=". The value "bad" is refused with bare words, which read prefixes
    // with "option " and the option's name.
    auto record = [&seen](const char *name) {
        return [&seen, name](std::string_view value) {
            seen.events.push_back(std::string(name) + "=" + std::string(value));
            if (value == "bad")
                return Verdict::refuse("'bad' is not good");
            return Verdict::go();
        };
    };
    // Each row gives the name, whether it takes a value and the callback; the fourth field
    // replaces "a value is missing" for that option only, as the "--path" case shows.
    const concert_options::Option table[] = {
        {"--value", true, record("--value")},
        {"--path", true, record("--path"), "a path is missing"},
        {"--flag", false, record("--flag")},
        {"--help", false, [](std::string_view) { return Verdict::stop(); }},
    };
    // "pair" takes the following argument through the cursor, whatever it looks like, and logs the
    // cursor's index after the take; any other word is logged as it is.
    concert_options::WordReader words =
        [&seen](std::string_view word,
                concert_options::Cursor &cursor) -> std::optional<std::string> {
        if (word == "pair") {
            const auto next = cursor.next();
            if (!next)
                return "pair: the second is missing";
            seen.events.push_back("pair+" + std::string(*next) + "@" +
                                  std::to_string(cursor.index()));
            return std::nullopt;
        }
        seen.events.push_back(std::string(word));
        return std::nullopt;
    };
    // With no word reader, any word becomes an unknown option, as the last check of the refusal
    // test shows.
    return concert_options::read(static_cast<int>(argv.size()), argv.data(), table, {"option "},
                                 withWords ? words : nullptr);
}

} // namespace

TEST(OptionReader, SplitsValuesAndHandsOtherWordsOn) {
    Seen seen;
    // Traced: "--value=a=b" splits at the first '=' only; the bare "--value" takes "--flag" as its
    // value; a lone "-" is a word; "pair" is argv[7], so it takes "-x" at index 8; "--path=" and
    // the final "" both give empty values, which are taken.
    const auto result = read({"--value=a=b", "--value", "--flag", "-", "word", "--flag", "pair",
                              "-x", "--path=", "--value", ""},
                             seen);
    EXPECT_FALSE(result);
    // The next argument is a value even when it looks like an option.
    EXPECT_EQ(seen.events,
              (std::vector<std::string>{"--value=a=b", "--value=--flag", "-", "word",
                                        "--flag=", "pair+-x@8", "--path=", "--value="}));
}

TEST(OptionReader, RefusesWithTheOptionsName) {
    // "--flag=" is refused even though its value is empty. An unknown option is quoted whole, with
    // its "=1". "-v" is unknown, whereas "-" alone was a word. In the ninth case the read ends at
    // "--nope", so the last "--value" is never reached.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--value"}, "option --value: a value is missing"},
        {{"--path"}, "option --path: a path is missing"},
        {{"--flag=1"}, "option --flag: takes no value"},
        {{"--flag="}, "option --flag: takes no value"},
        {{"--value=bad"}, "option --value: 'bad' is not good"},
        {{"--value", "bad"}, "option --value: 'bad' is not good"},
        {{"--valu=1"}, "unknown option '--valu=1'"},
        {{"-v"}, "unknown option '-v'"},
        {{"word", "--nope", "--value"}, "unknown option '--nope'"}, // the first bad one
        {{"pair"}, "pair: the second is missing"},
    };
    for (const auto &[arguments, message] : cases) {
        Seen seen;
        const auto result = read(arguments, seen);
        ASSERT_TRUE(result) << message;
        ASSERT_TRUE(std::holds_alternative<std::string>(*result)) << message;
        EXPECT_EQ(std::get<std::string>(*result), message);
    }
    // Without a reader of words, a word is an unknown option.
    Seen seen;
    const auto word = read({"word"}, seen, false);
    ASSERT_TRUE(word && std::holds_alternative<std::string>(*word));
    EXPECT_EQ(std::get<std::string>(*word), "unknown option 'word'");
}

TEST(OptionReader, AStopReadsNothingMore) {
    Seen seen;
    // "--help" stops the read after "--flag" was recorded; "--nope" and "--value" are never looked
    // at, so neither is refused.
    const auto result = read({"--flag", "--help", "--nope", "--value"}, seen);
    ASSERT_TRUE(result);
    EXPECT_TRUE(std::holds_alternative<concert_options::Stopped>(*result));
    EXPECT_EQ(seen.events, std::vector<std::string>{"--flag="});
}

// The line's rows that concert, its spy, its replay and the simulator share:
// each reads into the library's settings, and refuses with the same words.
TEST(LineOptions, ReadIntoTheLibrarysSettingsOrRefuse) {
    // An empty refusal means the arguments must be taken without error.
    const struct {
        std::vector<std::string> arguments;
        std::string refusal; // empty: read
    } cases[] = {
        {{"--speed", "19200", "--data-bits=7", "--parity", "mark", "--stop-bits", "2"}, ""},
        {{"--speed", "4000000", "--data-bits", "5", "--stop-bits=1.5"}, ""},
        {{"--speed", "0"}, "option --speed: '0' is not a speed in bauds, as 9600"},
        {{"--speed", "4000001"}, "option --speed: '4000001' is not a speed in bauds, as 9600"},
        {{"--speed", "+9600"}, "option --speed: '+9600' is not a speed in bauds, as 9600"},
        {{"--data-bits", "9"}, "option --data-bits: '9' is not 5, 6, 7 or 8"},
        {{"--parity", "Even"}, "option --parity: 'Even' is not even, odd, none, mark or space"},
        {{"--stop-bits", "3"}, "option --stop-bits: '3' is not 1, 1.5 or 2"},
        {{"--stop-bits"}, "option --stop-bits: a value is missing"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.begin(), "program");
        std::vector<char *> argv;
        for (auto &a : arguments)
            argv.push_back(a.data());
        vantelo::LineSettings line;
        // The rows write straight into this line's settings; read only walks them.
        const auto rows = concert_options::lineOptions(line);
        const auto result = concert_options::read(static_cast<int>(argv.size()), argv.data(), rows,
                                                  {"option "});
        // The first and last arguments name the case in a failure.
        SCOPED_TRACE(c.arguments.front() + " " + c.arguments.back());
        if (c.refusal.empty()) {
            EXPECT_FALSE(result);
            continue;
        }
        ASSERT_TRUE(result);
        EXPECT_EQ(std::get<std::string>(*result), c.refusal);
    }

    vantelo::LineSettings line;
    // Checked before reading, so the later checks show that the rows changed these values.
    EXPECT_EQ(line.parity, vantelo::Parity::Even); // the tool's default, and every program's
    EXPECT_EQ(line.stopBits, vantelo::StopBits::One);
    std::string arguments[] = {"program", "--speed", "19200", "--data-bits=7", "--parity",
                               "mark",    "--stop-bits", "2"};
    char *argv[std::size(arguments)];
    for (std::size_t i = 0; i < std::size(arguments); ++i)
        argv[i] = arguments[i].data();
    // An empty prefix would give bare messages, though none is expected here.
    ASSERT_FALSE(concert_options::read(static_cast<int>(std::size(argv)), argv,
                                       concert_options::lineOptions(line), {""}));
    EXPECT_EQ(line.speed, 19200);
    EXPECT_EQ(line.dataBits, 7);
    EXPECT_EQ(line.parity, vantelo::Parity::Mark);
    EXPECT_EQ(line.stopBits, vantelo::StopBits::Two);
    // No row sets the port number, so it keeps its default.
    EXPECT_EQ(line.portNumber, 1); // not theirs
}

// Every name the rows take gives the library's code of that name, and back.
TEST(LineOptions, EveryNameIsTheLibrarysCode) {
    // Round trip: each listed parity name, read through the option, must give back the same name
    // from parityName; the stop-bits loop below checks the same for its names.
    for (const auto name : vantelo::kParityNames) {
        vantelo::LineSettings line;
        std::string arguments[] = {"program", "--parity", std::string(name)};
        char *argv[] = {arguments[0].data(), arguments[1].data(), arguments[2].data()};
        ASSERT_FALSE(concert_options::read(3, argv, concert_options::lineOptions(line), {""}));
        EXPECT_EQ(vantelo::parityName(line.parity), name);
    }
    for (const auto name : vantelo::kStopBitsNames) {
        vantelo::LineSettings line;
        std::string arguments[] = {"program", "--stop-bits", std::string(name)};
        char *argv[] = {arguments[0].data(), arguments[1].data(), arguments[2].data()};
        ASSERT_FALSE(concert_options::read(3, argv, concert_options::lineOptions(line), {""}));
        EXPECT_EQ(vantelo::stopBitsName(line.stopBits), name);
    }
    // InitialiseConcert's codes: 1 even ... 5 space; 1 one, 2 one and a half, 3 two.
    static_assert(vantelo::parityNamed("none") == vantelo::Parity::None &&
                  static_cast<int>(vantelo::Parity::None) == 3);
    // Checked at compile time, so parityNamed and stopBitsNamed must be usable as constants; the
    // numbers pin the codes that the comment above lists.
    static_assert(vantelo::stopBitsNamed("1.5") == vantelo::StopBits::OneAndHalf &&
                  static_cast<int>(vantelo::StopBits::OneAndHalf) == 2);
}
