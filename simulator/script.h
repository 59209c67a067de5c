// --script FILE: one JSON object a line, each choosing the answer and the
// faults of one request, with the options' names ("status", "card_type",
// "think", "nak_requests", ...). What a line does not name is the default
// (accepted, the request's payment mode, no think time, no fault); the
// command line's answer and faults apply once the script is used up.
#pragma once

#include "options.h"

#include <string>
#include <variant>
#include <vector>

namespace simulator {

// The answer and fault fields of Options, one entry a request; the line fields
// (device, speed, pace, ...) are left at their defaults.
using Script = std::vector<Options>;

struct BadScript {
    std::string message; // "FILE: line N: why"
};

std::variant<Script, BadScript> loadScript(const std::string &path);

// The options for a request served from a script step: the step's answer and
// faults on the command line's line settings.
Options scriptedOptions(const Options &commandLine, const Options &step);

} // namespace simulator
