// A new pseudo-terminal standing in for a serial line, for a program that
// opens a device by its path: the simulator's line and concert spy's side.
// We hold the master side and a descriptor of our own on the slave side; the
// program opens the slave, directly or through a symbolic link to it.
#pragma once

#include <memory>
#include <string>

namespace concert_pty {

// A link that already names a line still there.
enum class LiveLink {
    Replace, // taken over: ours, from the line a hangup replaces
    Refuse,  // left alone: another program's line, maybe in use
};

class LinkedPty {
public:
    struct Opened {
        std::unique_ptr<LinkedPty> pty; // empty: error says why
        std::string error;
    };

    // A new pseudo-terminal, both sides raw and the master non-blocking. With a
    // link (not empty): a symbolic link there to the slave side, made under
    // another name and renamed over any old one, so that the link never names
    // a dead line. A link path that is not a symbolic link is left alone, as
    // is one naming a live line when live is Refuse.
    static Opened open(const std::string &link, LiveLink live);
    // Closes both sides; removes the link when it still names this slave side
    // (a newer line may have taken the name since).
    ~LinkedPty();
    LinkedPty(const LinkedPty &) = delete;
    LinkedPty &operator=(const LinkedPty &) = delete;

    int master() const { return master_; }
    // Our own slave descriptor: while we hold it, a peer that closes the port
    // leaves a quiet line, not a master that reads EIO and polls POLLHUP
    // without pause, and the raw settings stay between openers. -1 when
    // holdSlave could not open it again.
    int slave() const { return slave_; }
    // The slave side's path, which the peer opens.
    const std::string &path() const { return path_; }
    // Opens our slave descriptor again, raw (after the peer hung the line up).
    void holdSlave();

private:
    explicit LinkedPty(std::string link) : link_(std::move(link)) {}

    std::string link_;
    std::string path_;
    int master_ = -1;
    int slave_ = -1;
    bool linked_ = false;
};

// Removes the symbolic link when it still names target.
void removeLinkTo(const std::string &link, const std::string &target);

} // namespace concert_pty
