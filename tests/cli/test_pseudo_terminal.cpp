// The pseudo-terminal with a link that the simulator and concert spy open
// their line with: the link names a live line, is never put over a file, is
// taken from another live line only when asked, and goes with its own line.
#include "pseudo_terminal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

using concert_pty::LinkedPty;
using concert_pty::LiveLink;

namespace {

struct Folder {
    std::string path;
    Folder() {
        char name[] = "/tmp/concert-pty-XXXXXX";
        path = mkdtemp(name);
    }
    ~Folder() {
        std::string command = "rm -rf '" + path + "'";
        [[maybe_unused]] const int r = std::system(command.c_str());
    }
};

std::string linkTarget(const std::string &link) {
    char target[PATH_MAX];
    const auto n = readlink(link.c_str(), target, sizeof target - 1);
    return n < 0 ? std::string() : std::string(target, static_cast<std::size_t>(n));
}

bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

} // namespace

TEST(PseudoTerminal, ThePeerOpensTheLinkAndBytesCrossBothWays) {
    Folder folder;
    const std::string link = folder.path + "/line";
    {
        auto opened = LinkedPty::open(link, LiveLink::Refuse);
        ASSERT_TRUE(opened.pty) << opened.error;
        EXPECT_EQ(linkTarget(link), opened.pty->path());
        EXPECT_GE(opened.pty->slave(), 0);

        const int peer = ::open(link.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(peer, 0);
        // Raw both ways: an LF stays an LF (no CR added), a CR a CR (no LF made).
        ASSERT_EQ(::write(peer, "\x05\n", 2), 2);
        pollfd p{opened.pty->master(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 2000), 1);
        char got[8] = {};
        ASSERT_EQ(::read(opened.pty->master(), got, sizeof got), 2);
        EXPECT_EQ(std::string(got, 2), "\x05\n");
        ASSERT_EQ(::write(opened.pty->master(), "\x06\r", 2), 2);
        p = {peer, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 2000), 1);
        ASSERT_EQ(::read(peer, got, sizeof got), 2);
        EXPECT_EQ(std::string(got, 2), "\x06\r");
        ::close(peer);
    }
    EXPECT_FALSE(exists(link)) << "the link goes with its line";

    // Without a link: only the pseudo-terminal.
    auto bare = LinkedPty::open("", LiveLink::Refuse);
    ASSERT_TRUE(bare.pty) << bare.error;
    EXPECT_EQ(bare.pty->path().rfind("/dev/pts/", 0), 0u);
}

TEST(PseudoTerminal, ALinkOverAFileOrAnotherLiveLineIsRefused) {
    Folder folder;
    const std::string file = folder.path + "/file";
    {
        const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "kept", 4), 4);
        ::close(fd);
    }
    for (const auto live : {LiveLink::Refuse, LiveLink::Replace}) {
        auto opened = LinkedPty::open(file, live);
        EXPECT_FALSE(opened.pty);
        EXPECT_EQ(opened.error, file + " exists and is not a symbolic link: left alone");
        struct stat st {};
        ASSERT_EQ(lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, 4);
    }

    const std::string link = folder.path + "/line";
    auto first = LinkedPty::open(link, LiveLink::Refuse);
    ASSERT_TRUE(first.pty) << first.error;
    auto second = LinkedPty::open(link, LiveLink::Refuse);
    EXPECT_FALSE(second.pty);
    EXPECT_NE(second.error.find("already names " + first.pty->path()), std::string::npos)
        << second.error;
    EXPECT_EQ(linkTarget(link), first.pty->path());

    // A link to a line that is gone is replaced either way.
    const std::string dead = folder.path + "/dead";
    ASSERT_EQ(symlink("/dev/pts/no-such-line", dead.c_str()), 0);
    auto taken = LinkedPty::open(dead, LiveLink::Refuse);
    ASSERT_TRUE(taken.pty) << taken.error;
    EXPECT_EQ(linkTarget(dead), taken.pty->path());
}

// A hangup opens the new line first, its link over the old one's: the old
// line's end leaves the link to the new one.
TEST(PseudoTerminal, ANewLineTakesTheLinkAndTheOldOneLeavesIt) {
    Folder folder;
    const std::string link = folder.path + "/line";
    auto old = LinkedPty::open(link, LiveLink::Replace);
    ASSERT_TRUE(old.pty) << old.error;
    auto renewed = LinkedPty::open(link, LiveLink::Replace);
    ASSERT_TRUE(renewed.pty) << renewed.error;
    EXPECT_NE(renewed.pty->path(), old.pty->path());
    EXPECT_EQ(linkTarget(link), renewed.pty->path());
    old.pty.reset();
    EXPECT_EQ(linkTarget(link), renewed.pty->path());
    EXPECT_FALSE(exists(link + ".new." + std::to_string(getpid())));
    renewed.pty.reset();
    EXPECT_FALSE(exists(link));
}
