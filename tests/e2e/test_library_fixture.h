// Shared set-up of the library's end-to-end tests: a simulator on a
// pseudo-terminal, the link opened on it through VANTELO_COM<n>.
#pragma once

#include "simulator_process.h"
#include "vantelo.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// One of the texts of the last outcome (GetLastOutcomeText,
// GetLastOutcomeDevice, GetLastOutcomeSystemMessage), whole.
inline std::string lastOutcomeString(int32_t(VANTELO_CALL *get)(char *, int32_t)) {
    std::string text(static_cast<std::size_t>(get(nullptr, 0)) + 1, '?');
    get(text.data(), static_cast<int32_t>(text.size()));
    text.pop_back();
    return text;
}

class LibraryEndToEnd : public testing::Test {
protected:
    // Starts the simulator with these arguments and opens COM<port> on it.
    void start(std::vector<std::string> arguments = {}, int port = 1) {
        sim_ = std::make_unique<concert_test::SimulatorProcess>(std::move(arguments));
        com_ = std::make_unique<concert_test::ScopedEnv>("VANTELO_COM" + std::to_string(port),
                                                         sim_->devicePath());
        ASSERT_EQ(InitialiseConcert(port, 9600, 8, 1, 1), VANTELO_INIT_OK);
    }

    void TearDown() override {
        SetWaitCallback(nullptr);
        FinaliseConcert();
        // Kept answers outlive the link: the next test starts without them.
        while (TakeLateAnswer(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) == 1) {
        }
    }

    concert_test::SimulatorProcess &sim() { return *sim_; }

    // A request never waits long here, whatever goes wrong.
    concert_test::ScopedEnv answerTimeout_{"VANTELO_ANSWER_TIMEOUT", "5"};
    concert_test::ScopedEnv noTrace_{"VANTELO_TRACE", std::nullopt};
    std::unique_ptr<concert_test::SimulatorProcess> sim_;
    std::unique_ptr<concert_test::ScopedEnv> com_;
};
