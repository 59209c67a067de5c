// terminal-simulator: plays a card payment terminal on a serial line.
#include "capture.h"
#include "events.h"
#include "json_line.h"
#include "line.h"
#include "options.h"
#include "replay.h"
#include "script.h"
#include "terminal.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// Reads the command line and either prints help or the version and ends with status 0, or refuses
// bad arguments with status 2. The script and the replay capture are read before any line is
// opened, so a bad file ends the run with status 2 before a pseudo-terminal or device exists. Then
// the line is opened, a capture file is attached if asked for, the ready event is printed, and
// either the capture's terminal is replayed or the terminal runs until a stop signal or a line
// failure ends it.
int main(int argc, char **argv) {
    const auto parsed = simulator::parseOptions(argc, argv);
    if (std::holds_alternative<simulator::ShowHelp>(parsed)) {
        std::fputs(simulator::helpText(), stdout);
        return 0;
    }
    if (std::holds_alternative<simulator::ShowVersion>(parsed)) {
        std::printf("terminal-simulator %s\n", SIMULATOR_VERSION);
        return 0;
    }
    if (const auto *bad = std::get_if<simulator::BadArguments>(&parsed)) {
        std::fprintf(stderr, "terminal-simulator: %s (see --help)\n",
                     concert_json::printable(bad->message).c_str());
        return 2;
    }
    // Only Options is left at this point, since the other three alternatives have returned, so
    // std::get cannot throw here.
    const auto &options = std::get<simulator::Options>(parsed);
    simulator::Script script;
    if (!options.script.empty()) {
        auto loaded = simulator::loadScript(options.script);
        if (const auto *bad = std::get_if<simulator::BadScript>(&loaded)) {
            std::fprintf(stderr, "terminal-simulator: --script %s\n",
                         concert_json::printable(bad->message).c_str());
            return 2;
        }
        script = std::move(std::get<simulator::Script>(loaded));
    }

    std::vector<vantelo::CapturedChunk> replay;
    if (!options.replay.empty()) {
        auto read = vantelo::readCapture(options.replay);
        // An empty error text means the capture was read.
        if (!read.error.empty()) {
            std::fprintf(stderr, "terminal-simulator: --replay %s: %s\n",
                         concert_json::printable(options.replay).c_str(),
                         concert_json::printable(read.error).c_str());
            return 2;
        }
        replay = std::move(read.chunks);
    }

    // Declared before the try so the line stays open through the handlers and until main returns,
    // after the queued events are flushed.
    std::unique_ptr<simulator::Line> line;
    int status = 0;
    try {
        simulator::installStopSignals();
        line = std::make_unique<simulator::Line>(options);
        if (!options.capture.empty()) {
            std::string why;
            auto capture = vantelo::CaptureFile::open(
                options.capture, "terminal-simulator " SIMULATOR_VERSION, options.line, &why);
            if (!capture) {
                std::fprintf(stderr, "terminal-simulator: --capture %s: %s\n",
                             concert_json::printable(options.capture).c_str(),
                             concert_json::printable(why).c_str());
                return 2;
            }
            line->setCapture(std::move(capture));
        }
        simulator::printReady(line->devicePath());
        if (!options.replay.empty()) {
            // With --replay the script and the answer options are not used; the captured terminal
            // bytes are played instead.
            simulator::runReplay(replay, options.replaySpeed, *line);
        } else {
            simulator::Terminal terminal(options, std::move(script), *line);
            terminal.run();
        }
    } catch (const simulator::Stopped &) {
        status = 0; // the line's destructor removes the link
    } catch (const simulator::LineError &error) {
        std::fprintf(stderr, "terminal-simulator: %s\n",
                     concert_json::printable(error.what()).c_str());
        status = 1;
    }
    // The event lines still queued go out, unless nobody reads them.
    simulator::finishEvents();
    return status;
}
