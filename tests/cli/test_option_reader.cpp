// The option reader concert and the simulator share: how it splits and
// refuses arguments, and how it hands other words to the caller.
#include "option_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using concert_options::Verdict;

namespace {

struct Seen {
    std::vector<std::string> events; // "--name=value", "word", "word+next"
};

std::optional<std::variant<concert_options::Stopped, std::string>>
read(std::vector<std::string> arguments, Seen &seen, bool withWords = true) {
    arguments.insert(arguments.begin(), "program");
    std::vector<char *> argv;
    for (auto &a : arguments)
        argv.push_back(a.data());
    auto record = [&seen](const char *name) {
        return [&seen, name](std::string_view value) {
            seen.events.push_back(std::string(name) + "=" + std::string(value));
            if (value == "bad")
                return Verdict::refuse("'bad' is not good");
            return Verdict::go();
        };
    };
    const concert_options::Option table[] = {
        {"--value", true, record("--value")},
        {"--path", true, record("--path"), "a path is missing"},
        {"--flag", false, record("--flag")},
        {"--help", false, [](std::string_view) { return Verdict::stop(); }},
    };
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
    return concert_options::read(static_cast<int>(argv.size()), argv.data(), table, {"option "},
                                 withWords ? words : nullptr);
}

} // namespace

TEST(OptionReader, SplitsValuesAndHandsOtherWordsOn) {
    Seen seen;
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
    const auto result = read({"--flag", "--help", "--nope", "--value"}, seen);
    ASSERT_TRUE(result);
    EXPECT_TRUE(std::holds_alternative<concert_options::Stopped>(*result));
    EXPECT_EQ(seen.events, std::vector<std::string>{"--flag="});
}
