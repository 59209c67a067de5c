/*
 * Merges the counts of several runs into one summary and renders it as the one-line summary for
 * people. add sums every count but keeps the longest time, and summaryLine builds the text, with
 * counted choosing the singular or plural noun.
 */
#include "summary.h"

#include <algorithm>
#include <cstdio>

namespace concert_cli {

namespace {
std::string counted(std::size_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}
} // namespace

void RunSummary::add(const RunSummary &other) {
    requests += other.requests;
    met += other.met;
    notMet += other.notMet;
    notRun += other.notRun;
    lateAnswers += other.lateAnswers;
    moneyNotAsked += other.moneyNotAsked;
    // The runs overlap, so the combined time is the longest one rather than the sum: 2.31 s and
    // 1.80 s give 2.31 s.
    seconds = std::max(seconds, other.seconds); // runs in parallel
}

std::string summaryLine(const RunSummary &s) {
    char time[32];
    std::snprintf(time, sizeof time, "%.2f s", s.seconds);
    return "summary: " + counted(s.requests, "request", "requests") + ", " +
           std::to_string(s.met) + " met, " + std::to_string(s.notMet) + " not met, " +
           std::to_string(s.notRun) + " not run; " +
           counted(s.lateAnswers, "late answer", "late answers") + "; money not asked for: " +
           (s.moneyNotAsked == 0 ? std::string("none")
                                 : counted(s.moneyNotAsked, "time", "times")) +
           "; " + time;
}

} // namespace concert_cli
