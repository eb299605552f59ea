#include "update/base64.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>

namespace mz::update {

std::expected<std::string, std::string> decode_base64(std::string_view text) {
    // libsodium 1.0.18 compares characters as signed values and takes some bytes above ASCII
    // (0xb9, for one) for symbols of the alphabet; no such byte is base64.
    auto high =
        std::ranges::find_if(text, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (high != text.end())
        return std::unexpected(fmt::format("invalid symbol {}, offset {}",
                                           static_cast<unsigned char>(*high), high - text.begin()));
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t size = 0;
    // With an end pointer the decoder stops at the first character it cannot take and reports
    // success for what came before; the whole text must be taken.
    const char* end = nullptr;
    int failed =
        sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &size, &end, sodium_base64_VARIANT_ORIGINAL);
    auto offset = static_cast<std::size_t>(end - text.data());
    if (failed == 0 && offset == text.size()) {
        out.resize(size);
        return out;
    }
    if (offset == text.size()) return std::unexpected(std::string("invalid input length"));
    auto byte = static_cast<unsigned char>(text[offset]);
    constexpr std::string_view kAlphabetAndPad =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
    if (kAlphabetAndPad.find(static_cast<char>(byte)) != std::string_view::npos)
        return std::unexpected(fmt::format("invalid padding or last symbol, offset {}", offset));
    return std::unexpected(fmt::format("invalid symbol {}, offset {}", byte, offset));
}

}  // namespace mz::update
