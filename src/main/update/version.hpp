#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

// Semantic versions (SemVer 2.0.0) and their order, as the updater compares offered and running
// versions. Plain values; any thread.
namespace mz::update {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // pre-release identifiers, empty for a release
    std::vector<std::string> build;  // build metadata identifiers

    std::string to_string() const;

    // SemVer precedence, extended to build metadata so that the order is total: with equal
    // precedence, a version without build metadata ranks below one with it, and build
    // identifiers are compared like pre-release identifiers.
    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
    friend bool operator==(const Version& a, const Version& b) = default;
};

// The text must be a whole SemVer 2.0.0 version; the error says what is wrong where.
std::expected<Version, std::string> parse_version(std::string_view text);

}  // namespace mz::update
