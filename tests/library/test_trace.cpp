// The trace file: never waits, never fails the caller, short lines, whole
// lines, and only a regular file of the user running the program.
#include "trace.h"
#include "trace_file.h"

#include "test_user.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

void put(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

void traceTwoLines(const std::string &path) {
    FileTrace trace(path);
    trace.event(TraceDirection::Sent, "<ENQ>");
    trace.event(TraceDirection::Note, "result 1");
}

} // namespace

// Refused at once, with a reason, and nothing reaches whatever is there: a FIFO
// (with or without a reader), a device, a directory, a missing folder, and a
// symbolic link, even one of this user's to this user's file.
TEST(FileTrace, PathsThatAreNoRegularFileOfTheUserAreSkippedAtOnce) {
    const std::string fifo = scratch("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string readFifo = scratch("read-fifo");
    ASSERT_EQ(mkfifo(readFifo.c_str(), 0600), 0);
    const int reader = open(readFifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const std::string directory = scratch("dir");
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    const std::string own = scratch("own");
    put(own, "mine\n");
    const std::string link = scratch("link");
    ASSERT_EQ(symlink(own.c_str(), link.c_str()), 0);
    const std::string dangling = scratch("dangling");
    const std::string nowhere = scratch("nowhere");
    ASSERT_EQ(symlink(nowhere.c_str(), dangling.c_str()), 0);
    const std::string loop = scratch("loop"); // a folder link to itself
    ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
    const struct {
        std::string path;
        const char *why;
    } cases[] = {
        {fifo, "not a regular file"},
        {readFifo, "not a regular file"},
        {"/dev/null", "not a regular file"},
        {directory, "not a regular file"},
        {"/nonexistent/dir/trace", "No such file or directory"},
        {link, "a symbolic link"},
        {dangling, "a symbolic link"},
        {own + "/trace", "Not a directory"},
        {loop + "/trace", "Too many levels of symbolic links"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const auto begin = std::chrono::steady_clock::now();
        traceTwoLines(c.path);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
        EXPECT_EQ(trace_file::refusal(c.path), c.why);
    }
    char buffer[64];
    EXPECT_LT(read(reader, buffer, sizeof buffer), 1);
    EXPECT_EQ(contentOf(own), "mine\n");
    EXPECT_FALSE(std::ifstream(nowhere).good());
    EXPECT_EQ(trace_file::refusal(own), "");
    close(reader);
    for (const std::string &path : {fifo, readFifo, own, link, dangling, loop})
        unlink(path.c_str());
    rmdir(directory.c_str());
}

// Files that another user planted, for root: in a folder that everyone can
// write and that has no sticky bit, the kernel's own symlink protection does
// not apply, so only the trace's own checks keep root's lines out. That holds
// for a link among the folders too, while root's own folder link is followed.
TEST(FileTrace, FilesOfAnotherUserGetNothingEvenFromRoot) {
    concert_test::TestUser other;
    if (!other.made())
        GTEST_SKIP() << "needs root and useradd: another user's files are planted";
    const std::string folder = scratch("shared");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0); // world-writable, no sticky bit
    const std::string target = folder + "/root-owned";
    put(target, "root's file\n");
    const std::string link = folder + "/x.log";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), other.uid(), other.gid()), 0);
    const std::string created = folder + "/would-be-created";
    const std::string dangling = folder + "/y.log";
    ASSERT_EQ(symlink(created.c_str(), dangling.c_str()), 0);
    ASSERT_EQ(lchown(dangling.c_str(), other.uid(), other.gid()), 0);
    const std::string theirs = folder + "/theirs.log";
    put(theirs, "their file\n");
    ASSERT_EQ(chown(theirs.c_str(), other.uid(), other.gid()), 0);
    ASSERT_EQ(chmod(theirs.c_str(), 0666), 0);
    const std::string rootLogs = scratch("rootlogs"); // root's own folder
    ASSERT_EQ(mkdir(rootLogs.c_str(), 0700), 0);
    const std::string rootLog = rootLogs + "/concert.log";
    put(rootLog, "root's log\n");
    const std::string logs = folder + "/logs";
    ASSERT_EQ(symlink(rootLogs.c_str(), logs.c_str()), 0);
    ASSERT_EQ(lchown(logs.c_str(), other.uid(), other.gid()), 0);
    const std::string mine = folder + "/mine"; // root's link, relative
    ASSERT_EQ(symlink(("../" + rootLogs.substr(rootLogs.rfind('/') + 1)).c_str(), mine.c_str()), 0);
    ASSERT_EQ(rootLogs.substr(0, rootLogs.rfind('/')), folder.substr(0, folder.rfind('/')));

    const struct {
        std::string path;
        const char *why;
    } cases[] = {
        {link, "a symbolic link"},
        {dangling, "a symbolic link"},
        {theirs, "owned by another user"},
        {logs + "/concert.log", "a folder of the path is a symbolic link of another user"},
        {logs + "/new.log", "a folder of the path is a symbolic link of another user"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        traceTwoLines(c.path);
        EXPECT_EQ(trace_file::refusal(c.path), c.why);
    }
    EXPECT_EQ(contentOf(target), "root's file\n");
    EXPECT_EQ(contentOf(theirs), "their file\n");
    EXPECT_FALSE(std::ifstream(created).good());
    EXPECT_EQ(contentOf(rootLog), "root's log\n");
    EXPECT_FALSE(std::ifstream(rootLogs + "/new.log").good());

    traceTwoLines(mine + "/concert.log");
    EXPECT_EQ(trace_file::refusal(mine + "/concert.log"), "");
    const std::string traced = contentOf(rootLog);
    EXPECT_EQ(traced.rfind("root's log\n", 0), 0u);
    EXPECT_NE(traced.find("<ENQ>"), std::string::npos);
    EXPECT_NE(traced.find("result 1"), std::string::npos);
    for (const std::string &path : {target, link, dangling, theirs, logs, mine, rootLog})
        unlink(path.c_str());
    rmdir(rootLogs.c_str());
    rmdir(folder.c_str());
}

TEST(FileTrace, CreatedPrivateAndLongTextCut) {
    const std::string path = scratch("file");
    {
        FileTrace trace(path);
        trace.event(TraceDirection::Received, std::string(100000, 'x'));
        trace.event(TraceDirection::Sent, "<ACK>");
        // A device path as the user gave it: a terminal reading the trace
        // must not play its control codes.
        trace.event(TraceDirection::Note, "open COM1: /tmp/a\x1b[2J\x7f\r\nb \xc3\xa9");
    }
    struct stat st {};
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
    std::string third, after;
    std::getline(lines, third);
    EXPECT_TRUE(third.ends_with(" -- open COM1: /tmp/a<ESC>[2J<DEL><CR><LF>b \xc3\xa9")) << third;
    EXPECT_FALSE(std::getline(lines, after)) << after;
    unlink(path.c_str());
}

namespace {

// A tmpfs of two pages in a mount namespace of the test's own, so that nothing
// mounted here reaches the rest of the system; unmounted on destruction.
struct SmallDisk {
    std::string path;
    bool mounted = false;
    SmallDisk() : path(scratch("small-disk")) {
        if (geteuid() != 0 || mkdir(path.c_str(), 0700) != 0)
            return;
        static const bool ownNamespace =
            unshare(CLONE_NEWNS) == 0 &&
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        mounted = ownNamespace && mount("tmpfs", path.c_str(), "tmpfs", 0, "size=8k") == 0;
    }
    ~SmallDisk() {
        if (mounted)
            umount2(path.c_str(), MNT_DETACH);
        rmdir(path.c_str());
    }
};

} // namespace

// The disk fills in the middle of a line: the file keeps whole lines only, the
// lost ones are counted, and once there is room the next line starts on a line
// of its own and says how many were lost.
TEST(FileTrace, AFullDiskLeavesOnlyWholeLines) {
    SmallDisk disk;
    if (!disk.mounted)
        GTEST_SKIP() << "needs root and a mount namespace: a small tmpfs is filled";
    // Room taken by a file of its own, freed at the end.
    const std::string filler = disk.path + "/filler";
    put(filler, std::string(2048, 'f'));
    const std::string path = disk.path + "/trace.log";
    const std::size_t before = FileTrace::droppedLines();
    FileTrace trace(path);
    int sent = 0;
    for (; sent < 200; ++sent) // 200 lines of about 130 bytes: well over the 8 KiB
        trace.event(TraceDirection::Note,
                    "line " + std::to_string(sent) + " " + std::string(100, 'n'));
    const std::size_t dropped = FileTrace::droppedLines() - before;
    EXPECT_GT(dropped, 0u);
    ASSERT_EQ(unlink(filler.c_str()), 0);
    trace.event(TraceDirection::Note, "after");
    EXPECT_EQ(FileTrace::droppedLines(), 0u);

    const std::regex whole(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z -- line \d+ n{100})");
    std::istringstream lines(contentOf(path));
    std::string line, last;
    int kept = 0;
    while (std::getline(lines, line)) {
        if (!last.empty()) {
            EXPECT_TRUE(std::regex_match(last, whole)) << last;
            ++kept;
        }
        last = line;
    }
    EXPECT_EQ(static_cast<std::size_t>(kept) + dropped, static_cast<std::size_t>(sent));
    EXPECT_TRUE(last.ends_with(" -- after (" + std::to_string(dropped) +
                               " trace lines dropped before this one)"))
        << last;
    unlink(path.c_str());
}

namespace {

// How the caller's thread holds SIGXFSZ while it traces.
enum class CallerHolds { Nothing, Blocked, BlockedAndPending };

bool has(const sigset_t &set, int signal) {
    return sigismember(&set, signal) == 1;
}

} // namespace

// A file-size limit (RLIMIT_FSIZE) is a full disk to the trace: the lines the
// file does not take are dropped and counted, and the caller is never sent
// SIGXFSZ (its default action ends the process, in the middle of a request).
// The caller's signal mask is as it was afterwards, and a SIGXFSZ of its own
// that was pending stays pending. In a child, so that the limit and the signal
// stay there.
TEST(FileTrace, AFileSizeLimitDropsLinesAndRaisesNoSignal) {
    struct Row {
        const char *name;
        CallerHolds holds;
    } const rows[] = {
        {"the signal's default action", CallerHolds::Nothing},
        {"the signal blocked by the caller", CallerHolds::Blocked},
        {"the caller's own signal pending", CallerHolds::BlockedAndPending},
    };
    const std::string before = std::string(999, 'p') + "\n";
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = scratch("size-limit");
        put(path, before);
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(report[0]);
            ::signal(SIGXFSZ, SIG_DFL);
            sigset_t fileSize;
            sigemptyset(&fileSize);
            sigaddset(&fileSize, SIGXFSZ);
            if (row.holds != CallerHolds::Nothing)
                pthread_sigmask(SIG_BLOCK, &fileSize, nullptr);
            if (row.holds == CallerHolds::BlockedAndPending)
                raise(SIGXFSZ);
            rlimit unlimited{};
            getrlimit(RLIMIT_FSIZE, &unlimited);
            // Room for one line of about 136 bytes and a piece of the next.
            const rlimit limited{before.size() + 200, unlimited.rlim_max};
            const std::size_t droppedBefore = FileTrace::droppedLines();
            std::size_t dropped = 0;
            {
                FileTrace trace(path);
                setrlimit(RLIMIT_FSIZE, &limited);
                for (int n = 0; n < 5; ++n)
                    trace.event(TraceDirection::Note,
                                "line " + std::to_string(n) + " " + std::string(100, 'n'));
                dropped = FileTrace::droppedLines() - droppedBefore;
                setrlimit(RLIMIT_FSIZE, &unlimited);
                trace.event(TraceDirection::Note, "after");
            }
            sigset_t mask, pending;
            pthread_sigmask(SIG_BLOCK, nullptr, &mask);
            sigpending(&pending);
            const std::string said = "dropped " + std::to_string(dropped) + ", blocked " +
                                     std::to_string(has(mask, SIGXFSZ)) + ", pending " +
                                     std::to_string(has(pending, SIGXFSZ));
            [[maybe_unused]] const ssize_t n = write(report[1], said.data(), said.size());
            _exit(0);
        }
        close(report[1]);
        std::string said;
        char buffer[256];
        for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;)
            said.append(buffer, static_cast<std::size_t>(n));
        close(report[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        const bool blocked = row.holds != CallerHolds::Nothing;
        const bool pending = row.holds == CallerHolds::BlockedAndPending;
        EXPECT_EQ(said, "dropped 4, blocked " + std::to_string(blocked) + ", pending " +
                            std::to_string(pending));

        const std::string content = contentOf(path);
        ASSERT_TRUE(content.starts_with(before));
        std::istringstream lines(content.substr(before.size()));
        std::string first, second, third;
        std::getline(lines, first);
        std::getline(lines, second);
        EXPECT_TRUE(first.ends_with(" -- line 0 " + std::string(100, 'n'))) << first;
        EXPECT_TRUE(second.ends_with(" -- after (4 trace lines dropped before this one)"))
            << second;
        EXPECT_FALSE(std::getline(lines, third)) << third;
        unlink(path.c_str());
    }
}
