/*
 * Checks byte for byte how the text helpers report bad UTF-8, how they turn bad UTF-8 or UTF-16
 * into replacement bytes, and how they escape control characters. Each test is one table of inputs
 * with their expected outputs, and every row runs under a trace so that a failure names its input.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>

namespace mz::text {
namespace {

TEST(Utf8, ErrorsCarryPositionAndLength) {
    // The expected error names only the first bad run, while the lossy form may replace more. A
    // cut-off two-byte sequence is one run and gets one replacement, but a surrogate, overlong or
    // out-of-range lead is reported as one bad byte and every one of its bytes is replaced.
    // Literals are split after a hex escape because an escape takes in every hex digit that
    // follows, so letters such as c, d or A must start a new literal.
    struct Case {
        std::string_view bytes;
        std::optional<std::string> error;
        std::string lossy;
    } const cases[] = {
        {"plain", std::nullopt, "plain"},
        {"gr\xC3\xBC\xC3\x9F", std::nullopt, "gr\xC3\xBC\xC3\x9F"},
        {"ab\xFC"
         "cd",
         "invalid utf-8 sequence of 1 bytes from index 2",
         "ab\xEF\xBF\xBD"
         "cd"},
        {"a\xE2\x82"
         "A",
         "invalid utf-8 sequence of 2 bytes from index 1",
         "a\xEF\xBF\xBD"
         "A"},
        {"a\xE2\x82", "incomplete utf-8 byte sequence from index 1", "a\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is three bad bytes
        {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0",
         "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong form
        {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"\xF0\x9F\x98\x80!", std::nullopt, "\xF0\x9F\x98\x80!"},
    };
    for (const auto& c : cases) {
        // PrintToString escapes the raw bytes, so the trace stays readable when the input is
        // invalid.
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
        const auto error = find_utf8_error(c.bytes);
        // ASSERT rather than EXPECT: on a mismatch the row must not reach the dereference below,
        // and the test ends there.
        ASSERT_EQ(error.has_value(), c.error.has_value());
        if (error) {
            EXPECT_EQ(describe(*error), *c.error);
        }
        EXPECT_EQ(to_utf8_lossy(c.bytes), c.lossy);
    }
}

// UTF-16 is read unit by unit, and only a high surrogate directly followed by a low one forms a
// character. Any other surrogate, including one cut off at the end, becomes one replacement, and a
// pair that follows a lone high surrogate is still decoded.
TEST(Utf16, UnpairedSurrogatesBecomeTheReplacement) {
    struct Case {
        std::u16string_view text;
        std::string utf8;
    } const cases[] = {
        {u"C:\\Users\\Anna", "C:\\Users\\Anna"},
        {u"M\u00fcller\u20ac", "M\xC3\xBCller\xE2\x82\xAC"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},  // a pair
        {u"a\xD83D"
         "b",
         "a\xEF\xBF\xBD"
         "b"},                                                    // a high one alone
        {u"a\xDE00", "a\xEF\xBF\xBD"},                            // a low one alone
        {u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},            // in the wrong order
        {u"\xD83D\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},  // then a pair
        {u"x\xD83D", "x\xEF\xBF\xBD"},                            // at the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(utf16_to_utf8_lossy(c.text), c.utf8);
    }
}

// Only C0 controls, DEL and C1 controls are escaped. Common ones get backslash letters, NUL
// becomes backslash zero and the rest become a lower-case hex code in braces, while invalid or
// cut-off bytes pass through untouched. Escaping the newline keeps embedded text from starting
// what reads as a separate log line.
TEST(EscapeControl, ControlCharactersAreEscapedAndNothingElse) {
    struct Case {
        std::string_view text;
        std::string_view escaped;
    } const cases[] = {
        {"assets/missing.js", "assets/missing.js"},
        {"assets\\style.css", "assets\\style.css"},
        {"\xC3\xBC"
         "bersicht neu",
         "\xC3\xBC"
         "bersicht neu"},
        {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
        {"\xFC", "\xFC"},  // not text: left to whoever decoded it
        {"y\n[2030-01-01T00:00:00Z ERROR x] forged", "y\\n[2030-01-01T00:00:00Z ERROR x] forged"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {std::string_view("a\0b", 3), "a\\0b"},
        {"\x1B[31mred", "\\u{1b}[31mred"},
        {"\x01\x1F\x7F", "\\u{1}\\u{1f}\\u{7f}"},
        {"\xC2\x85\xC2\x9B\xC2\xA0", "\\u{85}\\u{9b}\xC2\xA0"},  // C1 controls, then NBSP
        {"\xC2", "\xC2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(escape_control(c.text), c.escaped);
    }
}

}  // namespace
}  // namespace mz::text
