/*
 * Writes the link's bytes as a little-endian pcapng capture and reads such a capture back. The
 * `put*`, `pad`, `putOption` and `block` helpers build each block in memory, and the `pcapng`
 * functions assemble the three block kinds from them. `CardFieldMask` follows the terminal's
 * frames byte by byte and gives each byte a verdict. `CaptureFile` queues every chunk and note as
 * a `Packet` in `held_` and records undecided bytes in `heldCard_`; it settles them when the mask,
 * a time or size limit, or a forced drain decides, and writes the settled prefix of the queue in
 * one call. `readCapture` walks the blocks back into chunks and then recomputes the check bytes of
 * masked frames.
 */
#include "capture.h"

#include "frames.h"
#include "line_framing.h"
#include "trace_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace vantelo {

namespace {

// The long answer's card field: message characters 12 to 66.
constexpr std::size_t kCardFieldStart = 12;
// The end is exclusive: positions 12 to 66 make 55 characters, which the static_assert pins down.
constexpr std::size_t kCardFieldEnd = kCardFieldStart + kLongAnswerExtraLength;
static_assert(kCardFieldEnd == 67);

// Every writer here is little-endian, as the byte-order magic in the section header declares and
// as `getU32` reads it back: 0x1234 becomes 0x34 then 0x12.
void putU16(std::string &out, std::uint16_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8);
}

void putU32(std::string &out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out += static_cast<char>((value >> shift) & 0xFF);
}

void putU64(std::string &out, std::uint64_t value) {
    putU32(out, static_cast<std::uint32_t>(value));
    putU32(out, static_cast<std::uint32_t>(value >> 32));
}

// pcapng aligns every field group to 32 bits: a 7-byte string gets one zero, an 8-byte one gets
// none.
void pad(std::string &out) {
    while (out.size() % 4 != 0)
        out += '\0';
}

// An empty value writes no option at all, so an empty name or comment costs nothing. The length
// field holds the unpadded size: "ab" gives code, length 2, 'a', 'b' and two zeros, 8 bytes in
// all.
void putOption(std::string &out, std::uint16_t code, std::string_view value) {
    if (value.empty())
        return;
    putU16(out, code);
    putU16(out, static_cast<std::uint16_t>(value.size()));
    out += value;
    pad(out);
}

// Type, total length, body, total length again.
std::string block(std::uint32_t type, std::string body) {
    pad(body);
    // The total covers type, both length fields and the padded body: a 5-byte body pads to 8, so
    // the total is 20. The trailing copy is what `readCapture` checks a block's end against.
    const auto total = static_cast<std::uint32_t>(body.size() + 12);
    std::string out;
    out.reserve(total);
    putU32(out, type);
    putU32(out, total);
    out += body;
    putU32(out, total);
    return out;
}

void endOptions(std::string &out) {
    // Code 0 and length 0, written as one 32-bit zero.
    putU32(out, 0); // opt_endofopt
}

// epb_flags: the direction as the cash register sees the line.
constexpr std::uint32_t kInbound = 1;
constexpr std::uint32_t kOutbound = 2;

// A note's text beyond this many bytes is cut off before it is queued.
constexpr std::size_t kMaxNote = 4000;

} // namespace

namespace pcapng {

// The all-ones section length means "not given", so a reader walks blocks instead of jumping; that
// is what lets sections be appended after an existing file's own.
std::string sectionHeader(std::string_view application) {
    std::string body;
    putU32(body, 0x1A2B3C4D); // byte-order magic
    putU16(body, 1);          // version 1.0
    putU16(body, 0);
    putU64(body, ~std::uint64_t{0}); // section length not given
    putOption(body, 4, application); // shb_userappl
    endOptions(body);
    return block(0x0A0D0D0A, std::move(body));
}

// A snapshot length of 0 means no limit. `if_speed` appears only for a positive speed, so the
// notes interface has none. `if_tsresol` 6 sets timestamp units to 10^-6 s, matching the
// microseconds stamped below.
std::string interfaceDescription(std::uint16_t linkType, std::string_view name,
                                 std::string_view description, std::uint64_t bitsPerSecond) {
    std::string body;
    putU16(body, linkType);
    putU16(body, 0);
    putU32(body, 0);                 // no snapshot length
    putOption(body, 2, name);        // if_name
    putOption(body, 3, description); // if_description
    if (bitsPerSecond > 0) {
        std::string speed;
        putU64(speed, bitsPerSecond);
        putOption(body, 8, speed); // if_speed
    }
    putOption(body, 9, std::string_view("\x06", 1)); // if_tsresol: microseconds
    endOptions(body);
    return block(1, std::move(body));
}

// The 64-bit timestamp goes high word first. Captured and original lengths are both the data size,
// since nothing is cut. Flags 0 (notes) leave `epb_flags` out, and an empty comment leaves
// `opt_comment` out.
std::string enhancedPacket(std::uint32_t interface, std::int64_t micros, std::string_view data,
                           std::uint32_t flags, std::string_view comment) {
    std::string body;
    const auto stamp = static_cast<std::uint64_t>(micros);
    putU32(body, interface);
    putU32(body, static_cast<std::uint32_t>(stamp >> 32));
    putU32(body, static_cast<std::uint32_t>(stamp));
    putU32(body, static_cast<std::uint32_t>(data.size()));
    putU32(body, static_cast<std::uint32_t>(data.size()));
    body += data;
    pad(body);
    putOption(body, 1, comment); // opt_comment
    if (flags != 0) {
        std::string value;
        putU32(value, flags);
        putOption(body, 2, value); // epb_flags
    }
    endOptions(body);
    return block(6, std::move(body));
}

} // namespace pcapng

// A parity or stop-bit value outside the named enumerators is printed as "unknown" or "?" rather
// than being handed to the name functions.
std::string describeLine(const LineSettings &line) {
    std::string text = std::to_string(line.speed) + " bauds, " + std::to_string(line.dataBits) +
                       " data bits, parity ";
    const bool parityKnown = line.parity >= Parity::Even && line.parity <= Parity::Space;
    text += parityKnown ? std::string(parityName(line.parity)) : "unknown";
    const bool stopKnown = line.stopBits >= StopBits::One && line.stopBits <= StopBits::Two;
    text += ", ";
    text += stopKnown ? std::string(stopBitsName(line.stopBits)) : "?";
    text += " stop bit(s)";
    return text;
}

// Position counts message characters only: STX, ETX and the check byte are not counted. The LRC
// XORs every byte after STX up to and including ETX, which is the value the check byte is compared
// with.
CardFieldMask::Step CardFieldMask::feed(std::uint8_t byte) {
    Step step;
    switch (state_) {
    case State::WaitStx:
        if (byte == ctl::STX) {
            state_ = State::Body;
            position_ = 0;
            lrc_ = 0;
            longForm_ = false;
            masked_ = false;
        }
        return step;
    case State::Check:
        state_ = State::WaitStx;
        // The check byte is judged only for frames with a masked byte, so only those packets carry
        // a check-byte comment.
        if (masked_)
            step.maskedFrameCheck = byte == lrc_;
        // A check byte may be STX: it starts no frame, as FrameReader reads it.
        return step;
    case State::Body:
        break;
    }
    // A second STX inside a frame restarts it. Bytes still held are settled with true, meaning
    // masked, because the frame they belonged to was cut short.
    if (byte == ctl::STX) {
        // A new frame: what was held cannot be told a short answer any more.
        if (holding_) {
            step.settleHeld = true;
            holding_ = false;
        }
        position_ = 0;
        lrc_ = 0;
        longForm_ = false;
        masked_ = false;
        return step;
    }
    lrc_ ^= byte;
    if (byte == ctl::ETX) {
        state_ = State::Check;
        if (holding_) {
            // Only a message of the short answer's length is let through.
            step.settleHeld = position_ != kAnswerLength;
            masked_ = *step.settleHeld;
            holding_ = false;
        }
        return step;
    }
    // Short form: positions from `kCardFieldStart` up to `kAnswerLength` are held. At position
    // `kAnswerLength` the frame is known to be long: the held bytes settle as masked and this byte
    // and every later one below `kCardFieldEnd` are masked. Bytes from `kCardFieldEnd` on pass.
    const std::size_t at = position_++;
    if (longForm_) {
        if (at < kCardFieldEnd) {
            step.verdict = Verdict::Mask;
            masked_ = true;
        }
    } else if (at >= kCardFieldStart && at < kAnswerLength) {
        holding_ = true;
        step.verdict = Verdict::Hold;
    } else if (at == kAnswerLength) {
        // A 26th character: the long form.
        longForm_ = true;
        masked_ = true;
        step.settleHeld = true;
        holding_ = false;
        step.verdict = Verdict::Mask;
    }
    return step;
}

// Acts only while bytes are held; the caller masks those itself. Setting `longForm_` masks the
// frame's later bytes up to `kCardFieldEnd`, and ETX no longer settles anything since `holding_`
// is false.
void CardFieldMask::giveUp() {
    if (!holding_)
        return;
    holding_ = false;
    // What comes next of this frame is masked too, as a long answer's would be.
    longForm_ = true;
    masked_ = true;
}

// Private: only `open` builds one, after the header has been written.
CaptureFile::CaptureFile(std::intptr_t file, std::string path)
    : file_(file), path_(std::move(path)) {}

// `why` is filled by `trace_file::open` on a refused file, or here on a short header write. The
// interfaces are written in `CaptureInterface` order, so a packet's interface index is its enum
// value. A non-positive speed becomes 0 and leaves `if_speed` out.
std::unique_ptr<CaptureFile> CaptureFile::open(const std::string &path,
                                               std::string_view application,
                                               const LineSettings &line, std::string *why) {
    const trace_file::Handle file = trace_file::open(path, why);
    if (file == trace_file::kNone)
        return nullptr;
    std::unique_ptr<CaptureFile> capture(new CaptureFile(file, path));
    const std::string settings = describeLine(line);
    const auto speed = static_cast<std::uint64_t>(line.speed > 0 ? line.speed : 0);
    std::string header = pcapng::sectionHeader(application);
    header +=
        pcapng::interfaceDescription(kUserLinkType, "cash register to terminal", settings, speed);
    header += pcapng::interfaceDescription(kUserLinkType + 1, "terminal to cash register", settings,
                                           speed);
    header += pcapng::interfaceDescription(kUserLinkType + 2, "notes", settings, 0);
    // One write: a reader never sees a section without its interfaces.
    if (trace_file::write(file, header) != trace_file::Written::Whole) {
        if (why)
            *why = "the file does not take the capture's header";
        // Destroying `capture` runs the destructor, which finds nothing queued and closes the
        // handle.
        return nullptr; // closes the file
    }
    return capture;
}

// A forced drain masks whatever is still undecided, so nothing of a card field can leave unmasked
// at close.
CaptureFile::~CaptureFile() {
    try {
        drain(true);
    } catch (...) {
        // Out of memory: what was held back is lost, the file keeps whole blocks.
    }
    trace_file::close(file_);
}

// An index below `held_.size()` names a queued packet. An index equal to it names the packet
// `bytes` is still filling, passed as `current`. Called with null, every entry must refer to a
// queued packet. With `mask` false the positions are only forgotten and the bytes stay as sent.
void CaptureFile::settle(bool mask, Packet *current) {
    for (const auto &[index, offset] : heldCard_) {
        Packet &packet = index < held_.size() ? held_[index] : *current;
        if (mask) {
            packet.data[offset] = kMaskedCharacter;
            ++packet.masked;
        }
    }
    heldCard_.clear();
}

void CaptureFile::bytes(CaptureDirection direction, const std::uint8_t *data, std::size_t size,
                        CaptureClock::time_point at) {
    // An empty chunk makes no packet.
    if (size == 0)
        return;
    Packet packet;
    packet.interface = direction == CaptureDirection::ToTerminal ? CaptureInterface::ToTerminal
                                                                 : CaptureInterface::ToCashRegister;
    packet.micros =
        std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
    // The hold limit is checked against this chunk's time before its bytes are fed, so bytes held
    // from earlier chunks are settled first.
    giveUpIfLong(packet.micros);
    packet.data.assign(reinterpret_cast<const char *>(data), size);
    // Only the terminal's bytes go through the mask; the cash register's pass as they are.
    if (direction == CaptureDirection::ToCashRegister) {
        for (std::size_t i = 0; i < size; ++i) {
            const CardFieldMask::Step step = mask_.feed(data[i]);
            if (step.settleHeld)
                settle(*step.settleHeld, &packet);
            if (step.verdict == CardFieldMask::Verdict::Hold) {
                // `held_.size()` is the index this packet will have once queued.
                heldCard_.emplace_back(held_.size(), i);
            } else if (step.verdict == CardFieldMask::Verdict::Mask) {
                packet.data[i] = kMaskedCharacter;
                ++packet.masked;
            }
            if (step.maskedFrameCheck) {
                if (!packet.comment.empty())
                    packet.comment += "; ";
                // Several masked frames in one chunk give several sentences, joined by "; ".
                packet.comment += *step.maskedFrameCheck ? "check byte: good on the frame as sent"
                                                         : "check byte: bad on the frame as sent";
            }
        }
    }
    queue(std::move(packet));
}

void CaptureFile::note(std::string_view text, CaptureClock::time_point at) {
    Packet packet;
    packet.interface = CaptureInterface::Notes;
    packet.micros =
        std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
    giveUpIfLong(packet.micros);
    packet.data = text.substr(0, kMaxNote);
    queue(std::move(packet));
}

// The wait is measured from the oldest queued packet's wall-clock stamp. Example: oldest at
// 1,000,000 µs, this one at 4,500,000 µs gives a 3.5 s wait, over `kHoldBack`, so the held bytes
// are masked.
void CaptureFile::giveUpIfLong(std::int64_t micros) {
    if (heldCard_.empty() || held_.empty())
        return;
    const auto waited = std::chrono::microseconds(micros - held_.front().micros);
    if (waited > kHoldBack || heldBytes_ > kHoldBackBytes) {
        mask_.giveUp();
        settle(true, nullptr);
    }
}

void CaptureFile::flush() {
    drain(true);
}

void CaptureFile::queue(Packet packet) {
    // `heldBytes_` sums the data of every queued packet and is taken down again in `drain`.
    heldBytes_ += packet.data.size();
    held_.push_back(std::move(packet));
    drain(false);
}

void CaptureFile::drain(bool force) {
    if (force && !heldCard_.empty()) {
        mask_.giveUp();
        settle(true, nullptr);
    }
    // Everything before the first packet that holds an undecided byte.
    const std::size_t ready = heldCard_.empty() ? held_.size() : heldCard_.front().first;
    // In deferred mode only `writeQueued` or a forced drain writes.
    if (ready == 0 || (deferred_ && !force && !writing_))
        return;
    // One write for all of them: a system call less per chunk on the line's path.
    std::string blocks;
    for (std::size_t i = 0; i < ready; ++i) {
        Packet &packet = held_.front();
        std::string comment;
        if (packet.masked > 0)
            comment = "card field masked: " + std::to_string(packet.masked) + " character(s) " +
                      "written as '" + kMaskedCharacter + "'";
        if (!packet.comment.empty())
            comment += (comment.empty() ? "" : "; ") + packet.comment;
        // Notes get flags 0, so their blocks carry no `epb_flags`.
        const std::uint32_t flags = packet.interface == CaptureInterface::ToTerminal ? kOutbound
                                    : packet.interface == CaptureInterface::ToCashRegister
                                        ? kInbound
                                        : 0;
        blocks += pcapng::enhancedPacket(static_cast<std::uint32_t>(packet.interface),
                                         packet.micros, packet.data, flags, comment);
        heldBytes_ -= packet.data.size();
        held_.pop_front();
    }
    for (auto &entry : heldCard_)
        entry.first -= ready;
    // The packets leave the queue whether or not the write succeeds; a failed write only counts
    // them.
    writeBlocks(blocks, ready);
}

void CaptureFile::writeQueued() {
    writing_ = true;
    drain(false);
    writing_ = false;
}

void CaptureFile::writeBlocks(const std::string &blocks, std::size_t count) {
    // After a partial write nothing more is tried: each later batch is counted as dropped
    // unwritten.
    if (broken_) {
        dropped_ += count;
        return;
    }
    const trace_file::Written written = trace_file::write(file_, blocks);
    if (written == trace_file::Written::Whole)
        return;
    dropped_ += count;
    // A piece that could not be cut off again would make the rest unreadable.
    if (written == trace_file::Written::Piece)
        broken_ = true;
}

// Speaks once: later drops only raise the count in `droppedBlocks`. The count is in packets.
std::optional<std::string> CaptureFile::failure() {
    if (dropped_ == 0 || failureSaid_)
        return std::nullopt;
    failureSaid_ = true;
    return "the capture " + path_ + " does not take more blocks (" + std::to_string(dropped_) +
           " lost so far); the link goes on without it";
}

namespace {

// Bytes 04 03 02 01 read as 0x01020304.
std::uint32_t getU32(std::string_view s, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return value;
}

// The check bytes of masked frames that were good as sent, made good on the
// masked bytes (the terminal's direction only).
void restoreCheckBytes(std::vector<CapturedChunk> &chunks) {
    // The state runs across chunks, as the mask's did. The LRC is recomputed on the bytes as
    // stored, masked, and replaces the check byte only in a chunk whose comment says the frame was
    // good as sent. A check byte that is STX starts no frame here either.
    enum class State { WaitStx, Body, Check } state = State::WaitStx;
    std::uint8_t lrc = 0;
    for (auto &chunk : chunks) {
        if (chunk.direction != CaptureDirection::ToCashRegister)
            continue;
        const bool wasGood =
            chunk.comment.find("check byte: good on the frame as sent") != std::string::npos;
        for (char &c : chunk.data) {
            const auto byte = static_cast<std::uint8_t>(c);
            switch (state) {
            case State::WaitStx:
                if (byte == ctl::STX) {
                    state = State::Body;
                    lrc = 0;
                }
                break;
            case State::Body:
                if (byte == ctl::STX) {
                    lrc = 0;
                    break;
                }
                lrc ^= byte;
                if (byte == ctl::ETX)
                    state = State::Check;
                break;
            case State::Check:
                state = State::WaitStx;
                if (wasGood)
                    c = static_cast<char>(lrc);
                break;
            }
        }
    }
}

} // namespace

CaptureRead readCapture(const std::string &path) {
    CaptureRead read;
    // Cleared so that a failure leaving `errno` untouched does not report an earlier error.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int why = errno;
        read.error = "cannot be opened";
        if (why != 0)
            read.error += " (" + std::string(std::strerror(why)) + ")";
        return read;
    }
    // The whole file is read into memory before any block is parsed.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::uint16_t> linkTypes; // of the section being read
    bool section = false;
    std::size_t at = 0;
    // The result returned on a fault keeps the chunks read before it, without their check bytes
    // restored.
    const auto fail = [&](const std::string &why) {
        read.error = why + " at offset " + std::to_string(at);
        return read;
    };
    while (at < bytes.size()) {
        if (bytes.size() - at < 12)
            return fail("a block cut short");
        const std::uint32_t type = getU32(bytes, at);
        const std::uint32_t total = getU32(bytes, at + 4);
        // A block must be at least 12 bytes and a multiple of 4, fit in what remains, and end with
        // the same total as it began.
        if (total < 12 || total % 4 != 0 || total > bytes.size() - at ||
            getU32(bytes, at + total - 4) != total)
            return fail("a block of a wrong length");
        const std::string_view body = std::string_view(bytes).substr(at + 8, total - 12);
        if (type == 0x0A0D0D0A) {
            if (body.size() < 16 || getU32(body, 0) != 0x1A2B3C4D)
                return fail("not a little-endian pcapng section");
            section = true;
            // Interface indexes restart with each section.
            linkTypes.clear();
        } else if (!section) {
            return fail("not a pcapng file");
        } else if (type == 1) {
            if (body.size() < 8)
                return fail("an interface block cut short");
            // The link type is the low half of the first word; the high half is reserved.
            linkTypes.push_back(static_cast<std::uint16_t>(getU32(body, 0) & 0xFFFF));
        } else if (type == 6) {
            if (body.size() < 20)
                return fail("a packet block cut short");
            const std::uint32_t interface = getU32(body, 0);
            if (interface >= linkTypes.size())
                return fail("a packet of an interface not described");
            const std::uint32_t captured = getU32(body, 12);
            // The data is padded to 4 bytes: 5 captured bytes take 8.
            const std::size_t padded = (static_cast<std::size_t>(captured) + 3) / 4 * 4;
            if (padded > body.size() - 20)
                return fail("a packet longer than its block");
            const std::uint16_t link = linkTypes[interface];
            // Block types other than 0x0A0D0D0A, 1 and 6 fall through and are skipped.
            if (link != kUserLinkType && link != kUserLinkType + 1 && link != kUserLinkType + 2)
                return fail("a packet of another kind of link (link type " + std::to_string(link) +
                            ")");
            // Note packets are checked but give no chunk.
            if (link != kUserLinkType + 2) {
                CapturedChunk chunk;
                chunk.direction = link == kUserLinkType ? CaptureDirection::ToTerminal
                                                        : CaptureDirection::ToCashRegister;
                chunk.micros = static_cast<std::int64_t>((std::uint64_t{getU32(body, 4)} << 32) |
                                                         getU32(body, 8));
                chunk.data = std::string(body.substr(20, captured));
                // Each option head is a 16-bit code and then a 16-bit length. The loop stops at
                // end-of-options or at an option running past the body. Only `opt_comment` is
                // kept, with several comments run together.
                for (std::size_t o = 20 + padded; o + 4 <= body.size();) {
                    const std::uint32_t head = getU32(body, o);
                    const std::size_t length = head >> 16;
                    if ((head & 0xFFFF) == 0 || o + 4 + length > body.size())
                        break;
                    if ((head & 0xFFFF) == 1)
                        chunk.comment += std::string(body.substr(o + 4, length));
                    o += 4 + (length + 3) / 4 * 4;
                }
                read.chunks.push_back(std::move(chunk));
            }
        }
        at += total;
    }
    if (!section)
        return fail("not a pcapng file");
    restoreCheckBytes(read.chunks);
    return read;
}

// A control code's name comes first, then printable ASCII in quotes, and otherwise the hex alone.
std::string replayByteText(std::uint8_t byte) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", byte);
    const std::string_view name = controlCodeName(byte);
    if (!name.empty())
        return std::string(hex) + " <" + std::string(name) + ">";
    if (byte >= 0x20 && byte < 0x7F)
        return std::string(hex) + " '" + static_cast<char>(byte) + "'";
    return hex;
}

} // namespace vantelo
