// concert ports: the configured COM numbers in the order that decides, and
// the serial devices present, read from a device directory of the test's.
#include "ports.h"

#include "simulator_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace fs = std::filesystem;
using concert_cli::listPorts;

namespace {

// Pass-through to concert_cli::portsText: json true gives the one-object-per-line form, false the
// text for people.
std::string printed(const concert_cli::PortsListing &listing, bool json) {
    return concert_cli::portsText(listing, json);
}

} // namespace

TEST(ConcertPorts, ConfiguredInDecidingOrderAndDevicesPresent) {
    // The folder name carries the process id so that parallel runs of this test do not share
    // files; it is emptied first in case an earlier run left it behind.
    const fs::path root = fs::path(testing::TempDir()) / ("ports-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "dev" / "serial" / "by-id");
    // ttyS0 and tty1 are made as well, so the count of four present devices below shows that they
    // are not listed.
    for (const char *name : {"ttyUSB1", "ttyUSB0", "ttyACM0", "ttyS0", "tty1"})
        std::ofstream(root / "dev" / name);
    fs::create_symlink(root / "dev" / "ttyUSB1", root / "dev" / "serial" / "by-id" / "usb-FTDI_1");
    const std::string user = (root / "user.conf").string();
    const std::string system = (root / "system.conf").string();
    // The user file's lines: 1 COM2 with spaces around '=', 2 COM1, 3 a line without '=', which
    // the notes report as ignored.
    std::ofstream(user) << "COM2 = " << (root / "dev" / "ttyUSB0").string()
                        << "\nCOM1=/dev/gone\nnonsense\n";
    std::ofstream(system)
        << "COM1=rfc2217://[::1]:2000\nCOM4=socket://127.0.0.1:7000\nCOM5=socket://127.0.0.1\n";
    // Inherited VANTELO_COMn variables would add entries, so all 99 are cleared before the one
    // this test sets.
    for (int n = 1; n <= 99; ++n)
        unsetenv(("VANTELO_COM" + std::to_string(n)).c_str());
    const std::string unplugged = (root / "dev" / "ttyUSB9").string();
    // ttyUSB9 is never created, so the entry from the environment is marked absent.
    concert_test::ScopedEnv com("VANTELO_COM1", unplugged);

    // For one port the environment comes first, then the files in the order given here, user
    // before system; ports ascend (1, 2, 4, 5).
    const auto listing = listPorts({user, system}, (root / "dev").string());
    const struct {
        int port;
        std::string device;
        std::string source;
    } expected[] = {{1, unplugged, "environment VANTELO_COM1"},
                    {1, "/dev/gone", user},
                    {1, "rfc2217://[::1]:2000", system},
                    {2, (root / "dev" / "ttyUSB0").string(), user},
                    {4, "socket://127.0.0.1:7000", system},
                    {5, "socket://127.0.0.1", system}};
    // COM1 appears three times, once per source; COM5 is still listed although a note rejects its
    // address.
    ASSERT_EQ(listing.configured.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(listing.configured[i].portNumber, expected[i].port) << i;
        EXPECT_EQ(listing.configured[i].device, expected[i].device) << i;
        EXPECT_EQ(listing.configured[i].source, expected[i].source) << i;
    }
    ASSERT_EQ(listing.notes.size(), 2u);
    EXPECT_NE(listing.notes[0].find("user.conf:3: ignored"), std::string::npos);
    EXPECT_EQ(listing.notes[1], system + ":3: COM5 socket://127.0.0.1 is no device server's "
                                         "address: no port after the host (HOST:PORT)");

    // The by-id link comes first and names its target, ttyUSB1; the plain nodes follow.
    ASSERT_EQ(listing.present.size(), 4u); // never ttyS0 nor tty1
    EXPECT_EQ(listing.present[0].path, (root / "dev" / "serial" / "by-id" / "usb-FTDI_1").string());
    EXPECT_EQ(listing.present[0].target, (root / "dev" / "ttyUSB1").string());
    EXPECT_EQ(listing.present[1].path, (root / "dev" / "ttyUSB0").string());
    EXPECT_EQ(listing.present[2].path, (root / "dev" / "ttyUSB1").string());
    EXPECT_EQ(listing.present[3].path, (root / "dev" / "ttyACM0").string());

    const std::string text = printed(listing, false);
    // /dev/gone is marked absent and overridden, because the environment's COM1 comes first.
    EXPECT_NE(text.find("COM1  /dev/gone [absent]  (" + user + ":2, overridden"), std::string::npos)
        << text;
    // A URL is never checked against the device folder, so it carries no [absent] mark.
    EXPECT_EQ(text.find("rfc2217://[::1]:2000 [absent]"), std::string::npos) << text;
    const std::string json = printed(listing, true);
    // An environment entry has no file line, so its line is 0.
    EXPECT_NE(json.find("{\"port\":1,\"device\":\"" + unplugged +
                        "\",\"source\":\"environment VANTELO_COM1\",\"line\":0,\"used\":true,"
                        "\"absent\":true}\n"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("{\"port\":4,\"device\":\"socket://127.0.0.1:7000\",\"source\":\"" +
                        system + "\",\"line\":2,\"used\":true,\"absent\":false}\n"),
              std::string::npos)
        << json;
    fs::remove_all(root);
}

TEST(ConcertPorts, ANameCannotForgeALine) {
    for (int n = 1; n <= 99; ++n)
        unsetenv(("VANTELO_COM" + std::to_string(n)).c_str());
    // A CR LF inside the value must not start a new output line.
    concert_test::ScopedEnv com("VANTELO_COM7", "socket://h:1\r\ninjected");
    // With no config files and no device folder, only the environment's entry is listed.
    const auto listing = listPorts({}, "/nonexistent");
    const std::string text = printed(listing, false);
    EXPECT_EQ(text.find("\ninjected"), std::string::npos) << text;
    EXPECT_NE(text.find("COM7  socket://h:1\\u000d\\u000ainjected"), std::string::npos) << text;
    // The note on the URL that cannot be opened quotes it the same way.
    EXPECT_NE(text.find("note: environment VANTELO_COM7: COM7 socket://h:1\\u000d\\u000ainjected"),
              std::string::npos)
        << text;
}
