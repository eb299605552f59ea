#pragma once

#include <expected>
#include <string>
#include <string_view>

// Base64 of the standard alphabet with canonical padding, as signatures and keys are written.
// Pure; any thread.
namespace mz::update {

// The decoded bytes, or the reason the text is not canonical base64, for example
// "invalid symbol 45, offset 3".
std::expected<std::string, std::string> decode_base64(std::string_view text);

}  // namespace mz::update
