// A user account of its own for a test that needs a second user (as root):
// made with useradd under a unique name, removed with userdel at the end.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

namespace concert_test {

class TestUser {
public:
    // `home`: the account's home folder (not created here); empty: /nonexistent.
    explicit TestUser(const std::string &home = {}) {
        static int count = 0;
        name_ = "vt" + std::to_string(::getpid()) + "x" + std::to_string(++count);
        const std::string command = "useradd --no-create-home --no-user-group --shell /bin/false"
                                    " --home-dir '" +
                                    (home.empty() ? std::string("/nonexistent") : home) + "' " +
                                    name_ + " >/dev/null 2>&1";
        if (::geteuid() != 0 || std::system(command.c_str()) != 0)
            return;
        if (const passwd *entry = ::getpwnam(name_.c_str())) {
            uid_ = entry->pw_uid;
            gid_ = entry->pw_gid;
        }
    }
    ~TestUser() {
        if (uid_)
            (void)std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
    }
    TestUser(const TestUser &) = delete;
    TestUser &operator=(const TestUser &) = delete;

    // False when not root or useradd failed: the test skips then.
    bool made() const { return uid_.has_value(); }
    uid_t uid() const { return *uid_; }
    gid_t gid() const { return gid_; }
    const std::string &name() const { return name_; }

private:
    std::string name_;
    std::optional<uid_t> uid_;
    gid_t gid_ = 0;
};

} // namespace concert_test
