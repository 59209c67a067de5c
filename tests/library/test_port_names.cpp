// Which device COM<n> names: the environment, the user's ports file, the
// system's, then /dev/ttyS<n-1>.
#include "port_names.h"
#include "pty.h"

#include <vantelo.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include <sys/stat.h>

using namespace vantelo;
namespace fs = std::filesystem;

namespace {

// Sets or clears an environment variable for one scope.
class Env {
public:
    // Saves any previous value before changing it, so the destructor can restore it; the name
    // pointer is stored, not copied, and must outlive the object.
    Env(const char *name, const char *value) : name_(name) {
        if (const char *old = std::getenv(name))
            old_ = old;
        // A null value unsets the variable, which is how the tables express "unset".
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~Env() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char *name_;
    std::optional<std::string> old_;
};

class PortsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the six X in place, giving each test its own directory; both file paths
        // sit under it, and TearDown removes the directory with everything in it.
        char pattern[] = "/tmp/ports-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        files = {(dir / "user.conf").string(), (dir / "system.conf").string()};
    }
    void TearDown() override { fs::remove_all(dir); }
    // Opened in binary mode, so CR LF and byte-order marks in the test texts reach the file
    // unchanged.
    static void write(const std::string &path, const std::string &text) {
        std::ofstream(path, std::ios::binary) << text;
    }

    fs::path dir;
    PortsFiles files;
};

TEST_F(PortsFile, TableOfFiles) {
    struct Case {
        const char *name;
        std::optional<std::string> user, system;
        const char *environment; // VANTELO_COM3, null: unset
        std::string device;
        std::vector<std::string> notes; // "user:<line>" or "system:<line>"
    };
    const std::vector<Case> cases = {
        {"nothing anywhere", {}, {}, nullptr, "/dev/ttyS2", {}},
        {"empty files", "", "", nullptr, "/dev/ttyS2", {}},
        {"blanks around '=' and a comment",
         "  COM3 =\t/dev/serial/by-id/usb-FTDI-if00  # the counter's adapter\n",
         {},
         nullptr,
         "/dev/serial/by-id/usb-FTDI-if00",
         {}},
        {"comments, blank lines, CR LF, no final newline",
         "# ports\r\n\r\n   \r\n#COM3=/dev/commented\r\nCOM1=/dev/ttyUSB1\r\nCOM3=/dev/ttyUSB3",
         {},
         nullptr,
         "/dev/ttyUSB3",
         {}},
        {"bad lines are noted and skipped, the good one is used",
         "COM3 /dev/ttyUSB0\n"     // 1: no '='
         "COM0=/dev/ttyUSB0\n"     // 2
         "COM100=/dev/ttyUSB0\n"   // 3
         "COM03=/dev/ttyUSB0\n"    // 4: leading zero
         "com3=/dev/ttyUSB0\n"     // 5
         "COM3=ttyUSB0\n"          // 6: relative
         "COM3=\n"                 // 7
         "=/dev/ttyUSB0\n"         // 8
         "COM3=/dev/ttyACM0\n"     // 9: good
         "COM3=/dev/ttyACM1\n"     // 10: repeated
         "COM4=/dev/tty\x01USB\n", // 11: control character
         {},
         nullptr,
         "/dev/ttyACM0",
         {"user:1", "user:2", "user:3", "user:4", "user:5", "user:6", "user:7", "user:8", "user:10",
          "user:11"}},
        {"user over system", "COM3=/dev/user", "COM3=/dev/system", nullptr, "/dev/user", {}},
        {"the system's file is not read when the user's names the port",
         "COM3=/dev/user",
         "nonsense",
         nullptr,
         "/dev/user",
         {}},
        {"the system's file for a port the user's does not name",
         "COM1=/dev/user\nbad\n",
         "COM3 = /dev/system\nworse\n",
         nullptr,
         "/dev/system",
         {"user:2", "system:2"}},
        {"neither names it", "COM1=/dev/a", "COM2=/dev/b", nullptr, "/dev/ttyS2", {}},
        {"a byte-order mark before the first line is skipped",
         "\xEF\xBB\xBF"
         "COM3=/dev/user\n",
         "COM3=/dev/system",
         nullptr,
         "/dev/user",
         {}},
        {"one further on is part of its line",
         "COM1=/dev/a\n\xEF\xBB\xBF"
         "COM3=/dev/b\n",
         {},
         nullptr,
         "/dev/ttyS2",
         {"user:2"}},
        {"environment over both",
         "COM3=/dev/user",
         "COM3=/dev/system",
         "/dev/pts/9",
         "/dev/pts/9",
         {}},
        {"an empty environment variable counts as unset",
         "COM3=/dev/user",
         {},
         "",
         "/dev/user",
         {}},
    };
    // Both files are removed first, so a row without one finds it missing; the Env of each pass
    // restores VANTELO_COM3 when the pass ends.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(files.user);
        fs::remove(files.system);
        if (c.user)
            write(files.user, *c.user);
        if (c.system)
            write(files.system, *c.system);
        Env env("VANTELO_COM3", c.environment);
        // When nothing names port 3, the result is /dev/ttyS2, the port number minus one.
        const DeviceLookup got = lookUpDevice(3, files);
        EXPECT_EQ(got.path, c.device);
        // Notes are matched by prefix only: the path, the line number and ": ignored: ". The
        // reason text after that is not compared.
        std::vector<std::string> expected;
        for (const auto &n : c.notes) {
            const auto colon = n.find(':');
            expected.push_back((n.substr(0, colon) == "user" ? files.user : files.system) + ":" +
                               n.substr(colon + 1) + ": ignored: ");
        }
        ASSERT_EQ(got.notes.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_TRUE(got.notes[i].starts_with(expected[i])) << got.notes[i];
    }
}

// A FIFO, a directory or an oversized file is not read (a FIFO opened for
// reading without O_NONBLOCK would wait for a writer forever), and the next
// file still counts.
// A number outside 1..99 names nothing: no variable, no file is read (the
// environment name and the /dev/ttyS<n-1> fallback would overflow at INT_MIN).
TEST_F(PortsFile, NumbersOutsideTheRangeNameNoDevice) {
    // The user's file holds only bad lines, so empty notes for every number show the file was
    // never read.
    write(files.user, "nonsense\nCOM0=/dev/a\n");
    for (const int n :
         {std::numeric_limits<int>::min(), -1, 0, 100, std::numeric_limits<int>::max()}) {
        SCOPED_TRACE(n);
        const DeviceLookup got = lookUpDevice(n, files);
        EXPECT_EQ(got.path, "");
        EXPECT_TRUE(got.notes.empty());
    }
}

TEST_F(PortsFile, OnlyBoundedRegularFilesAreRead) {
    Env env("VANTELO_COM3", nullptr);
    write(files.system, "COM3=/dev/system\n");
    const std::string mapping = "COM3=/dev/user\n";

    // A FIFO in place of the user's file is refused with a note, and the system's file still gives
    // the device.
    ASSERT_EQ(mkfifo(files.user.c_str(), 0600), 0);
    DeviceLookup got = lookUpDevice(3, files);
    EXPECT_EQ(got.path, "/dev/system");
    ASSERT_EQ(got.notes.size(), 1u);
    EXPECT_EQ(got.notes[0], files.user + ": not read: not a regular file");

    fs::remove(files.user);
    fs::create_directory(files.user);
    EXPECT_EQ(lookUpDevice(3, files).path, "/dev/system");
    fs::remove(files.user);

    // At the cap the file is read whole, its last line included; one byte more
    // and it is refused.
    const std::string padding = std::string(kMaxPortsFileSize - mapping.size() - 1, '#') + "\n";
    // padding plus mapping is exactly kMaxPortsFileSize bytes, with the mapping on the last line;
    // the extra '#' below makes the file one byte over.
    write(files.user, padding + mapping);
    got = lookUpDevice(3, files);
    EXPECT_EQ(got.path, "/dev/user");
    EXPECT_TRUE(got.notes.empty());
    // Refused with a note naming the 65536-byte cap; the system's file is used instead.
    write(files.user, "#" + padding + mapping);
    got = lookUpDevice(3, files);
    EXPECT_EQ(got.path, "/dev/system");
    ASSERT_EQ(got.notes.size(), 1u);
    EXPECT_NE(got.notes[0].find("larger than 65536 bytes"), std::string::npos);
}

// XDG_CONFIG_HOME counts only when it is absolute. When it is empty, relative or unset,
// HOME/.config is used, and with no usable HOME either, the user file is the empty path. The
// system file never changes.
TEST(PortsFiles, UserFileFollowsTheXdgRules) {
    struct Case {
        const char *config, *home;
        std::string user;
    };
    const Case cases[] = {
        {"/cfg", "/home/op", "/cfg/vantelo/ports.conf"},
        {nullptr, "/home/op", "/home/op/.config/vantelo/ports.conf"},
        {"", "/home/op", "/home/op/.config/vantelo/ports.conf"},
        {"relative/cfg", "/home/op", "/home/op/.config/vantelo/ports.conf"},
        {"relative/cfg", nullptr, ""},
        {nullptr, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << (c.config ? c.config : "(unset)") << " " << (c.home ? c.home : "(unset)"));
        Env config("XDG_CONFIG_HOME", c.config);
        Env home("HOME", c.home);
        const PortsFiles files = defaultPortsFiles();
        EXPECT_EQ(files.user, c.user);
        EXPECT_EQ(files.system, "/etc/vantelo/ports.conf");
    }
}

// Through the library: the user's file names the pseudo-terminal, and its bad
// line reaches the trace when the link is opened.
TEST_F(PortsFile, TheLibraryOpensTheDeviceTheFileNamesAndTracesBadLines) {
    constexpr int kPort = 44;
    vantelo::testing::Pty pty(kPort);
    const std::string device = pty.path();
    // Clearing the variable the Pty set makes the ports file the only source of the device.
    Env com("VANTELO_COM44", nullptr); // the pty set it: here the file must name the device
    fs::create_directories(dir / "config/vantelo");
    write((dir / "config/vantelo/ports.conf").string(),
          "COM44 " + device + "\nCOM44 = " + device + "\n");
    Env config("XDG_CONFIG_HOME", (dir / "config").c_str());
    const std::string tracePath = (dir / "trace.log").string();
    Env trace("VANTELO_TRACE", tracePath.c_str());

    // The link is opened through the public entry point with the XDG and trace variables set
    // above, then closed again before the trace file is read.
    ASSERT_EQ(InitialiseConcert(kPort, 9600, 8, 3, 1), VANTELO_INIT_OK);
    FinaliseConcert();

    std::ifstream in(tracePath);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("-- ports file " + (dir / "config/vantelo/ports.conf").string() +
                              ":1: ignored"),
              std::string::npos)
        << text.str();
    EXPECT_NE(text.str().find("open COM44 9600 8 3 1: " + device), std::string::npos) << text.str();
}

} // namespace
