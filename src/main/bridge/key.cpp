/*
 * Draws kKeyBytes bytes from the kernel's random source and writes them as Z85 text to form the
 * run's bridge key. make_bridge_key fills the whole buffer first and only then hands it to
 * z85_encode, which packs each group of four bytes big-endian into one 32-bit value and writes it
 * as five base-85 digits.
 */
#include "bridge/key.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace mz::bridge {
namespace {

constexpr std::string_view kZ85Alphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
static_assert(kZ85Alphabet.size() == 85);

constexpr std::string_view kRandomFailed = "could not read the system's random source: ";

}  // namespace

std::string z85_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Exact for whole groups: 16 bytes give 20 characters.
    out.reserve(bytes.size() / 4 * 5);
    // A tail of fewer than four bytes yields no digits.
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        std::uint32_t value = (std::uint32_t{bytes[i]} << 24) |
                              (std::uint32_t{bytes[i + 1]} << 16) |
                              (std::uint32_t{bytes[i + 2]} << 8) | std::uint32_t{bytes[i + 3]};
        std::array<char, 5> digits{};
        // Digits are filled from the last slot backwards, so the most significant comes first: the
        // value 85 becomes "00010".
        for (int d = 4; d >= 0; --d) {
            digits[static_cast<std::size_t>(d)] = kZ85Alphabet[value % 85];
            value /= 85;
        }
        out.append(digits.data(), digits.size());
    }
    return out;
}

std::expected<std::string, std::string> make_bridge_key() {
    std::array<std::uint8_t, kKeyBytes> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom may fill fewer bytes than asked, so the loop resumes at `filled`; an
        // interrupted call is simply retried.
        const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string(kRandomFailed) + std::strerror(errno));
        }
        filled += static_cast<std::size_t>(got);
    }
    return z85_encode(bytes);
}

}  // namespace mz::bridge
