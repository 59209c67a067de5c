#include "events.h"

#include "json_line.h"

#include <cstdio>

namespace simulator {

namespace {

void printLine(const std::string &line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

void printReady(const std::string &devicePath) {
    printLine("{\"event\":\"ready\",\"device\":" + concert_json::quote(devicePath) + "}");
}

void printRequest(const vantelo::Request &request) {
    printLine("{\"event\":\"request\",\"till\":" + std::to_string(request.tillNumber) +
              ",\"amount_cents\":" + std::to_string(request.amountCents) +
              ",\"payment_mode\":" + concert_json::quote(std::string(1, request.paymentMode)) +
              ",\"type\":" + concert_json::quote(std::string(1, static_cast<char>(request.type))) + "}");
}

void printHangup() {
    printLine("{\"event\":\"hangup\"}");
}

void printAnswering() {
    printLine("{\"event\":\"answer\"}");
}

} // namespace simulator
