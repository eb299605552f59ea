#pragma once

#include <string>
#include <string_view>

// Small byte-string helpers that several libraries need alike. Pure; any thread.
namespace mz::text {

// The value of one hexadecimal digit (either case), or -1.
constexpr int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Every "%XY" with two hex digits becomes its byte; any other "%" stands for itself. The result
// is raw bytes.
std::string percent_decode(std::string_view text);

// Every occurrence of `from` becomes `to`, left to right; what `to` brings in is not searched
// again.
void replace_all(std::string& text, std::string_view from, std::string_view to);

}  // namespace mz::text
