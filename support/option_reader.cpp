/*
 * Reads command-line arguments against a table of Option rows, splits --name=value, takes separate
 * values through Cursor, and sends words that are not options to an optional WordReader. Reader is
 * Cursor's friend and drives its index, so a handler or word reader that takes more arguments
 * through next() moves the loop forward. Refusal messages are built with quoted(), which reuses
 * the JSON escaping.
 */
#include "option_reader.h"

#include "json_line.h"

#include <charconv>

namespace concert_options {

// Built by appending: GCC 12 warns wrongly on "'" + string.
std::string quoted(std::string_view text) {
    std::string out = "'";
    std::string escaped = concert_json::quote(text);
    // quote() gives a JSON string: its own double quotes go.
    out += std::string_view(escaped).substr(1, escaped.size() - 2);
    out += '\'';
    return out;
}

std::optional<long long> readWhole(std::string_view text, long long min, long long max) {
    long long value = 0;
    // from_chars would take a leading '-' as a sign, so signs are refused first; an empty text is
    // refused too.
    if (text.empty() || text[0] == '+' || text[0] == '-')
        return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < min || value > max)
        return std::nullopt;
    return value;
}

struct Reader {
    static std::optional<std::variant<Stopped, std::string>>
    run(Cursor &cursor, std::span<const Option> table, Style style, const WordReader &words) {
        // Starts at 1 to skip the program name. Handlers and the word reader may advance i_
        // through next(), and the increment then moves past what they took.
        for (cursor.i_ = 1; cursor.i_ < cursor.argc_; ++cursor.i_) {
            const std::string_view whole = cursor.argv_[cursor.i_];
            // With a word reader, a lone "-" counts as a word; without one it reaches the table
            // lookup and is reported as an unknown option.
            if (words && (!whole.starts_with("-") || whole == "-")) {
                if (auto refused = words(whole, cursor))
                    return std::variant<Stopped, std::string>(std::move(*refused));
                continue;
            }
            std::string_view name = whole;
            std::optional<std::string_view> inlineValue;
            // Only long options are split at '=', so -x=1 is looked up whole.
            if (const auto eq = name.find('=');
                name.starts_with("--") && eq != std::string_view::npos) {
                inlineValue = name.substr(eq + 1);
                name = name.substr(0, eq);
            }
            const Option *option = nullptr;
            // Every row is scanned, so if a name appears twice the last row wins.
            for (const auto &row : table)
                if (row.name == name)
                    option = &row;
            if (!option)
                return std::variant<Stopped, std::string>("unknown option " + quoted(whole));
            auto refuse = [&](std::string_view why) {
                std::string message(style.prefix);
                message += name;
                message += ": ";
                message += why;
                return std::variant<Stopped, std::string>(std::move(message));
            };
            std::string_view value;
            if (option->takesValue) {
                // An inline value is used even when empty, as with --speed=. Otherwise the next
                // argument is taken whatever it looks like, so in --speed --parity the speed's
                // value is "--parity".
                auto given = inlineValue ? inlineValue : cursor.next();
                if (!given)
                    return refuse(option->missing ? option->missing : "a value is missing");
                value = *given;
            } else if (inlineValue) {
                return refuse("takes no value");
            }
            const auto verdict = option->apply(value);
            if (verdict.kind == Verdict::Kind::Stop)
                return std::variant<Stopped, std::string>(Stopped{});
            if (verdict.kind == Verdict::Kind::Refuse)
                return refuse(verdict.why);
        }
        return std::nullopt;
    }
};

std::optional<std::variant<Stopped, std::string>>
read(int argc, char **argv, std::span<const Option> table, Style style, const WordReader &words) {
    Cursor cursor(argc, argv);
    return Reader::run(cursor, table, style, words);
}

} // namespace concert_options
