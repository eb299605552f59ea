/*
 * Tests `parse_version`, the ordering of the `Version` it returns, its `to_string` round trip, and
 * the exact error text for malformed input. The helper `v` parses one text and records a test
 * failure when parsing fails. `expect_ascending` then checks every ordered pair of a list against
 * the pair's index order.
 */
#include "update/version.hpp"

#include <gtest/gtest.h>

namespace mz::update {
namespace {

// On a parse error this records a failure but still returns a default `Version`, so the
// comparisons that follow keep running.
Version v(std::string_view text) {
    auto parsed = parse_version(text);
    EXPECT_TRUE(parsed) << text << ": " << parsed.error();
    return parsed.value_or(Version{});
}

// Each list is in ascending order; every pair is checked both ways.
void expect_ascending(const std::vector<std::string_view>& texts) {
    for (std::size_t i = 0; i < texts.size(); ++i)
        for (std::size_t j = 0; j < texts.size(); ++j) {
            // The index comparison gives the expected result. For i=0 and j=2 it is less, so
            // `texts[0]` must rank below `texts[2]`; the diagonal checks that each version equals
            // itself.
            auto expected = i <=> j;
            EXPECT_EQ(v(texts[i]) <=> v(texts[j]), expected) << texts[i] << " vs " << texts[j];
        }
}

TEST(VersionOrder, FollowsTheSemVerPrecedenceExample) {
    expect_ascending({"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                      "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "2.0.0", "2.1.0",
                      "2.1.1"});
}

TEST(VersionOrder, ComparesNumbersAsNumbers) {
    // The last major number is the largest one accepted; one more is refused in the error cases
    // below.
    expect_ascending({"0.2.7", "0.2.10", "0.10.0", "9.0.0", "10.0.0", "18446744073709551615.0.0"});
    // A numeric pre-release identifier too large for 64 bits still sorts as a number, and every
    // numeric identifier ranks below the alphanumeric "a".
    expect_ascending({"1.0.0-2", "1.0.0-10", "1.0.0-99999999999999999999999", "1.0.0-a"});
}

TEST(VersionOrder, BuildMetadataDecidesLastAndWithoutRanksBelowWith) {
    // A pre-release stays below its release whatever its build. Within equal versions, no build
    // ranks below any build. Build identifiers compare numerically (2 < 10), numeric below
    // alphanumeric, and more fields above fewer.
    expect_ascending({"1.0.0-rc.1+zzz", "1.0.0", "1.0.0+1", "1.0.0+2", "1.0.0+10", "1.0.0+a",
                      "1.0.0+a.1", "1.0.0+a.b", "1.0.0+b", "1.0.1"});
    // Leading zeros are allowed in build metadata; equal values still differ by their text.
    EXPECT_LT(v("1.0.0+1"), v("1.0.0+01"));
    // 1 and 01 are numerically equal, so their order comes from the text alone.
    EXPECT_NE(v("1.0.0+1"), v("1.0.0+01"));
    EXPECT_EQ(v("1.0.0-x.7+b.3"), v("1.0.0-x.7+b.3"));
}

TEST(VersionText, WritesBackWhatWasRead) {
    for (std::string_view text : {"0.2.7", "1.2.3-rc.1", "1.2.3+build.5", "1.0.0-x-y.0.z+001.b-c"})
        EXPECT_EQ(v(text).to_string(), text);
}

TEST(VersionText, RefusesWhatIsNoSemanticVersion) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // Each message names the component being parsed where input stopped matching.
    const Case cases[] = {
        {"", "empty string, expected a semver version"},
        {"1", "expected '.' before the minor version number"},
        {"1.2", "expected '.' before the patch version number"},
        {"1.2.x", "unexpected character 'x' while parsing patch version number"},
        {"01.2.3", "invalid leading zero in major version number"},
        {"1.2.3-01", "invalid leading zero in pre-release identifier"},
        {"1.2.3-", "empty identifier segment in pre-release identifier"},
        {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
        {"1.2.3+", "empty identifier segment in build metadata"},
        {"1.2.3-a_b", "unexpected character '_' while parsing pre-release identifier"},
        {"1.2.3 ", "unexpected character ' ' after patch version number"},
        {"v1.2.3", "unexpected character 'v' while parsing major version number"},
        {"18446744073709551616.0.0", "value of major version number exceeds 18446744073709551615"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_version(c.text);
        // Asserting stops at the first wrongly accepted input, so `error()` is never read from a
        // successful result.
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace mz::update
