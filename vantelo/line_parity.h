// The parity of a serial line and the termios control flags that set it: one
// mapping for the library's port and the simulator's device. The flag values
// are Linux's; <termios.h> and <asm/termbits.h> cannot be included together,
// so each user checks them against the header it has (static_assert).
#pragma once

#include <cstdint>

namespace vantelo {

// Numbered as InitialiseConcert's parity code.
enum class Parity : int { Even = 1, Odd = 2, None = 3, Mark = 4, Space = 5 };

inline constexpr std::uint32_t kParityEnable = 0000400;      // PARENB
inline constexpr std::uint32_t kParityOdd = 0001000;         // PARODD
inline constexpr std::uint32_t kParitySticky = 010000000000; // CMSPAR: mark or space

// The c_cflag bits for the parity; mark is a sticky odd bit, space a sticky even one.
constexpr std::uint32_t parityFlags(Parity parity) {
    switch (parity) {
    case Parity::Even:
        return kParityEnable;
    case Parity::Odd:
        return kParityEnable | kParityOdd;
    case Parity::None:
        return 0;
    case Parity::Mark:
        return kParityEnable | kParitySticky | kParityOdd;
    case Parity::Space:
        return kParityEnable | kParitySticky;
    }
    return 0;
}

} // namespace vantelo
