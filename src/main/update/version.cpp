/*
 * Parses SemVer 2.0.0 text into a Version and orders versions. parse_version reads from the front
 * of a string_view: read_number takes each of the three numbers, read_identifiers takes the
 * pre-release and build parts, and each leaves `rest` just past what it consumed. Any character
 * left over is reported by name. operator<=> compares the numbers, then the pre-release lists,
 * then the build lists, each list through compare_identifiers; to_string writes the parts back
 * with their dots, "-" and "+".
 */
#include "update/version.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace mz::update {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_numeric(std::string_view id) { return std::ranges::all_of(id, is_digit); }

// Reads one of the three numbers and leaves `rest` after it.
std::expected<std::uint64_t, std::string> read_number(std::string_view& rest,
                                                      std::string_view what) {
    std::size_t n = 0;
    while (n < rest.size() && is_digit(rest[n])) ++n;
    if (n == 0) {
        if (rest.empty())
            return std::unexpected(fmt::format("unexpected end of input while parsing {}", what));
        return std::unexpected(
            fmt::format("unexpected character '{}' while parsing {}", rest[0], what));
    }
    // A lone "0" is allowed; "01" is refused.
    if (n > 1 && rest[0] == '0')
        return std::unexpected(fmt::format("invalid leading zero in {}", what));
    std::uint64_t value = 0;
    for (char c : rest.substr(0, n)) {
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Refuses before value * 10 + digit could pass the uint64 maximum, 18446744073709551615.
        // For value 1844674407370955161 and digit 6, (max - 6) / 10 is 1844674407370955160, which
        // is below value, so the number fails.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::unexpected(fmt::format("value of {} exceeds {}", what,
                                               std::numeric_limits<std::uint64_t>::max()));
        value = value * 10 + digit;
    }
    rest.remove_prefix(n);
    return value;
}

// Reads dot-separated identifiers up to `stop` (or the end) and leaves `rest` there.
std::expected<std::vector<std::string>, std::string> read_identifiers(std::string_view& rest,
                                                                      char stop,
                                                                      std::string_view what,
                                                                      bool numeric_leading_zero) {
    std::vector<std::string> ids;
    for (;;) {
        std::size_t n = 0;
        while (n < rest.size() && is_identifier_char(rest[n])) ++n;
        std::string_view id = rest.substr(0, n);
        // An empty segment, as in "1.0.0-a..b" or a trailing "-", gets the empty-segment error. A
        // character outside the identifier set gets an error naming it.
        if (id.empty()) {
            if (n < rest.size() && rest[n] != '.' && rest[n] != stop)
                return std::unexpected(
                    fmt::format("unexpected character '{}' while parsing {}", rest[n], what));
            return std::unexpected(fmt::format("empty identifier segment in {}", what));
        }
        // Only pre-release numerals refuse leading zeros; build metadata passes true, so "+001" is
        // read.
        if (!numeric_leading_zero && id.size() > 1 && id[0] == '0' && is_numeric(id))
            return std::unexpected(fmt::format("invalid leading zero in {}", what));
        ids.emplace_back(id);
        rest.remove_prefix(n);
        // For build metadata the stop is '\0', so only the end of the text or a NUL byte ends the
        // list; a NUL leaves `rest` non-empty, which the caller reports.
        if (rest.empty() || rest[0] == stop) return ids;
        if (rest[0] != '.')
            return std::unexpected(
                fmt::format("unexpected character '{}' while parsing {}", rest[0], what));
        rest.remove_prefix(1);
    }
}

// Numeric identifiers compare as numbers (of any length) and below alphanumeric ones, which
// compare by bytes. Two numerals of equal value but different leading zeros (only possible in
// build metadata) rank by their length, so that only identical identifiers are equal.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    bool an = is_numeric(a);
    bool bn = is_numeric(b);
    if (an && bn) {
        auto strip = [](std::string_view s) {
            std::size_t i = 0;
            while (i + 1 < s.size() && s[i] == '0') ++i;
            return s.substr(i);
        };
        std::string_view as = strip(a);
        std::string_view bs = strip(b);
        // With leading zeros gone, a longer numeral is the larger one ("10" > "9"); numerals of
        // equal length compare by digits.
        if (auto c = as.size() <=> bs.size(); c != 0) return c;
        if (auto c = as.compare(bs) <=> 0; c != 0) return c;
        // Equal values with different zeros: the shorter text ranks lower, so "1" < "01".
        return a.size() <=> b.size();
    }
    // Numeric identifiers rank below alphanumeric ones: "9" < "a".
    if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
    // When one list is a prefix of the other, the shorter ranks lower: ["a"] < ["a", "1"].
    return a.size() <=> b.size();
}

void append_joined(std::string& out, const std::vector<std::string>& ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += '.';
        out += ids[i];
    }
}

}  // namespace

std::string Version::to_string() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre.empty()) {
        out += '-';
        append_joined(out, pre);
    }
    if (!build.empty()) {
        out += '+';
        append_joined(out, build);
    }
    return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A release ranks above its pre-releases: 1.0.0-rc.1 < 1.0.0.
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
    // The opposite of pre-release: a version without build metadata ranks below one with it, 1.0.0
    // < 1.0.0+b.
    if (a.build.empty() != b.build.empty())
        return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
    return compare_identifiers(a.build, b.build);
}

std::expected<Version, std::string> parse_version(std::string_view text) {
    if (text.empty())
        return std::unexpected(std::string("empty string, expected a semver version"));
    std::string_view rest = text;
    Version v;
    auto major = read_number(rest, "major version number");
    if (!major) return std::unexpected(major.error());
    v.major = *major;
    // Reads the minor and then the patch number, each only after a '.'.
    for (auto [field, what] : {std::pair{&v.minor, "minor version number"},
                               std::pair{&v.patch, "patch version number"}}) {
        if (rest.empty() || rest[0] != '.')
            return std::unexpected(fmt::format("expected '.' before the {}", what));
        rest.remove_prefix(1);
        auto n = read_number(rest, what);
        if (!n) return std::unexpected(n.error());
        *field = *n;
    }
    if (!rest.empty() && rest[0] == '-') {
        rest.remove_prefix(1);
        // Pre-release identifiers end at '+', where build metadata begins.
        auto pre = read_identifiers(rest, '+', "pre-release identifier", false);
        if (!pre) return std::unexpected(pre.error());
        v.pre = std::move(*pre);
    }
    if (!rest.empty() && rest[0] == '+') {
        rest.remove_prefix(1);
        auto build = read_identifiers(rest, '\0', "build metadata", true);
        if (!build) return std::unexpected(build.error());
        // Reached only when read_identifiers stopped at a NUL byte rather than the end of the
        // text.
        if (!rest.empty())
            return std::unexpected(
                fmt::format("unexpected character '{}' while parsing build metadata", rest[0]));
        v.build = std::move(*build);
    }
    // Catches text after the patch or pre-release part that begins with neither '-' nor '+', as in
    // "1.0.0x".
    if (!rest.empty())
        return std::unexpected(
            fmt::format("unexpected character '{}' after patch version number", rest[0]));
    return v;
}

}  // namespace mz::update
