#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// UTF-8 checks with the error positions and texts that the shell reports.
namespace mz::text {

struct Utf8Error {
    std::size_t valid_up_to;               // bytes before the bad sequence
    std::optional<std::size_t> error_len;  // none: the input ends inside a sequence
};

// The first invalid sequence, or nothing when the whole input is valid UTF-8.
std::optional<Utf8Error> find_utf8_error(std::string_view bytes) noexcept;

// "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}".
std::string describe(const Utf8Error& error);

// Every maximal invalid subsequence becomes one U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// UTF-16 text, a Windows path say, as UTF-8; each unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view text);

// Outside text made safe for one line of a log: every control character (U+0000 to U+001F,
// U+007F to U+009F) is written as an escape, "\t", "\n", "\r", "\0" or "\u{1b}" with the code in
// lower-case hexadecimal, so that no line break or terminal sequence reaches the log raw.
// Everything else, a backslash or an invalid byte too, stays as it is.
std::string escape_control(std::string_view text);

}  // namespace mz::text
