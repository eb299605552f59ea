/*
 * Checks UTF-8 one sequence at a time with step, which reports each sequence's length, whether it
 * is valid, and whether the input ended inside it. find_utf8_error stops at the first bad step,
 * to_utf8_lossy writes one U+FFFD per bad step, and describe words the error. The file also
 * encodes UTF-16 as UTF-8 and escapes control characters for log lines.
 */
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <iterator>

namespace mz::text {

namespace {

// The UTF-8 encoding of U+FFFD.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Step {
    std::size_t length;  // bytes of a valid sequence, or of the bad subpart
    bool valid;
    bool incomplete;  // the input ended inside the sequence
};

// Reads one sequence at bytes[i]; the ranges of the second byte follow RFC 3629's table.
Step step(std::string_view bytes, std::size_t i) noexcept {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char b = at(i);
    if (b < 0x80) return {1, true, false};
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    // The lead byte fixes how many continuation bytes follow and narrows the second byte's range.
    // This rules out overlong forms, surrogates and values above U+10FFFF.
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b == 0xE0) {
        need = 2, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
        need = 2;
    } else if (b == 0xED) {
        need = 2, hi = 0x9F;
    } else if (b == 0xF0) {
        need = 3, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
        need = 3;
    } else if (b == 0xF4) {
        need = 3, hi = 0x8F;
    } else {
        // Continuation bytes, C0, C1 and F5 to FF cannot start a sequence; each is one bad byte.
        return {1, false, false};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // When the input ends inside the sequence, the bytes seen so far are reported as
        // incomplete: E2 82 at the end gives length 2.
        if (i + k >= bytes.size()) return {k, false, true};
        const unsigned char c = at(i + k);
        const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        // A wrong continuation ends the bad subpart before it. E2 41 gives length 1, and 41 is
        // read again as a character of its own.
        if (!ok) return {k, false, false};
    }
    return {need + 1, true, false};
}

}  // namespace

std::optional<Utf8Error> find_utf8_error(std::string_view bytes) noexcept {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Step s = step(bytes, i);
        if (!s.valid) {
            // An incomplete tail carries no error length, which is how describe tells the two
            // messages apart.
            return Utf8Error{i, s.incomplete ? std::nullopt : std::optional(s.length)};
        }
        i += s.length;
    }
    return std::nullopt;
}

std::string describe(const Utf8Error& error) {
    if (error.error_len) {
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error.error_len,
                           error.valid_up_to);
    }
    return fmt::format("incomplete utf-8 byte sequence from index {}", error.valid_up_to);
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Step s = step(bytes, i);
        if (s.valid) {
            out.append(bytes.substr(i, s.length));
        } else {
            out.append(kReplacement);
        }
        // Advancing by the bad length leaves the byte that broke the sequence for the next step,
        // so each maximal invalid subpart becomes one replacement.
        i += s.length;
    }
    return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto put = [&out](char32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    };
    const auto high = [](char16_t u) { return u >= 0xD800 && u <= 0xDBFF; };
    const auto low = [](char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        // A high surrogate followed by a low one combines: D83D DE00 gives 0x10000 + (0x3D << 10)
        // + 0x200 = 0x1F600, written as four bytes.
        if (high(u) && i + 1 < text.size() && low(text[i + 1])) {
            put(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (high(u) || low(u)) {
            put(0xFFFD);
        } else {
            put(u);
        }
    }
    return out;
}

std::string escape_control(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        // U+0080 to U+009F are the two bytes C2 80 to C2 9F.
        const bool c1 = b == 0xC2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c1) {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}",
                           static_cast<unsigned char>(text[++i]));
        } else if (b == '\t') {
            out += "\\t";
        } else if (b == '\n') {
            out += "\\n";
        } else if (b == '\r') {
            out += "\\r";
        } else if (b == 0) {
            out += "\\0";
        } else if (b < 0x20 || b == 0x7F) {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", b);
        } else {
            out += static_cast<char>(b);
        }
    }
    return out;
}

}  // namespace mz::text
