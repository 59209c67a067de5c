/*
 * Reads a script file of JSON objects, one per line, into a list of Options steps, each starting
 * from the defaults and changed only by the names its object gives. readStep applies the same
 * checks as the command line, and the N:VALUE names go through setCountedFault itself. loadScript
 * returns readObjects' error with the file's path in front. scriptedOptions later joins one step
 * to the command line's line settings.
 */
#include "script.h"

#include "json_line.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace simulator {

namespace {

// Passed to readObjects as its limit on the number of objects read from one file.
constexpr std::size_t kMaxScriptLines = 100'000;

using concert_json::Value;

// "late_answers" as its option reads: "late-answers".
std::string dashedName(std::string name) {
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
}

// Members are checked in order, and the first refused one returns its reason; an empty string
// means the whole object was accepted. The character, count and flag helpers read the current
// member's name and value by reference, so they are remade for each member.
std::string readStep(const concert_json::Object &object, Options &step) {
    for (const auto &[name, value] : object.members) {
        auto character = [&](char &out) -> std::string {
            if (value.kind != Value::Kind::String || value.text.size() != 1 ||
                value.text[0] < 0x20 || value.text[0] > 0x7E)
                return concert_json::quote(name) +
                       " must be one printable character in quotes, as \"7\"";
            out = value.text[0];
            return {};
        };
        auto count = [&](int &out, long long max) -> std::string {
            const auto n = concert_json::wholeNumber(value, 0, max);
            if (!n)
                return concert_json::quote(name) + " must be a whole number from 0 to " +
                       std::to_string(max);
            out = static_cast<int>(*n);
            return {};
        };
        auto flag = [&](bool &out) -> std::string {
            if (value.kind != Value::Kind::True && value.kind != Value::Kind::False)
                return concert_json::quote(name) + " must be true or false";
            out = value.kind == Value::Kind::True;
            return {};
        };
        std::string why;
        if (name == "status") {
            why = character(step.status);
        } else if (name == "card_type") {
            char c = 0;
            why = character(c);
            step.cardType = c;
        } else if (name == "think") {
            why = count(step.thinkMs, 3'600'000);
        } else if (name == "long_answer") {
            why = flag(step.longAnswer);
        } else if (name == "other_till") {
            why = flag(step.otherTill);
        } else if (name == "ignore_enq") {
            why = count(step.ignoreEnq, 1'000'000);
        } else if (name == "silent") {
            why = flag(step.silent);
        } else if (name == "no_answer") {
            why = flag(step.noAnswer);
        } else if (name == "nak_requests") {
            why = count(step.nakRequests, 1'000'000);
        } else if (name == "corrupt_answers") {
            why = count(step.corruptAnswers, 1'000'000);
        } else if (name == "unreadable_answers") {
            why = count(step.unreadableAnswers, 1'000'000);
        } else if (name == "no_eot") {
            why = flag(step.noEot);
        } else if (name == "hangup_mid_request") {
            why = flag(step.hangupMidRequest);
        } else if (std::string dashed = dashedName(name); isCountedFault(dashed)) {
            if (value.kind != Value::Kind::String)
                why =
                    concert_json::quote(name) + " must be its N:VALUE text in quotes, as \"1:500\"";
            else if (const auto bad = setCountedFault(step, dashed, value.text))
                why = concert_json::quote(name) + ": " + *bad;
        } else {
            why = "unknown name " + concert_json::quote(name) +
                  " (status, card_type, think, long_answer, other_till, ignore_enq, silent, "
                  "no_answer, nak_requests, corrupt_answers, unreadable_answers, no_eot, "
                  "hangup_mid_request, "
                  "late_answers, other_amount, other_currency, drip_answers, drip_before_enq)";
        }
        if (!why.empty())
            return why;
    }
    return {};
}

} // namespace

// The unique_ptr closes the file with fclose on every return path, including the error from
// readObjects.
std::variant<Script, BadScript> loadScript(const std::string &path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::fopen(path.c_str(), "r"),
                                                          &std::fclose);
    if (!file)
        return BadScript{path + ": " + std::strerror(errno)};
    Script script;
    const auto error =
        concert_json::readObjects(file.get(), kMaxScriptLines, [&](const auto &object) {
            Options step;
            auto why = readStep(object, step);
            script.push_back(step);
            return why;
        });
    if (error)
        return BadScript{path + ": " + *error};
    return script;
}

// Starts from the whole step, so anything the step leaves out is the built-in default rather than
// the command line's value; only the device, link, framing, pace and script path come from the
// command line. Example: with --status 7 and a step {}, the status is '0'.
Options scriptedOptions(const Options &commandLine, const Options &step) {
    Options options = step;
    options.device = commandLine.device;
    options.link = commandLine.link;
    options.line = commandLine.line;
    options.pace = commandLine.pace;
    options.script = commandLine.script;
    return options;
}

} // namespace simulator
