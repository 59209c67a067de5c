// The command-line reader shared by concert and the simulator: one table row
// per option. It splits "--name=value" and "--name value", says when a value
// is missing or given to an option that takes none, and refuses unknown
// options; each row's handler reads its value. Words that are not options
// (concert's requests) go to the caller's own reader, which may take the
// arguments after them.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace concert_options {

// 'text', for messages, its control characters escaped.
std::string quoted(std::string_view text);

// A whole number from min to max, digits only (no sign).
std::optional<long long> readWhole(std::string_view text, long long min, long long max);

// What a handler tells the reader.
struct Verdict {
    enum class Kind { Go, Stop, Refuse };
    Kind kind = Kind::Go;
    std::string why; // for Refuse: said after the option's name

    static Verdict go() { return {}; }
    static Verdict stop() { return {Kind::Stop, {}}; } // --help: read nothing more
    static Verdict refuse(std::string why) { return {Kind::Refuse, std::move(why)}; }
};

struct Option {
    std::string_view name; // "--speed", "-h"
    bool takesValue = false;
    // The value (empty for an option that takes none).
    std::function<Verdict(std::string_view value)> apply;
    // Said when the value is missing ("a value is missing" when null).
    const char *missing = nullptr;
};

// The arguments not read yet, for the reader of other words.
class Cursor {
public:
    Cursor(int argc, char **argv) : argc_(argc), argv_(argv) {}
    // The next argument, taken; nothing at the end.
    std::optional<std::string_view> next() {
        if (i_ + 1 >= argc_)
            return std::nullopt;
        return std::string_view(argv_[++i_]);
    }
    // The place of the argument being read (argv's index).
    int index() const { return i_; }

private:
    friend struct Reader;
    int argc_;
    char **argv_;
    int i_ = 0;
};

// Reads a word that is not an option (it does not start with '-', or is "-");
// returns nothing, or the whole message refusing it. Null: such a word is an
// unknown option.
using WordReader = std::function<std::optional<std::string>(std::string_view word, Cursor &)>;

struct Style {
    // Put before "--name: why" ("option " for "option --speed: ...").
    std::string_view prefix;
};

struct Stopped {}; // a handler said stop

// Reads argv[1...] in order; nothing when all were read, Stopped, or the
// message refusing the first bad argument: "<prefix>--name: why", or
// "unknown option '<argument>'".
std::optional<std::variant<Stopped, std::string>> read(int argc, char **argv,
                                                       std::span<const Option> table, Style style,
                                                       const WordReader &words = nullptr);

} // namespace concert_options
