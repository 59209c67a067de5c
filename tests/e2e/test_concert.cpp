// concert, the program, against the simulator over pseudo-terminals: its exit
// status, its output lines and what the terminal received.
#include "json_line.h"
#include "simulator_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

using namespace std::chrono_literals;
using concert_test::ScopedEnv;
using concert_test::SimulatorProcess;
using Clock = std::chrono::steady_clock;

namespace {

struct ConcertResult {
    int exitStatus = -1; // 128 + signal number when it was killed
    std::string standardOutput;
    std::string standardError;
    Clock::time_point exited;
};

// Where concert's standard output goes.
enum class OutputTo { Pipe, DevFull, Closed, PipeWithoutReader, File };

// Concert's standard output appended to a file (OutputTo::File), and a limit
// to the size of the files it writes (RLIMIT_FSIZE), set in its own process by
// prlimit(1) so that the test's limit stays as it is.
struct Limits {
    std::string outputFile;
    std::optional<std::size_t> fileSize;
};

// Runs concert with the test's environment; standard input is the given
// text, standard error a pipe or, for the progress line, a pseudo-terminal.
class ConcertProcess {
public:
    // inputFd, when given, is standard input instead of the text.
    explicit ConcertProcess(std::vector<std::string> arguments, const std::string &input = "",
                            bool errorIsTerminal = false, OutputTo outputTo = OutputTo::Pipe,
                            const Limits &limits = {}, int inputFd = -1) {
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        if (outputTo == OutputTo::PipeWithoutReader) {
            close(out[0]); // the reader is gone before concert writes
            out[0] = -1;
        }
        if (errorIsTerminal) {
            if (openpty(&err[0], &err[1], nullptr, nullptr, nullptr) != 0)
                throw std::runtime_error("openpty");
            fcntl(err[0], F_SETFD, FD_CLOEXEC);
            fcntl(err[1], F_SETFD, FD_CLOEXEC);
        } else if (pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, inputFd >= 0 ? inputFd : in[0], 0);
        if (outputTo == OutputTo::DevFull)
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
        else if (outputTo == OutputTo::Closed)
            posix_spawn_file_actions_addclose(&actions, 1);
        else if (outputTo == OutputTo::File)
            posix_spawn_file_actions_addopen(&actions, 1, limits.outputFile.c_str(),
                                             O_WRONLY | O_APPEND, 0);
        else
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        arguments.insert(arguments.begin(), CONCERT_PATH);
        if (limits.fileSize)
            arguments.insert(arguments.begin(),
                             {"prlimit", "--fsize=" + std::to_string(*limits.fileSize)});
        std::vector<char *> argv;
        for (auto &a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int spawned =
            limits.fileSize
                ? posix_spawnp(&pid_, "prlimit", &actions, nullptr, argv.data(), environ)
                : posix_spawn(&pid_, CONCERT_PATH, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        close(err[1]);
        if (spawned != 0)
            throw std::runtime_error("cannot start concert");
        if (!input.empty() && write(in[1], input.data(), input.size()) < 0)
            ADD_FAILURE() << "cannot write concert's input";
        close(in[1]);
        if (outputTo == OutputTo::Pipe) {
            fds_[0] = out[0];
        } else if (out[0] >= 0) {
            close(out[0]);
        }
        fds_[1] = err[0];
    }
    ~ConcertProcess() {
        if (!result_.exited.time_since_epoch().count() && pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (const int fd : fds_)
            if (fd >= 0)
                close(fd);
    }
    ConcertProcess(const ConcertProcess &) = delete;
    ConcertProcess &operator=(const ConcertProcess &) = delete;

    pid_t pid() const { return pid_; }

    // Waits until the file holds the text (a trace line); false on timeout.
    bool waitForFileText(const std::string &path, std::string_view text,
                         std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            std::ifstream file(path);
            const std::string content((std::istreambuf_iterator<char>(file)),
                                      std::istreambuf_iterator<char>());
            if (content.find(text) != std::string::npos)
                return true;
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(2ms);
        }
    }

    // Reads the output until standard error holds the text; false on timeout.
    bool waitForError(std::string_view text, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (result_.standardError.find(text) == std::string::npos) {
            if (!readSome(deadline))
                return false;
        }
        return true;
    }

    // Reads everything and waits for the exit; kills it after the timeout.
    ConcertResult finish(std::chrono::milliseconds timeout = 20s) {
        const auto deadline = Clock::now() + timeout;
        while (readSome(deadline)) {
        }
        int status = 0;
        for (;;) {
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_)
                break;
            if (Clock::now() > deadline) {
                ADD_FAILURE() << "concert did not exit in time: killed";
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        result_.exited = Clock::now();
        result_.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return result_;
    }

private:
    // False once both outputs are closed or the deadline has passed.
    bool readSome(Clock::time_point deadline) {
        pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
        if (fds_[0] < 0 && fds_[1] < 0)
            return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        if (poll(p, 2, static_cast<int>(left.count())) <= 0)
            return errno == EINTR;
        std::string *sinks[2] = {&result_.standardOutput, &result_.standardError};
        for (int k = 0; k < 2; ++k) {
            if (fds_[k] < 0 || !p[k].revents)
                continue;
            char buffer[4096];
            const auto n = read(fds_[k], buffer, sizeof buffer);
            if (n > 0) {
                sinks[k]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) { // a pseudo-terminal ends with EIO
                close(fds_[k]);
                fds_[k] = -1;
            }
        }
        return true;
    }

    pid_t pid_ = -1;
    int fds_[2] = {-1, -1};
    ConcertResult result_;
};

// concert's JSON lines, each as name -> value text.
std::vector<std::map<std::string, std::string>> jsonLines(const std::string &output) {
    std::vector<std::map<std::string, std::string>> lines;
    std::size_t start = 0;
    while (start < output.size()) {
        auto end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        const auto parsed =
            concert_json::parseLine(std::string_view(output).substr(start, end - start));
        if (const auto *object = std::get_if<concert_json::Object>(&parsed)) {
            std::map<std::string, std::string> line;
            using Kind = concert_json::Value::Kind;
            for (const auto &member : object->members) {
                auto &text = line[member.name];
                const auto &value = member.value;
                text = value.kind == Kind::True    ? "true"
                       : value.kind == Kind::False ? "false"
                                                   : value.text;
                for (std::size_t i = 0; i < value.items.size(); ++i)
                    text += (i ? "," : "") + value.items[i];
            }
            lines.push_back(line);
        } else {
            ADD_FAILURE() << "not a JSON line: " << output.substr(start, end - start);
        }
        start = end + 1;
    }
    return lines;
}

// concert's output for people without its last line, the run's summary,
// which must be there.
std::string requestLines(const std::string &output) {
    const auto start = output.rfind('\n', output.size() >= 2 ? output.size() - 2 : 0);
    const auto last = start == std::string::npos ? 0 : start + 1;
    EXPECT_TRUE(output.compare(last, 9, "summary: ") == 0) << output;
    return output.substr(0, last);
}

class ConcertEndToEnd : public testing::Test {
protected:
    // No inherited setting reaches concert; COM1 names nothing real.
    ScopedEnv trace_{"VANTELO_TRACE", std::nullopt};
    ScopedEnv answerTimeout_{"VANTELO_ANSWER_TIMEOUT", "5"};
    ScopedEnv com1_{"VANTELO_COM1", "/nonexistent/com1"};
    ScopedEnv com99_{"VANTELO_COM99", std::nullopt};
};

struct Row {
    const char *name;
    std::vector<std::string> simulator;
    std::vector<std::string> concert; // --device and --json come first
    int exitStatus;
    // Expected fields of the one JSON line (empty: no line at all).
    std::map<std::string, std::string> fields;
    std::vector<std::string> absentFields;
    // What the simulator received: till, amount, payment mode, type (none: nothing).
    std::optional<concert_test::SimulatorRequest> received;
    const char *errorText = nullptr; // on standard error
};

TEST_F(ConcertEndToEnd, RequestsAndTheirOutcomes) {
    const Row rows[] = {
        {"debit accepted, card type named",
         {"--card-type", "M"},
         {"debit", "12.50", "--till", "3"},
         0,
         {{"request", "debit"},
          {"till", "3"},
          {"amount_cents", "1250"},
          {"result", "1"},
          {"outcome", "accepted"},
          {"card", "1"},
          {"card_type", "M"},
          {"card_name", "Modeus"}},
         {},
         {{3, 1250, '1', '0'}}},
        {"credit accepted",
         {},
         {"credit", "5,00", "--card", "A"},
         0,
         {{"request", "credit"},
          {"till", "1"},
          {"amount_cents", "500"},
          {"outcome", "accepted"},
          {"card_type", "A"},
          {"card_name", "Accord"}},
         {},
         {{1, 500, 'A', '1'}}},
        {"cancel accepted",
         {"--card-type", "O"},
         {"cancel", "0.29", "--till", "99"},
         0,
         {{"request", "cancel"},
          {"till", "99"},
          {"amount_cents", "29"},
          {"outcome", "accepted"},
          {"card_name", "Mon\xC3\xA9o"}},
         {},
         {{99, 29, '1', '2'}}},
        {"duplicate accepted",
         {},
         {"duplicate", "0"},
         0,
         {{"request", "duplicate"},
          {"amount_cents", "0"},
          {"outcome", "accepted"},
          {"card_type", "1"},
          {"card_name", "Bancaire"}},
         {},
         {{1, 0, '1', '4'}}},
        {"cheque accepted",
         {},
         {"cheque", "999999.99", "--till", "7"},
         0,
         {{"request", "cheque"},
          {"till", "7"},
          {"amount_cents", "99999999"},
          {"outcome", "accepted"},
          {"card_type", "C"},
          {"card_name", "Ch\xC3\xA8que"}},
         {"card"},
         {{7, 99999999, 'C', '0'}}},
        {"refused",
         {"--status", "7"},
         {"debit", "12.50"},
         7,
         {{"result", "7"}, {"outcome", "refused"}},
         {"card_type", "card_name"},
         {{1, 1250, '1', '0'}}},
        {"no answer within --timeout",
         {"--no-answer"},
         {"--timeout", "1", "--late-wait", "0", "debit", "3"},
         7,
         {{"result", "7"}, {"outcome", "no-answer"}},
         {"card_type"},
         {{1, 300, '1', '0'}}},
        {"bad amount",
         {},
         {"debit", "12.505"},
         64,
         {},
         {},
         std::nullopt,
         "'12.505' is not an amount"},
        {"bad till",
         {},
         {"debit", "1", "--till", "100"},
         64,
         {},
         {},
         std::nullopt,
         "'100' is not a till number"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        SimulatorProcess sim(row.simulator);
        std::vector<std::string> arguments{"--device", sim.devicePath(), "--json"};
        arguments.insert(arguments.end(), row.concert.begin(), row.concert.end());
        const auto started = Clock::now();
        const auto result = ConcertProcess(arguments).finish();
        EXPECT_EQ(result.exitStatus, row.exitStatus) << result.standardError;
        // --timeout 1 is the answer timeout: the request ends after it, not after 5 s.
        EXPECT_LT(result.exited - started, 4s);

        const auto lines = jsonLines(result.standardOutput);
        if (row.fields.empty()) {
            EXPECT_TRUE(lines.empty()) << result.standardOutput;
        } else {
            ASSERT_EQ(lines.size(), 1u) << result.standardOutput;
            for (const auto &[name, value] : row.fields)
                EXPECT_EQ(lines[0].count(name) ? lines[0].at(name) : "(absent)", value) << name;
            for (const auto &name : row.absentFields)
                EXPECT_EQ(lines[0].count(name), 0u) << name;
            EXPECT_TRUE(lines[0].count("seconds"));
        }
        if (row.errorText) {
            EXPECT_NE(result.standardError.find(row.errorText), std::string::npos)
                << result.standardError;
        }

        // The simulator's line for the request may come after concert has ended.
        if (row.received)
            sim.waitForRequests(1, 2s);
        const auto received = sim.requests();
        if (!row.received) {
            EXPECT_TRUE(received.empty());
        } else {
            ASSERT_EQ(received.size(), 1u);
            EXPECT_EQ(received[0].till, row.received->till);
            EXPECT_EQ(received[0].amountCents, row.received->amountCents);
            EXPECT_EQ(received[0].paymentMode, row.received->paymentMode);
            EXPECT_EQ(received[0].type, row.received->type);
        }
    }
}

// concert, its spy, its replay and the simulator read the line's options with
// the same rows: a bad value is refused in the same words by each.
TEST(LineOptions, EveryProgramRefusesABadValueInTheSameWords) {
    const std::string concert = CONCERT_PATH;
    // After the option: what each needs besides, so that only the line is refused.
    const std::string unused = testing::TempDir() + "never-made-" + std::to_string(getpid());
    const struct {
        std::string command;
        std::string rest;
        int usageStatus;
    } programs[] = {
        {concert, "debit 1", 64},
        {concert + " spy", "--cash-register-link " + unused + "-a --terminal-link " + unused + "-b",
         64},
        {concert + " replay", "--device " + unused + "-c " + unused + ".pcapng", 64},
        {concert_test::simulatorPath(), "", 2}};
    const struct {
        std::string arguments;
        std::string words;
    } values[] = {
        {"--speed 96OO", "--speed: '96OO' is not a speed in bauds, as 9600"},
        {"--data-bits=4", "--data-bits: '4' is not 5, 6, 7 or 8"},
        {"--parity Even", "--parity: 'Even' is not even, odd, none, mark or space"},
        {"--stop-bits 1,5", "--stop-bits: '1,5' is not 1, 1.5 or 2"},
        // Values each right on its own, refused together.
        {"--stop-bits 1.5", "1.5 stop bits are not possible with 8 data bits"},
        {"--data-bits 5 --stop-bits 2", "2 stop bits are not possible with 5 data bits"},
    };
    for (const auto &program : programs)
        for (const auto &value : values) {
            const std::string command =
                program.command + " " + value.arguments + " " + program.rest + " 2>&1 >/dev/null";
            std::string said;
            FILE *out = popen(command.c_str(), "r");
            ASSERT_TRUE(out) << command;
            char buffer[512];
            while (const auto n = std::fread(buffer, 1, sizeof buffer, out))
                said.append(buffer, n);
            const int status = pclose(out);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == program.usageStatus)
                << command;
            EXPECT_NE(said.find(value.words), std::string::npos) << command << ": " << said;
        }
}

TEST_F(ConcertEndToEnd, ALineThatCannotBeOpenedGivesItsReason) {
    struct {
        std::vector<std::string> arguments;
        std::string output; // what standard output starts with
    } const rows[] = {
        {{"--device", "/nonexistent/tty", "debit", "1"}, ""},
        {{"--port", "1", "debit", "1"}, ""},
        // A script reading the JSON gets a record of the failed open.
        {{"--device", "/nonexistent/tty", "--json", "debit", "1"},
         "{\"request\":\"open\",\"device\":\"/nonexistent/tty\",\"result\":7,"
         "\"outcome\":\"no-device\",\"text\":\"/nonexistent/tty: no such device\"}\n"},
        // The line is opened before the first request that needs it.
        {{"--device", "/nonexistent/tty", "test", "debit", "1", "test"},
         "test: the library answers 16, "},
        // A path's control codes are shown escaped, never played on the terminal.
        {{"--device", "/nonexistent/\x1b[2J", "debit", "1"}, ""},
        // So are its line ends: a name cannot forge a line of its own.
        {{"--device", "/nonexistent/\r\ninjected", "debit", "1"}, ""},
        {{"--device", "socket://h:1\r\ninjected", "debit", "1"}, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.arguments.back() + " " + row.arguments[1]);
        const auto result = ConcertProcess(row.arguments).finish();
        EXPECT_EQ(result.exitStatus, 1);
        const bool json = std::find(row.arguments.begin(), row.arguments.end(), "--json") !=
                          row.arguments.end();
        const auto lines = json ? result.standardOutput : requestLines(result.standardOutput);
        if (row.output.empty())
            EXPECT_EQ(lines, "");
        else
            EXPECT_TRUE(lines.starts_with(row.output)) << result.standardOutput;
        EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), row.output.empty() ? 0 : 1)
            << result.standardOutput;
        EXPECT_NE(result.standardError.find("the line cannot be opened"), std::string::npos)
            << result.standardError;
        EXPECT_TRUE(result.standardError.find("/nonexistent/") != std::string::npos ||
                    result.standardError.find("socket://h:1") != std::string::npos)
            << result.standardError;
        EXPECT_EQ(result.standardError.find('\x1b'), std::string::npos) << result.standardError;
        EXPECT_EQ(result.standardError.find("\ninjected"), std::string::npos)
            << result.standardError;
    }
}

// A trace that cannot be written is said once, and the requests go on.
TEST_F(ConcertEndToEnd, ATraceThatCannotBeWrittenIsSaidOnce) {
    SimulatorProcess sim;
    const auto result = ConcertProcess({"--device", sim.devicePath(), "--trace",
                                        "/nonexistent/trace.log", "debit", "1", "debit", "2"})
                            .finish();
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardError, "concert: the trace /nonexistent/trace.log cannot be written: "
                                    "No such file or directory; going on without it\n");
    const auto lines = requestLines(result.standardOutput);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << result.standardOutput;
}

TEST_F(ConcertEndToEnd, PeopleReadOneLinePerRequest) {
    SimulatorProcess sim({"--card-type", "M"});
    const auto result =
        ConcertProcess({"--device", sim.devicePath(), "test", "debit", "12,5", "--till", "3"})
            .finish();
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_TRUE(result.standardOutput.starts_with("test: the library answers 16, "))
        << result.standardOutput;
    EXPECT_NE(result.standardOutput.find("\naccepted: Modeus, 12.50 EUR, till 3, "),
              std::string::npos)
        << result.standardOutput;
    EXPECT_TRUE(result.standardError.empty()) << result.standardError; // not a terminal
}

// Ctrl+C, then SIGTERM, while the terminal thinks: the request ends as stopped, at
// once, and the line is left whole: the next run on it is served.
TEST_F(ConcertEndToEnd, InterruptStopsTheRequestAndLeavesTheLineWhole) {
    SimulatorProcess sim({"--think", "10000"});
    ConcertProcess concert({"--device", sim.devicePath(), "--json", "debit", "12.50", "debit", "1"},
                           "", true);
    ASSERT_TRUE(sim.waitForRequests(1, 5s));
    // Standard error is a terminal: the progress line comes after a second.
    EXPECT_TRUE(concert.waitForError("waiting for the terminal\xE2\x80\xA6 1 s, Ctrl+C stops", 5s))
        << "standard error so far: ";
    const auto interrupted = Clock::now();
    kill(concert.pid(), SIGINT);
    kill(concert.pid(), SIGTERM); // a second signal, of the other kind
    const auto result = concert.finish();
    EXPECT_EQ(result.exitStatus, 7) << result.standardError;
    EXPECT_LT(result.exited - interrupted, 1s);
    const auto lines = jsonLines(result.standardOutput);
    ASSERT_EQ(lines.size(), 1u) << result.standardOutput; // the second debit never started
    EXPECT_EQ(lines[0].at("outcome"), "stopped");
    EXPECT_EQ(lines[0].at("result"), "7");
    EXPECT_TRUE(sim.waitForRequests(1, 2s));
    EXPECT_EQ(sim.requests().size(), 1u);

    // A new run on the same terminal: its request is taken (the simulator
    // drops its late answer when the new ENQ comes), and thought about as long.
    const auto next =
        ConcertProcess({"--device", sim.devicePath(), "--json", "--timeout", "1", "debit", "3"})
            .finish();
    const auto nextLines = jsonLines(next.standardOutput);
    ASSERT_EQ(nextLines.size(), 1u) << next.standardOutput;
    EXPECT_EQ(nextLines[0].at("outcome"), "no-answer") << next.standardOutput;
    ASSERT_TRUE(sim.waitForRequests(2, 5s));
    EXPECT_EQ(sim.requests()[1].amountCents, 300);
}

TEST_F(ConcertEndToEnd, BatchWithAScriptedTerminalGivesEachResultInOrder) {
    // Each line of the script answers one request; then the command line's
    // answer (card type X) holds.
    const std::string script = "/tmp/concert-e2e-script-" + std::to_string(getpid()) + ".jsonl";
    std::ofstream(script) << R"({"status":"7"}
{"card_type":"M","think":300}
{"nak_requests":1}
{"corrupt_answers":2}
{"ignore_enq":3}
{"other_till":true}
)";
    SimulatorProcess sim({"--script", script, "--card-type", "X"});
    std::string batch;
    for (int cents = 101; cents <= 107; ++cents) {
        char line[64];
        std::snprintf(line, sizeof line, R"({"request":"debit","amount":%d.%02d})", cents / 100,
                      cents % 100);
        batch += line;
        batch += '\n';
    }
    const auto result =
        ConcertProcess({"--device", sim.devicePath(), "--json", "batch", "-"}, batch).finish(30s);
    std::remove(script.c_str());

    // The acceptance for another till moved money; the first one was refused.
    EXPECT_EQ(result.exitStatus, 8) << result.standardError;
    std::vector<std::map<std::string, std::string>> lines;
    std::vector<std::map<std::string, std::string>> late;
    for (auto &line : jsonLines(result.standardOutput))
        (line.count("event") ? late : lines).push_back(std::move(line));
    ASSERT_EQ(lines.size(), 7u) << result.standardOutput;
    ASSERT_EQ(late.size(), 1u) << result.standardOutput;
    EXPECT_EQ(late[0].at("till"), "2");
    EXPECT_EQ(late[0].at("amount_cents"), "106");
    const std::pair<const char *, const char *> expected[] = {
        {"refused", ""},       {"accepted", "M"},  {"accepted", "1"}, {"accepted", "1"},
        {"not-delivered", ""}, {"other-till", ""}, {"accepted", "X"}};
    for (std::size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i].at("amount_cents"), std::to_string(101 + i));
        EXPECT_EQ(lines[i].at("outcome"), expected[i].first);
        EXPECT_EQ(lines[i].count("card_type") ? lines[i].at("card_type") : "", expected[i].second);
    }
    // The terminal took every request but the one whose ENQs it ignored.
    const auto received = sim.requests();
    ASSERT_EQ(received.size(), 6u);
    const long long amounts[] = {101, 102, 103, 104, 106, 107};
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_EQ(received[i].amountCents, amounts[i]);
}

TEST_F(ConcertEndToEnd, StopOnFailureAndABadBatchLine) {
    SimulatorProcess sim({"--status", "7"});
    const auto stopped = ConcertProcess({"--device", sim.devicePath(), "--json",
                                         "--stop-on-failure", "debit", "1", "debit", "2"})
                             .finish();
    EXPECT_EQ(stopped.exitStatus, 7);
    EXPECT_EQ(jsonLines(stopped.standardOutput).size(), 1u) << stopped.standardOutput;
    EXPECT_TRUE(sim.waitForRequests(1, 2s));
    EXPECT_EQ(sim.requests().size(), 1u);

    // The bad third line refuses the run: not even the first is sent.
    const auto bad = ConcertProcess({"--device", sim.devicePath(), "batch", "-"},
                                    "{\"request\":\"debit\",\"amount\":1}\n{\"request\":\"test\"}\n"
                                    "{\"request\":\"debit\",\"amount\":-1}\n")
                         .finish();
    EXPECT_EQ(bad.exitStatus, 64);
    EXPECT_NE(bad.standardError.find("standard input: line 3: \"amount\" must be"),
              std::string::npos)
        << bad.standardError;
    EXPECT_TRUE(bad.standardOutput.empty());
    EXPECT_EQ(sim.requests().size(), 1u);
}

} // namespace

namespace {

// A private folder for a run's files, removed with what it holds.
struct TempDir {
    TempDir() {
        char name[] = "/tmp/concert-e2e-XXXXXX";
        if (!mkdtemp(name))
            throw std::runtime_error("mkdtemp");
        path = name;
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const std::string &name) const { return path + "/" + name; }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(path))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string path;
};

void writeFile(const std::string &path, const std::string &text) {
    std::ofstream(path) << text;
}

std::string readFile(const std::string &path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// xmllint's output for the file (its status in *status): a real XML parser
// reads the report, as a CI system would.
std::string xmllint(const std::vector<std::string> &arguments, int *status = nullptr) {
    std::string command = "xmllint";
    for (const auto &a : arguments)
        command += " '" + a + "'";
    command += " 2>&1";
    std::FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        throw std::runtime_error("popen");
    std::string out;
    char buffer[4096];
    while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    const int exit = pclose(pipe);
    if (status)
        *status = WIFEXITED(exit) ? WEXITSTATUS(exit) : -1;
    return out;
}

// An XPath expression's value (xmllint may end it with a newline).
std::string xpath(const std::string &file, const std::string &expression) {
    auto value = xmllint({"--xpath", expression, file});
    if (value.ends_with('\n'))
        value.pop_back();
    return value;
}

// The report parses and is valid XML, with the counts given.
void expectWholeReport(const std::string &file, int tests, int failures, int errors, int skipped) {
    int status = -1;
    const auto said = xmllint({"--noout", file}, &status);
    EXPECT_EQ(status, 0) << said << readFile(file);
    for (const char *element : {"/testsuites", "/testsuites/testsuite"}) {
        const std::string at = element;
        EXPECT_EQ(xpath(file, "string(" + at + "/@tests)"), std::to_string(tests)) << at;
        EXPECT_EQ(xpath(file, "string(" + at + "/@failures)"), std::to_string(failures)) << at;
        EXPECT_EQ(xpath(file, "string(" + at + "/@errors)"), std::to_string(errors)) << at;
        EXPECT_EQ(xpath(file, "string(" + at + "/@skipped)"), std::to_string(skipped)) << at;
        EXPECT_EQ(xpath(file, "boolean(number(" + at + "/@time) >= 0)"), "true") << at;
    }
    EXPECT_EQ(xpath(file, "count(//testcase)"), std::to_string(tests));
}

} // namespace

// Planned refusals meet their expectation, an unwanted acceptance does not:
// the lines say which, the status is that of the first unmet request (9 for an
// acceptance), and the JUnit report has a failure for each unmet one.
TEST_F(ConcertEndToEnd, ExpectedOutcomesInBothFormsAndTheJUnitReport) {
    TempDir dir;
    writeFile(dir.file("answers.jsonl"), "{\"status\":\"7\"}\n{}\n{}\n{\"status\":\"7\"}\n");
    writeFile(dir.file("batch.jsonl"),
              "{\"request\":\"debit\",\"amount\":1,\"expect\":\"refused\"}\n"
              "{\"request\":\"debit\",\"amount\":2}\n"
              "\n"
              "{\"request\":\"credit\",\"amount\":3,\"expect\":[\"refused\",\"no-answer\"]}\n"
              "{\"request\":\"debit\",\"amount\":4,\"till\":5,\"expect\":\"accepted\"}\n"
              "{\"request\":\"test\"}\n");
    const bool met[] = {true, true, false, false, true};
    const char *outcomes[] = {"refused", "accepted", "accepted", "refused", "ok"};

    for (const bool json : {true, false}) {
        SCOPED_TRACE(json ? "--json" : "for people");
        SimulatorProcess sim({"--script", dir.file("answers.jsonl")});
        const auto report = dir.file(json ? "json.xml" : "people.xml");
        std::vector<std::string> arguments{"--device", sim.devicePath(), "--junit", report};
        if (json)
            arguments.push_back("--json");
        arguments.insert(arguments.end(), {"batch", dir.file("batch.jsonl")});
        const auto result = ConcertProcess(arguments).finish();
        EXPECT_EQ(result.exitStatus, 9) << result.standardError;

        if (json) {
            const auto lines = jsonLines(result.standardOutput);
            ASSERT_EQ(lines.size(), 5u) << result.standardOutput;
            for (std::size_t i = 0; i < 5; ++i) {
                EXPECT_EQ(lines[i].at("outcome"), outcomes[i]) << i;
                EXPECT_EQ(lines[i].at("met"), met[i] ? "true" : "false") << i;
            }
            EXPECT_EQ(lines[0].at("expect"), "refused");
            EXPECT_EQ(lines[1].at("expect"), "accepted");
            EXPECT_EQ(lines[2].at("expect"), "refused,no-answer");
        } else {
            std::vector<std::string> lines;
            std::istringstream in(requestLines(result.standardOutput));
            for (std::string line; std::getline(in, line);)
                lines.push_back(line);
            ASSERT_EQ(lines.size(), 5u) << result.standardOutput;
            for (std::size_t i = 0; i < 5; ++i) {
                EXPECT_TRUE(lines[i].starts_with(std::string(i == 4 ? "test" : outcomes[i]) + ":"))
                    << lines[i];
                EXPECT_EQ(lines[i].ends_with(", as expected"), met[i]) << lines[i];
            }
            EXPECT_TRUE(lines[2].ends_with("not as expected: expected refused or no-answer"))
                << lines[2];
        }

        expectWholeReport(report, 5, 2, 0, 0);
        const auto testcase = [&](int n, const std::string &rest) {
            return xpath(report, "string(//testcase[" + std::to_string(n) + "]" + rest + ")");
        };
        EXPECT_EQ(testcase(1, "/@name"), "line 1: debit 1.00 EUR, till 1");
        EXPECT_EQ(testcase(3, "/@name"), "line 4: credit 3.00 EUR, till 1");
        EXPECT_EQ(testcase(4, "/@name"), "line 5: debit 4.00 EUR, till 5");
        EXPECT_EQ(testcase(5, "/@name"), "line 6: test");
        EXPECT_EQ(testcase(1, "/@classname"), dir.file("batch.jsonl"));
        EXPECT_EQ(xpath(report, "count(//testcase[1]/failure)"), "0");
        EXPECT_EQ(testcase(3, "/failure/@type"), "accepted");
        EXPECT_EQ(testcase(3, "/failure/@message"), "accepted; expected refused or no-answer");
        EXPECT_EQ(testcase(4, "/failure/@type"), "refused");
        EXPECT_EQ(testcase(4, "/failure/@message"),
                  "refused by the terminal (status 7); expected accepted");
        // Each case's time, and the requests the terminal took.
        EXPECT_EQ(xpath(report, "count(//testcase[number(@time) >= 0])"), "5");
        ASSERT_TRUE(sim.waitForRequests(4, 2s));
        EXPECT_EQ(sim.requests().size(), 4u);
    }
    // Renamed over: no temporary file is left beside the reports.
    EXPECT_EQ(dir.entries(),
              (std::vector<std::string>{"answers.jsonl", "batch.jsonl", "json.xml", "people.xml"}));
}

// Stopped by a signal, the run still writes its whole report, over an old one:
// the stopped request a failure, the ones that never ran skipped.
TEST_F(ConcertEndToEnd, ARunStoppedBySigintWritesTheWholeReport) {
    TempDir dir;
    const auto report = dir.file("report.xml");
    writeFile(report, "<half");
    SimulatorProcess sim({"--think", "10000"});
    ConcertProcess concert({"--device", sim.devicePath(), "--junit", report, "--json", "debit", "1",
                            "debit", "2", "test"});
    ASSERT_TRUE(sim.waitForRequests(1, 5s));
    kill(concert.pid(), SIGINT);
    const auto result = concert.finish();
    EXPECT_EQ(result.exitStatus, 7) << result.standardError;
    const auto lines = jsonLines(result.standardOutput);
    ASSERT_EQ(lines.size(), 1u) << result.standardOutput;
    EXPECT_EQ(lines[0].at("outcome"), "stopped");

    expectWholeReport(report, 3, 1, 0, 2);
    EXPECT_EQ(xpath(report, "string(//testcase[1]/failure/@type)"), "stopped");
    EXPECT_EQ(xpath(report, "string(//testcase[1]/@classname)"), "command line");
    EXPECT_EQ(xpath(report, "string(//testcase[2]/@name)"), "argument 8: debit 2.00 EUR, till 1");
    EXPECT_EQ(xpath(report, "string(//testcase[3]/skipped/@message)"),
              "not run: the run was stopped by a signal");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"report.xml"});
}

// SIGHUP stops a request as SIGINT does: waiting for the answer it stops at
// once; holding the line it finishes the frame and sends EOT. Either way a
// result line, status 7, and the next request is never sent.
TEST_F(ConcertEndToEnd, HangupStopsTheRequest) {
    struct Row {
        const char *name;
        std::vector<std::string> simulator;
        const char *traceBeforeSignal; // the signal once the trace holds it
        bool eotAfterStop;
    } const rows[] = {
        // The request taken and EOT sent: the library waits for the answer.
        {"waiting for the answer", {"--think", "10000"}, "-> <EOT>", false},
        // At 110 bauds the terminal takes the request slowly: the library holds
        // the line, waiting for its ACK.
        {"holding the line", {"--pace", "--speed", "110"}, "-> <STX>", true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const auto trace = dir.file("trace.log");
        SimulatorProcess sim(row.simulator);
        ConcertProcess concert({"--device", sim.devicePath(), "--trace", trace, "--late-wait", "0",
                                "--json", "debit", "3", "debit", "4"});
        ASSERT_TRUE(concert.waitForFileText(trace, row.traceBeforeSignal, 5s));
        kill(concert.pid(), SIGHUP);
        const auto result = concert.finish();
        EXPECT_EQ(result.exitStatus, 7) << result.standardError;
        const auto lines = jsonLines(result.standardOutput);
        ASSERT_EQ(lines.size(), 1u) << result.standardOutput;
        EXPECT_EQ(lines[0].at("outcome"), "stopped");
        const auto log = readFile(trace);
        const auto stop = log.find("-- stopped");
        ASSERT_NE(stop, std::string::npos) << log;
        EXPECT_EQ(log.find("-> <EOT>", stop) != std::string::npos, row.eotAfterStop) << log;
        EXPECT_EQ(log.find("400 cents"), std::string::npos) << log; // the second debit
        for (const auto &request : sim.requests())
            EXPECT_EQ(request.amountCents, 300);
    }
}

// Standard output on a full disk, closed, or a pipe whose reader is gone
// (SIGPIPE left as it is): status 74, said on standard error with the result
// that could not be printed, and no request after the failure.
TEST_F(ConcertEndToEnd, OutputThatCannotBeWrittenStopsTheRun) {
    struct Row {
        const char *name;
        OutputTo outputTo;
        const char *said;
        std::size_t requestsSent;
    } const rows[] = {
        {"a full disk", OutputTo::DevFull,
         "concert: standard output cannot be written: No space left on device; no further "
         "request is sent\nconcert: not printed: accepted: Bancaire, 1.00 EUR",
         1},
        {"closed", OutputTo::Closed, "concert: standard output is closed; no request is sent\n", 0},
        {"a pipe without a reader", OutputTo::PipeWithoutReader,
         "concert: standard output cannot be written: Broken pipe; no further request is "
         "sent\nconcert: not printed: accepted: Bancaire, 1.00 EUR",
         1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        SimulatorProcess sim;
        const auto result =
            ConcertProcess({"--device", sim.devicePath(), "debit", "1", "debit", "2"}, "", false,
                           row.outputTo)
                .finish();
        EXPECT_EQ(result.exitStatus, 74) << result.standardError;
        EXPECT_TRUE(result.standardError.starts_with(row.said)) << result.standardError;
        if (row.requestsSent > 0) {
            EXPECT_TRUE(sim.waitForRequests(row.requestsSent, 2s));
        }
        const auto received = sim.requests();
        ASSERT_EQ(received.size(), row.requestsSent);
        if (row.requestsSent > 0) {
            EXPECT_EQ(received[0].amountCents, 100);
        }
    }
    // --help and --version check their write too.
    for (const char *option : {"--help", "--version"}) {
        const auto result = ConcertProcess({option}, "", false, OutputTo::DevFull).finish();
        EXPECT_EQ(result.exitStatus, 74) << option;
    }
}

// Money the terminal moved that the run did not ask for: a late acceptance
// (after a stop, after the answer timeout) is printed on its own line, and an
// acceptance for another amount or currency has its outcome; both exit 8. A
// duplicate's other amount is its receipt's: not flagged.
TEST_F(ConcertEndToEnd, MoneyNotAskedForIsReportedWithStatusEight) {
    struct Row {
        const char *name;
        std::vector<std::string> simulator;
        std::vector<std::string> concert;
        bool interrupt; // SIGINT once the terminal has the request
        int exitStatus;
        std::vector<std::string> outcomes;         // of the request lines, in order
        std::map<std::string, std::string> answer; // fields of the first request line
        // Where the late-answer line comes among all lines, if one comes;
        // its till; whether it names the request it answers.
        std::optional<std::size_t> lateAt = std::nullopt;
        const char *lateTill = "1";
        bool answersKnown = true;
    } const rows[] = {
        {"stopped, accepted 0.8 s later",
         {"--late-answers", "1:800"},
         {"debit", "12.50"},
         true,
         8,
         {"stopped"},
         {},
         1},
        {"no answer within 1 s, accepted 1.5 s after the request",
         {"--late-answers", "1:1500"},
         {"--timeout", "1", "debit", "12.50"},
         false,
         8,
         {"no-answer"},
         {},
         1},
        // Pressed again at once: the late acceptance meets the next request's
        // ENQ, and holds it back; it is printed before that request's line.
        {"no answer within 0.1 s, the next request held back by the late acceptance",
         {"--late-answers", "1:300"},
         {"--timeout", "0.1", "debit", "12.50", "debit", "3"},
         false,
         8,
         {"no-answer", "held-back"},
         {},
         1},
        // The terminal's word for a transaction, for another till: money moved.
        {"an acceptance for another till",
         {"--other-till"},
         {"debit", "12.50"},
         false,
         8,
         {"other-till"},
         {},
         1,
         "2",
         false},
        {"accepted for another amount",
         {"--other-amount", "1:100"},
         {"debit", "12.50", "debit", "3"},
         false,
         8,
         {"accepted-other-amount", "accepted"},
         {{"result", "1"}, {"answer_amount_cents", "100"}, {"answer_currency", "978"}}},
        {"accepted for another amount, as planned",
         {"--other-amount", "1:100"},
         {"debit", "12.50", "--expect", "accepted-other-amount"},
         false,
         0,
         {"accepted-other-amount"},
         {{"result", "1"}, {"answer_amount_cents", "100"}, {"met", "true"}}},
        {"accepted in another currency",
         {"--other-currency", "1:840"},
         {"credit", "12.50"},
         false,
         8,
         {"accepted-other-amount"},
         {{"result", "1"}, {"answer_amount_cents", "1250"}, {"answer_currency", "840"}}},
        {"a duplicate's other amount",
         {"--other-amount", "1:100"},
         {"duplicate", "12.50"},
         false,
         0,
         {"accepted"},
         {{"answer_amount_cents", "100"}}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const auto report = dir.file("report.xml");
        SimulatorProcess sim(row.simulator);
        std::vector<std::string> arguments{"--device", sim.devicePath(), "--json", "--junit",
                                           report};
        arguments.insert(arguments.end(), row.concert.begin(), row.concert.end());
        ConcertProcess concert(arguments);
        if (row.interrupt) {
            ASSERT_TRUE(sim.waitForRequests(1, 5s));
            kill(concert.pid(), SIGINT);
        }
        const auto result = concert.finish();
        EXPECT_EQ(result.exitStatus, row.exitStatus) << result.standardError;
        const auto lines = jsonLines(result.standardOutput);
        ASSERT_EQ(lines.size(), row.outcomes.size() + (row.lateAt ? 1 : 0))
            << result.standardOutput;
        std::vector<std::map<std::string, std::string>> requestLines;
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (!row.lateAt || i != *row.lateAt)
                requestLines.push_back(lines[i]);
        for (std::size_t i = 0; i < row.outcomes.size(); ++i)
            EXPECT_EQ(requestLines[i].at("outcome"), row.outcomes[i]) << i;
        for (const auto &[name, value] : row.answer)
            EXPECT_EQ(requestLines[0].count(name) ? requestLines[0].at(name) : "(absent)", value)
                << name;
        if (row.lateAt) {
            // Taken once, with what the terminal answered.
            const auto &late = lines[*row.lateAt];
            EXPECT_EQ(late.at("event"), "late-answer");
            EXPECT_EQ(late.at("accepted"), "true");
            EXPECT_EQ(late.at("status"), "0");
            EXPECT_EQ(late.at("amount_cents"), "1250");
            EXPECT_EQ(late.at("currency"), "978");
            EXPECT_EQ(late.at("till"), row.lateTill);
            EXPECT_TRUE(late.count("received_at"));
            // The request it answers, where it was written: the first one.
            EXPECT_EQ(late.count("answers") ? late.at("answers").substr(0, 9) : "(absent)",
                      row.answersKnown ? "argument " : "(absent)")
                << result.standardOutput;
            EXPECT_NE(xpath(report, "string(//testcase[1]/system-out)")
                          .find("late answer: accepted, 12.50 EUR"),
                      std::string::npos)
                << readFile(report);
        }
        if (row.exitStatus == 0) {
            EXPECT_EQ(xpath(report, "count(//failure)"), "0") << readFile(report);
        }
        if (row.outcomes.size() > 1 && row.outcomes[1] == "held-back") {
            EXPECT_EQ(sim.requests().size(), 1u) << "the held-back request was sent";
        }
        int lint = -1;
        xmllint({"--noout", report}, &lint);
        EXPECT_EQ(lint, 0) << readFile(report);
    }
}

// A late answer goes in the JUnit case of the request it answers, never in
// one that did not run; a batch line that plans for a late acceptance
// ("expect_late") meets its expectation with it.
TEST_F(ConcertEndToEnd, ALateAnswerGoesToTheCaseOfTheRequestItAnswers) {
    struct Row {
        const char *name;
        std::string batch;
        int exitStatus;
        const char *failures;
    } const rows[] = {
        {"unplanned, the run stopped on the failure",
         "{\"request\":\"debit\",\"amount\":12.5}\n{\"request\":\"debit\",\"amount\":3}\n", 8, "1"},
        {"planned for",
         "{\"request\":\"debit\",\"amount\":12.5,\"expect\":\"no-answer\",\"expect_late\":true}"
         "\n",
         0, "0"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const auto report = dir.file("report.xml");
        SimulatorProcess sim({"--late-answers", "1:800"});
        const auto result =
            ConcertProcess({"--device", sim.devicePath(), "--json", "--junit", report, "--timeout",
                            "0.2", "--stop-on-failure", "batch", "-"},
                           row.batch)
                .finish();
        EXPECT_EQ(result.exitStatus, row.exitStatus) << result.standardError;
        bool answersLineOne = false;
        for (const auto &line : jsonLines(result.standardOutput))
            answersLineOne = answersLineOne || (line.count("event") && line.count("answers") &&
                                                line.at("answers") == "line 1");
        EXPECT_TRUE(answersLineOne) << result.standardOutput;
        EXPECT_NE(xpath(report, "string(//testcase[1]/system-out)")
                      .find("late answer: accepted, 12.50 EUR"),
                  std::string::npos)
            << readFile(report);
        EXPECT_EQ(xpath(report, "count(//failure)"), row.failures) << readFile(report);
        // The request that did not run carries its skip alone.
        EXPECT_EQ(xpath(report, "count(//testcase[skipped][system-out or failure])"), "0")
            << readFile(report);
    }
}

// Two requests the terminal refuses late (a late refusal holds nothing
// back): the wait after the last one lasts until its own answer, though the
// first one's came meanwhile.
TEST_F(ConcertEndToEnd, TheLastRequestsLateAnswerIsWaitedForPastAnEarlierOne) {
    SimulatorProcess sim({"--late-answers", "2:300", "--status", "7"});
    const auto result = ConcertProcess({"--device", sim.devicePath(), "--json", "--timeout", "0.1",
                                        "--late-wait", "3", "debit", "1", "debit", "2"})
                            .finish();
    EXPECT_EQ(result.exitStatus, 7) << result.standardError;
    std::vector<std::string> lateAmounts;
    for (const auto &line : jsonLines(result.standardOutput))
        if (line.count("event") && line.at("event") == "late-answer")
            lateAmounts.push_back(line.at("amount_cents"));
    EXPECT_EQ(lateAmounts, (std::vector<std::string>{"100", "200"})) << result.standardOutput;
}

// For people, a late answer is one line of its own that says so.
TEST_F(ConcertEndToEnd, PeopleReadALateAnswerOnItsOwnLine) {
    SimulatorProcess sim({"--late-answers", "1:1200", "--card-type", "M"});
    const auto result =
        ConcertProcess({"--device", sim.devicePath(), "--timeout", "1", "debit", "12.50"}).finish();
    EXPECT_EQ(result.exitStatus, 8) << result.standardError;
    std::istringstream in(result.standardOutput);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << result.standardOutput;
    EXPECT_TRUE(lines[0].starts_with("no-answer: ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("late answer: accepted, 12.50 EUR, card Modeus, till 1, "
                                     "received 20"))
        << lines[1];
    // The run in one line: the late acceptance is money not asked for.
    EXPECT_TRUE(lines[2].starts_with("summary: 1 request, 0 met, 1 not met, 0 not run; 1 late "
                                     "answer; money not asked for: 1 time; "))
        << lines[2];
    EXPECT_NE(result.standardError.find("waiting 5.000 s for a late answer"), std::string::npos)
        << result.standardError;
}

// At a file-size limit (RLIMIT_FSIZE) nothing ends concert by SIGXFSZ: a trace
// at the limit drops its lines and the acceptance is printed (0); standard
// output at the limit is an output error (74) with the result on standard
// error and no further request, the piece of the line the file took cut off
// again; a JUnit report over the limit is refused (74)
// with the old report kept and no temporary file left beside it.
TEST_F(ConcertEndToEnd, AFileSizeLimitEndsNothingAndLosesNoResult) {
    struct Row {
        const char *name;
        std::vector<std::string> arguments; // after --device
        std::size_t limit;                  // the trace is filled to 500 bytes short of it
        bool outputToFile;                  // a file filled to the limit
        int exitStatus;
        const char *said; // the start of standard error
    } const rows[] = {
        {"the trace", {"--trace", "trace.log", "--json", "debit", "12.50"}, 64 * 1024, false, 0,
         ""},
        {"standard output", {"debit", "1", "debit", "2"}, 64 * 1024, true, 74,
         "concert: standard output cannot be written: File too large; no further request is "
         "sent (the piece of the line below it took was cut off again)\nconcert: not printed: "
         "accepted: Bancaire, 1.00 EUR"},
        // A report of one test case is longer than 200 bytes.
        {"the JUnit report", {"--junit", "report.xml", "debit", "1"}, 200, false, 74,
         "concert: the JUnit report cannot be written: "},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string filled(row.limit > 500 ? row.limit - 500 : 0, 'p');
        writeFile(dir.file("trace.log"), filled + "\n");
        // Standard output's file has room for a piece of the first line only.
        const std::string output = std::string(row.limit - 21, 'o') + "\n";
        writeFile(dir.file("out.txt"), output);
        writeFile(dir.file("report.xml"), "old report\n");
        SimulatorProcess sim;
        std::vector<std::string> arguments = {"--device", sim.devicePath()};
        for (const auto &a : row.arguments)
            arguments.push_back(a.ends_with(".log") || a.ends_with(".xml") ? dir.file(a) : a);
        const auto result =
            ConcertProcess(arguments, "", false, row.outputToFile ? OutputTo::File : OutputTo::Pipe,
                           {dir.file("out.txt"), row.limit})
                .finish();
        EXPECT_EQ(result.exitStatus, row.exitStatus) << result.standardError;
        EXPECT_TRUE(result.standardError.starts_with(row.said)) << result.standardError;
        EXPECT_TRUE(sim.waitForRequests(1, 2s));
        EXPECT_EQ(sim.requests().size(), 1u) << "no request after the output failed";
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"out.txt", "report.xml", "trace.log"}))
            << "a temporary file left";
        EXPECT_EQ(readFile(dir.file("report.xml")), "old report\n");
        EXPECT_EQ(readFile(dir.file("out.txt")), output) << "the file ends with a whole line";
        // Whole lines only, within the limit.
        const auto trace = readFile(dir.file("trace.log"));
        EXPECT_LE(trace.size(), row.limit);
        EXPECT_TRUE(trace.ends_with('\n'));
        if (row.name == std::string_view("the trace")) {
            const auto lines = jsonLines(result.standardOutput);
            ASSERT_EQ(lines.size(), 1u) << result.standardOutput;
            EXPECT_EQ(lines[0].at("outcome"), "accepted");
            EXPECT_GT(trace.size(), filled.size() + 1) << "no line of the request traced";
        }
        if (row.name == std::string_view("the JUnit report")) {
            EXPECT_NE(result.standardError.find(": File too large\n"), std::string::npos)
                << result.standardError;
        }
    }
}

namespace {

// A report path that cannot be replaced refuses the run with 74 before the
// first byte: the terminal receives nothing, and what the path names stays.
TEST_F(ConcertEndToEnd, AReportPathThatCannotBeReplacedRefusesTheRunBeforeAnythingIsSent) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    writeFile(dir.file("target"), "keep");
    ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
    const struct {
        std::string path;
        const char *why;
    } rows[] = {
        {dir.file("folder"), "not a regular file"},
        {dir.file("fifo"), "not a regular file"},
        {dir.file("link"), "a symbolic link"},
        {dir.file("none/report.xml"), "No such file or directory"},
    };
    SimulatorProcess sim;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path);
        const auto result =
            ConcertProcess({"--device", sim.devicePath(), "--junit", row.path, "debit", "1"})
                .finish();
        EXPECT_EQ(result.exitStatus, 74);
        EXPECT_NE(result.standardError.find("the JUnit report cannot be written: " + row.path +
                                            ": " + row.why),
                  std::string::npos)
            << result.standardError;
        EXPECT_TRUE(result.standardOutput.empty()) << result.standardOutput;
    }
    EXPECT_TRUE(sim.requests().empty());
    EXPECT_EQ(readFile(dir.file("target")), "keep");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"fifo", "folder", "link", "target"}));
}

// As root (most CI containers), a device node is refused too, never replaced:
// made in a tmpfs of a mount namespace of the test's own.
TEST_F(ConcertEndToEnd, RunAsRootADeviceNodeForTheReportIsRefused) {
    char name[] = "/tmp/concert-e2e-root-XXXXXX";
    if (geteuid() != 0 || !mkdtemp(name))
        GTEST_SKIP() << "needs root: a device node is made for the report's path";
    const std::string folder = name;
    const bool mounted = unshare(CLONE_NEWNS) == 0 &&
                         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") == 0;
    if (!mounted) {
        rmdir(folder.c_str());
        GTEST_SKIP() << "needs a mount namespace of its own for the device node";
    }
    const std::string node = folder + "/null";
    ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    SimulatorProcess sim;
    const auto result =
        ConcertProcess({"--device", sim.devicePath(), "--junit", node, "debit", "1"}).finish();
    EXPECT_EQ(result.exitStatus, 74);
    EXPECT_NE(result.standardError.find(node + ": not a regular file"), std::string::npos)
        << result.standardError;
    EXPECT_TRUE(sim.requests().empty());
    struct stat st {};
    ASSERT_EQ(stat(node.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    umount2(folder.c_str(), MNT_DETACH);
    rmdir(folder.c_str());
}

// A bad batch line, or line settings the library refuses, refuses the run
// (64): the report left by an earlier run is replaced by one holding the
// refusal, so that it never passes for this run's; nothing is printed.
TEST_F(ConcertEndToEnd, ARefusedRunReplacesTheReportWithTheRefusal) {
    struct Refusal {
        const char *name;
        std::vector<std::string> arguments; // after --device; "report.xml" and "batch.jsonl" in the folder
        const char *why;                    // the refusal's text, after the batch's path when it starts ':'
    } const rows[] = {
        // --junit after the batch: read all the same.
        {"a bad batch line",
         {"batch", "batch.jsonl", "--junit", "report.xml"},
         ": line 2: \"request\" \"x\" is not test, debit, credit, cancel, duplicate or cheque"},
        {"a speed the library does not know", {"--speed", "1234", "--junit", "report.xml", "debit", "1"}, ""},
        {"1.5 stop bits with 8 data bits",
         {"--stop-bits", "1.5", "--junit", "report.xml", "debit", "1"}, ""},
        {"2 stop bits with 5 data bits",
         {"--data-bits", "5", "--stop-bits", "2", "--junit", "report.xml", "--json", "debit", "1"}, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const auto report = dir.file("report.xml");
        writeFile(report, "<testsuites name=\"an earlier run\"/>");
        writeFile(dir.file("batch.jsonl"),
                  "{\"request\":\"debit\",\"amount\":1}\n{\"request\":\"x\"}\n");
        SimulatorProcess sim;
        std::vector<std::string> arguments = {"--device", sim.devicePath()};
        for (const auto &a : row.arguments)
            arguments.push_back(a.ends_with(".xml") || a.ends_with(".jsonl") ? dir.file(a) : a);
        const auto result = ConcertProcess(arguments).finish();
        EXPECT_EQ(result.exitStatus, 64) << result.standardError;
        EXPECT_EQ(result.standardOutput, "") << "no line, no summary";
        expectWholeReport(report, 1, 0, 1, 0);
        EXPECT_EQ(xpath(report, "string(//testcase/@name)"), "the run");
        EXPECT_EQ(xpath(report, "string(//testcase/error/@type)"), "usage");
        const auto message = xpath(report, "string(//testcase/error/@message)");
        if (row.why[0] == ':')
            EXPECT_EQ(message, "refused, nothing sent: " + dir.file("batch.jsonl") + row.why);
        else
            EXPECT_TRUE(message.starts_with("refused, nothing sent: ") &&
                        message.size() > std::string_view("refused, nothing sent: ").size())
                << message;
        EXPECT_TRUE(sim.requests().empty());
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"batch.jsonl", "report.xml"}));
    }
}

// True once the process waits in read(0, ...), as the kernel shows it.
bool waitUntilReadingStandardInput(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        std::ifstream state("/proc/" + std::to_string(pid) + "/syscall");
        std::string number, fd;
        if (state >> number >> fd && number == std::to_string(SYS_read) && fd == "0x0")
            return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// A stop signal while the batch is read from standard input ends the run with
// 7 and says so; nothing is sent, and the report of an earlier run is
// replaced by the refusal (its --junit after the batch, read all the same).
TEST_F(ConcertEndToEnd, ASignalWhileTheBatchIsReadGivesSeven) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        TempDir dir;
        const auto report = dir.file("report.xml");
        writeFile(report, "<testsuites name=\"an earlier run\"/>");
        int in[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        // Standard input held open by the test: concert waits for its end.
        ConcertProcess concert({"--device", "/nonexistent/line", "batch", "-", "--junit", report},
                               "", false, OutputTo::Pipe, {}, in[0]);
        close(in[0]);
        ASSERT_EQ(write(in[1], "{\"request\":\"test\"}\n", 19), 19);
        ASSERT_TRUE(waitUntilReadingStandardInput(concert.pid(), 5s));
        kill(concert.pid(), signal);
        const auto result = concert.finish(5s);
        close(in[1]);
        EXPECT_EQ(result.exitStatus, 7);
        EXPECT_NE(result.standardError.find(
                      "stopped by a signal while reading the requests; nothing was sent"),
                  std::string::npos)
            << result.standardError;
        expectWholeReport(report, 1, 0, 1, 0);
        EXPECT_EQ(xpath(report, "string(//testcase/@name)"), "the run");
        EXPECT_EQ(xpath(report, "string(//testcase/error/@message)"),
                  "refused, nothing sent: stopped by a signal while reading the requests; "
                  "nothing was sent");
    }
}

} // namespace

namespace {

// One batch against three terminals at once: each runs the lines for it in
// parallel, each line names its terminal, one report holds a suite per
// terminal (with its properties), and the status is the worst of the runs.
// The batch carries a planned stop and a pause, as a lab's would.
TEST_F(ConcertEndToEnd, OneBatchAgainstSeveralTerminalsInParallel) {
    TempDir dir;
    // The planned stop's answer comes late, as a refusal: no money moves.
    writeFile(dir.file("answers.jsonl"), "{}\n{\"think\":1000,\"status\":\"7\"}\n{}\n");
    SimulatorProcess first({"--script", dir.file("answers.jsonl")});
    SimulatorProcess refusing({"--status", "7"});
    SimulatorProcess third;
    writeFile(dir.file("batch.jsonl"),
              "{\"request\":\"debit\",\"amount\":1,\"expect\":[\"accepted\",\"refused\"]}\n"
              "{\"request\":\"debit\",\"amount\":2,\"stop_after\":0.3,\"expect\":\"stopped\","
              "\"device\":\"" + first.devicePath() + "\"}\n"
              "{\"pause\":1.5}\n"
              "{\"request\":\"credit\",\"amount\":3}\n");
    const auto report = dir.file("report.xml");
    const auto started = Clock::now();
    const auto result =
        ConcertProcess({"--device", first.devicePath(), "--device", refusing.devicePath(),
                        "--device", third.devicePath(), "--json", "--late-wait", "0", "--junit",
                        report, "batch", dir.file("batch.jsonl")})
            .finish(30s);
    const auto took = Clock::now() - started;
    // The refusing terminal's credit missed its expectation: 7, the worst.
    EXPECT_EQ(result.exitStatus, 7) << result.standardError;
    EXPECT_GE(took, 1500ms); // the pause was kept

    std::map<std::string, std::vector<std::string>> outcomes; // by device, in order
    for (const auto &line : jsonLines(result.standardOutput))
        outcomes[line.at("device")].push_back(line.count("outcome") ? line.at("outcome")
                                                                    : line.at("event"));
    const std::map<std::string, std::vector<std::string>> expected = {
        {first.devicePath(), {"accepted", "stopped", "late-answer", "accepted"}},
        {refusing.devicePath(), {"refused", "refused"}},
        {third.devicePath(), {"accepted", "accepted"}},
    };
    EXPECT_EQ(outcomes, expected) << result.standardOutput;
    EXPECT_EQ(first.requests().size(), 3u);
    EXPECT_EQ(refusing.requests().size(), 2u);
    EXPECT_EQ(third.requests().size(), 2u);

    int status = -1;
    xmllint({"--noout", report}, &status);
    EXPECT_EQ(status, 0) << readFile(report);
    EXPECT_EQ(xpath(report, "string(/testsuites/@tests)"), "7");
    EXPECT_EQ(xpath(report, "string(/testsuites/@failures)"), "1");
    EXPECT_EQ(xpath(report, "count(/testsuites/testsuite)"), "3");
    const std::string devices[] = {first.devicePath(), refusing.devicePath(), third.devicePath()};
    for (int n = 1; n <= 3; ++n) {
        const std::string suite = "/testsuites/testsuite[" + std::to_string(n) + "]";
        EXPECT_EQ(xpath(report, "string(" + suite + "/@name)"), devices[n - 1]);
        EXPECT_EQ(xpath(report, "string(" + suite + "/properties/property[@name=\"device\"]/@value)"),
                  devices[n - 1]);
        EXPECT_EQ(xpath(report, "string(" + suite + "/properties/property[@name=\"line\"]/@value)"),
                  "9600 8 even 1");
        EXPECT_NE(xpath(report, "string(" + suite + "/properties/property[@name=\"host\"]/@value)"),
                  "");
    }
    EXPECT_EQ(xpath(report, "string(/testsuites/testsuite[1]/testcase[2]/@name)"),
              "line 2: debit 2.00 EUR, till 1");
    EXPECT_EQ(xpath(report, "count(/testsuites/testsuite[1]/testcase[2]/failure)"), "0");
    EXPECT_EQ(xpath(report, "string(/testsuites/testsuite[2]/testcase[2]/failure/@type)"),
              "refused");
}

// Among several terminals, one whose line cannot be opened: its JSON line
// starts with its device as every other, the text form has a line for it, and
// its requests count as not run.
TEST_F(ConcertEndToEnd, ATerminalThatCannotBeOpenedAmongSeveral) {
    TempDir dir;
    SimulatorProcess sim;
    const auto gone = dir.file("gone");
    for (const bool json : {true, false}) {
        SCOPED_TRACE(json ? "--json" : "text");
        std::vector<std::string> arguments = {"--device", sim.devicePath(), "--device", gone,
                                              "debit", "1", "debit", "2"};
        if (json)
            arguments.push_back("--json");
        const auto result = ConcertProcess(arguments).finish(30s);
        EXPECT_EQ(result.exitStatus, 1) << result.standardError;
        std::vector<std::string> lines;
        std::istringstream in(result.standardOutput);
        for (std::string line; std::getline(in, line);)
            if (line.find(gone) != std::string::npos)
                lines.push_back(line);
        if (json) {
            ASSERT_EQ(lines.size(), 1u) << result.standardOutput;
            EXPECT_TRUE(lines[0].starts_with("{\"device\":\"" + gone + "\",\"request\":\"open\","))
                << lines[0];
        } else {
            ASSERT_EQ(lines.size(), 2u) << result.standardOutput;
            EXPECT_TRUE(lines[0].starts_with(gone + ": the line cannot be opened: ")) << lines[0];
            EXPECT_TRUE(lines[1].starts_with(gone + ": summary: 2 requests, 0 met, 0 not met, 2 not run"))
                << lines[1];
        }
    }
}

} // namespace

namespace {

// A stop signal sent to concert alone reaches every terminal's run: each
// request under way ends stopped, the report holds every case.
TEST_F(ConcertEndToEnd, ASignalToConcertStopsEveryTerminalsRun) {
    TempDir dir;
    SimulatorProcess first({"--think", "20000"});
    SimulatorProcess second({"--think", "20000"});
    const auto report = dir.file("report.xml");
    ConcertProcess concert({"--device", first.devicePath(), "--device", second.devicePath(),
                            "--json", "--late-wait", "0", "--junit", report, "debit", "1", "debit",
                            "2"});
    ASSERT_TRUE(first.waitForRequests(1, 5s));
    ASSERT_TRUE(second.waitForRequests(1, 5s));
    kill(concert.pid(), SIGTERM);
    const auto result = concert.finish(10s);
    EXPECT_EQ(result.exitStatus, 7) << result.standardError;
    const auto lines = jsonLines(result.standardOutput);
    ASSERT_EQ(lines.size(), 2u) << result.standardOutput;
    for (const auto &line : lines)
        EXPECT_EQ(line.at("outcome"), "stopped");
    EXPECT_NE(lines[0].at("device"), lines[1].at("device"));
    int status = -1;
    xmllint({"--noout", report}, &status);
    EXPECT_EQ(status, 0) << readFile(report);
    EXPECT_EQ(xpath(report, "string(/testsuites/@tests)"), "4");
    EXPECT_EQ(xpath(report, "string(/testsuites/@failures)"), "2");
    EXPECT_EQ(xpath(report, "string(/testsuites/@skipped)"), "2");
    EXPECT_EQ(xpath(report, "count(/testsuites/testsuite[@tests=2][@failures=1][@skipped=1])"),
              "2");
    EXPECT_EQ(first.requests().size(), 1u);
    EXPECT_EQ(second.requests().size(), 1u);
}

} // namespace
