// The last line of a run for people: what it did, in one line.
#pragma once

#include <cstddef>
#include <string>

namespace concert_cli {

struct RunSummary {
    std::size_t requests = 0; // in the run, those not run included
    std::size_t met = 0;
    std::size_t notMet = 0;
    std::size_t notRun = 0;
    std::size_t lateAnswers = 0;
    // Late acceptances and acceptances for another amount or currency.
    std::size_t moneyNotAsked = 0;
    double seconds = 0;

    void add(const RunSummary &other);
};

// "summary: 4 requests, 3 met, 1 not met, 0 not run; 1 late answer; money not
// asked for: none; 2.31 s"
std::string summaryLine(const RunSummary &summary);

} // namespace concert_cli
