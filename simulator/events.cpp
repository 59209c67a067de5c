#include "events.h"

#include <cstdio>

namespace simulator {

namespace {

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void printLine(const std::string &line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

void printReady(const std::string &devicePath) {
    printLine("{\"event\":\"ready\",\"device\":" + jsonString(devicePath) + "}");
}

void printRequest(const vantelo::Request &request) {
    printLine("{\"event\":\"request\",\"till\":" + std::to_string(request.tillNumber) +
              ",\"amount_cents\":" + std::to_string(request.amountCents) +
              ",\"payment_mode\":" + jsonString(std::string(1, request.paymentMode)) +
              ",\"type\":" + jsonString(std::string(1, static_cast<char>(request.type))) + "}");
}

void printHangup() {
    printLine("{\"event\":\"hangup\"}");
}

void printAnswering() {
    printLine("{\"event\":\"answer\"}");
}

} // namespace simulator
