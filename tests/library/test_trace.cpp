// The trace file: never waits, never fails the caller, short lines.
#include "trace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vantelo;
using namespace std::chrono_literals;

namespace {

std::string scratch(const char *name) {
    const std::string path =
        ::testing::TempDir() + "trace-" + name + "-" + std::to_string(getpid());
    unlink(path.c_str());
    return path;
}

std::string contentOf(const std::string &path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

} // namespace

TEST(FileTrace, PathsThatCannotBeWrittenAreSkippedAtOnce) {
    const std::string fifo = scratch("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string directory = scratch("dir");
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    for (const std::string &path : {fifo, directory, std::string("/nonexistent/dir/trace")}) {
        SCOPED_TRACE(path);
        const auto begin = std::chrono::steady_clock::now();
        FileTrace trace(path);
        trace.event(TraceDirection::Sent, "<ENQ>");
        trace.event(TraceDirection::Note, "result 1");
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    }
    unlink(fifo.c_str());
    rmdir(directory.c_str());
}

TEST(FileTrace, CreatedPrivateAndLongTextCut) {
    const std::string path = scratch("file");
    {
        FileTrace trace(path);
        trace.event(TraceDirection::Received, std::string(100000, 'x'));
        trace.event(TraceDirection::Sent, "<ACK>");
    }
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::istringstream lines(contentOf(path));
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_LE(first.size(), 400u);
    EXPECT_NE(first.find("<cut: " + std::to_string(100000 - FileTrace::kMaxText) + " more bytes>"),
              std::string::npos)
        << first;
    EXPECT_TRUE(second.ends_with(" -> <ACK>")) << second;
    unlink(path.c_str());
}

// A reader that does not read: the pipe fills, lines are dropped without a
// wait, and the first line that gets through once it reads says how many.
TEST(FileTrace, LinesThatWouldBlockAreDroppedAndCounted) {
    const std::string fifo = scratch("full-fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const std::size_t before = FileTrace::droppedLines();
    const auto begin = std::chrono::steady_clock::now();
    {
        FileTrace trace(fifo);
        for (int i = 0; i < 2000; ++i) // 2000 lines of about 130 bytes: over a 64 KiB pipe
            trace.event(TraceDirection::Note, std::string(100, 'n'));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    const std::size_t dropped = FileTrace::droppedLines() - before;
    EXPECT_GT(dropped, 0u);

    char buffer[65536];
    while (read(reader, buffer, sizeof buffer) > 0) {
    }
    const std::size_t pending = FileTrace::droppedLines();
    FileTrace(fifo).event(TraceDirection::Note, "after");
    const ssize_t n = read(reader, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    const std::string line(buffer, static_cast<std::size_t>(n));
    EXPECT_NE(line.find("after (" + std::to_string(pending) + " trace lines dropped"),
              std::string::npos)
        << line;
    EXPECT_EQ(FileTrace::droppedLines(), 0u);
    close(reader);
    unlink(fifo.c_str());
}

TEST(FileTrace, AFullDiskDropsTheLine) {
    const std::size_t before = FileTrace::droppedLines();
    FileTrace("/dev/full").event(TraceDirection::Note, "lost");
    EXPECT_EQ(FileTrace::droppedLines(), before + 1);
}
