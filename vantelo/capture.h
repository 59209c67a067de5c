// The capture: every byte of the link, both ways, as it crossed, appended to a
// pcapng file that Wireshark and tshark read, and that a replay plays again.
//
// One section per capture opened (a file already there gets a new section
// after its own). Three interfaces: the bytes from the cash register to the
// terminal (link type USER0), the bytes from the terminal to the cash register
// (USER1), each chunk read or written one packet with its wall-clock time in
// microseconds and its direction flag (outbound to the terminal, inbound
// from it, as the cash register sees the line), and the notes of the program that
// wrote the capture (USER2: the note's UTF-8 text as the packet). The line
// settings are in the first two interfaces' descriptions and speeds.
//
// The long answer's 55-character card field never reaches the file: its
// characters are written as '*', and the packet where they were says so in a
// comment, as does the packet of the frame's check byte (computed on the
// bytes as sent). Until a frame's 26th character shows whether it is the long
// form, the bytes from its 13th are held back (and every packet after them,
// so that the file stays in time order), at most kHoldBack; a frame that does
// not turn out a short answer within that is masked from its 13th character.
//
// The file follows the trace's rules (trace_file::open): a regular file of
// the user, never through a symbolic link, created 0600. Each block is
// appended whole or not at all, so a reader of a growing file sees whole
// blocks. A write never waits and never fails the caller: a block the file
// does not take is dropped and counted, and failure() says so once.
#pragma once

#include "line_framing.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantelo {

enum class CaptureDirection { ToTerminal, ToCashRegister };

// The interfaces of a section, in order; their link types are kUserLinkType + index.
enum class CaptureInterface : std::uint32_t { ToTerminal = 0, ToCashRegister = 1, Notes = 2 };
inline constexpr std::uint16_t kUserLinkType = 147; // LINKTYPE_USER0
inline constexpr char kMaskedCharacter = '*';

using CaptureClock = std::chrono::system_clock;

// "9600 bauds, 8 data bits, parity none, 1 stop bit(s)": the line as the
// capture describes it (its port is not said).
std::string describeLine(const LineSettings &line);

// Masks the card field of long answers in the bytes from the terminal, byte
// by byte, across chunks. Pure: no I/O, no clock.
class CardFieldMask {
public:
    enum class Verdict {
        Pass, // the byte goes as it is
        Hold, // the byte may be the card field's: wait for decide()
        Mask, // the byte is the card field's
    };
    struct Step {
        Verdict verdict = Verdict::Pass;
        // Set when this byte settles the held bytes: true to mask them.
        std::optional<bool> settleHeld;
        // Set on the check byte of a frame whose card field was masked: whether
        // it matched the frame as sent.
        std::optional<bool> maskedFrameCheck;
    };
    Step feed(std::uint8_t byte);
    // Gives up waiting for the frame's form (it stopped under way): the
    // caller masks the held bytes, and the rest of the frame's card field is
    // masked as it comes.
    void giveUp();
    bool holding() const { return holding_; }

private:
    enum class State { WaitStx, Body, Check };
    State state_ = State::WaitStx;
    std::size_t position_ = 0; // message characters of the frame so far
    std::uint8_t lrc_ = 0;
    bool holding_ = false;
    bool longForm_ = false;
    bool masked_ = false; // a byte of this frame was masked or will be
};

class CaptureFile {
public:
    // The longest time and the most bytes held back while a frame's form is unknown.
    static constexpr std::chrono::seconds kHoldBack{3};
    static constexpr std::size_t kHoldBackBytes = 64 * 1024;

    // Opens `path` for appending and writes a section header naming the
    // application and the line. Null when the file is refused or cannot be
    // written; `why` then says why.
    static std::unique_ptr<CaptureFile> open(const std::string &path, std::string_view application,
                                             const LineSettings &line, std::string *why = nullptr);
    ~CaptureFile(); // writes what is held back, masked
    CaptureFile(const CaptureFile &) = delete;
    CaptureFile &operator=(const CaptureFile &) = delete;

    // One chunk as it crossed the line.
    void bytes(CaptureDirection direction, const std::uint8_t *data, std::size_t size,
               CaptureClock::time_point at = CaptureClock::now());
    // A note of the program: a rule broken, the outcome of a request.
    void note(std::string_view text, CaptureClock::time_point at = CaptureClock::now());
    // Writes what is held back (masked when its frame is still unknown).
    void flush();

    // Deferred: bytes() and note() only queue their packets, and
    // writeQueued() writes them (those the mask lets go), in one write. The
    // library calls it before each read of the line, where the file's write
    // overlaps the terminal's turn instead of delaying the next byte out.
    void setDeferred(bool deferred) { deferred_ = deferred; }
    void writeQueued();

    // Once, after the first block dropped: a sentence for the trace or the user.
    std::optional<std::string> failure();
    std::uint64_t droppedBlocks() const { return dropped_; }

private:
    struct Packet {
        CaptureInterface interface = CaptureInterface::Notes;
        std::int64_t micros = 0;
        std::string data;
        std::string comment;
        std::size_t masked = 0; // characters of the card field written as '*'
    };
    CaptureFile(std::intptr_t file, std::string path);
    void settle(bool mask, Packet *current);
    void giveUpIfLong(std::int64_t micros);
    void queue(Packet packet);
    void drain(bool force);
    void writeBlocks(const std::string &blocks, std::size_t count);

    std::intptr_t file_;
    std::string path_;
    CardFieldMask mask_;
    std::deque<Packet> held_;
    std::size_t heldBytes_ = 0;
    // The bytes held for the mask: (packet index in held_, offset).
    std::vector<std::pair<std::size_t, std::size_t>> heldCard_;
    std::uint64_t dropped_ = 0;
    bool failureSaid_ = false;
    bool broken_ = false; // a piece of a block stayed: nothing more is written
    bool deferred_ = false;
    bool writing_ = false; // within writeQueued
};

// A chunk of a capture read back, for a replay.
struct CapturedChunk {
    CaptureDirection direction = CaptureDirection::ToTerminal;
    std::int64_t micros = 0; // wall clock, microseconds since 1970
    std::string data;
    std::string comment;
};
struct CaptureRead {
    std::vector<CapturedChunk> chunks; // the line's bytes of every section, in file order
    std::string error;                 // empty when the whole file was read
};
// Reads a capture of this format (another pcapng file gives an error: its
// interfaces are not the link's). A masked long answer whose check byte was
// good on the frame as sent gets the check byte of its masked form, so that
// a replay of it is a good frame.
CaptureRead readCapture(const std::string &path);

// One byte as a replay reports it: "0x05 <ENQ>", "0x41 'A'", "0xFF".
std::string replayByteText(std::uint8_t byte);

// The pcapng blocks, for the writer and for tests that build a capture.
namespace pcapng {
std::string sectionHeader(std::string_view application);
std::string interfaceDescription(std::uint16_t linkType, std::string_view name,
                                 std::string_view description, std::uint64_t bitsPerSecond);
std::string enhancedPacket(std::uint32_t interface, std::int64_t micros, std::string_view data,
                           std::uint32_t flags, std::string_view comment);
} // namespace pcapng

} // namespace vantelo
