#include "update/base64.hpp"

#include <fmt/format.h>

#include <array>

namespace mz::update {
namespace {

constexpr std::array<int, 256> kValues = [] {
    std::array<int, 256> v{};
    v.fill(-1);
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < kAlphabet.size(); ++i)
        v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
    return v;
}();

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '=') {
            ++padding;
            continue;
        }
        if (padding) return std::unexpected(std::string("invalid padding"));
        if (kValues[byte] < 0)
            return std::unexpected(fmt::format("invalid symbol {}, offset {}", byte, i));
    }
    if (text.size() % 4 != 0) return std::unexpected(std::string("invalid input length"));
    if (padding > 2) return std::unexpected(std::string("invalid padding"));

    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int count = 0;
    std::size_t data_len = text.size() - padding;
    for (std::size_t i = 0; i < data_len; ++i) {
        bits = bits << 6 | static_cast<std::uint32_t>(kValues[static_cast<unsigned char>(text[i])]);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>(bits >> count & 0xff);
        }
    }
    // The last symbol must not carry bits beyond the final byte, or two texts would decode alike.
    if (count > 0 && (bits & ((1u << count) - 1)) != 0) {
        std::size_t last = data_len - 1;
        return std::unexpected(fmt::format("invalid last symbol {}, offset {}",
                                           static_cast<unsigned char>(text[last]), last));
    }
    return out;
}

}  // namespace mz::update
