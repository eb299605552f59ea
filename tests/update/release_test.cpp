/*
 * Tests read_latest_release, which turns a parsed JSON update document into a LatestRelease. It
 * also tests pick_package, which picks the download for one platform, and offer_payload, which
 * builds the JSON offer. The version comes from "version" or "name" with leading v's removed, and
 * the url is normalised. A "platforms" map takes over from the top-level package fields. Each
 * error names the field at fault, with its path when it lies inside "platforms".
 */
#include "update/release.hpp"

#include <gtest/gtest.h>

namespace mz::update {
namespace {

using nlohmann::json;

// json::parse throws on malformed JSON. Every document here is well-formed, so failures come from
// read_latest_release.
std::expected<LatestRelease, std::string> read(std::string_view text) {
    return read_latest_release(json::parse(text));
}

// Both leading v's of "vv1.2.3-rc.1" are removed. The url's scheme and host are lowercased and
// "a/.." is resolved away. The unknown field is ignored, and the date comes out in the offer-date
// form.
TEST(LatestRelease, ReadsTheTopLevelPackage) {
    auto release = read(R"({"version": "vv1.2.3-rc.1", "notes": "Fixes", "pub_date":
        "2025-03-01T09:30:00Z", "url": "HTTPS://Example.com/a/../pkg.zip", "signature": "c2ln",
        "with_elevated_task": true, "unknown": [1, 2]})");
    ASSERT_TRUE(release) << release.error();
    EXPECT_EQ(release->version.to_string(), "1.2.3-rc.1");
    auto package = pick_package(*release, "linux-x86_64");
    ASSERT_TRUE(package);
    EXPECT_EQ(package->url, "https://example.com/pkg.zip");
    EXPECT_EQ(package->signature, "c2ln");
    EXPECT_TRUE(package->with_elevated_task);
    EXPECT_EQ(offer_payload(release->version, release->pub_date, release->notes),
              json::parse(R"({"version": "1.2.3-rc.1", "date": "2025-03-01 9:30:00.0 +00:00:00",
                              "body": "Fixes"})"));
}

// "name" stands in for a missing "version". A missing pub_date gives a null date, missing notes an
// empty body, and a missing with_elevated_task false. Without a "platforms" map, any platform name
// gets the top-level package.
TEST(LatestRelease, TakesNameForVersionAndFillsWhatIsMissing) {
    auto release = read(R"({"name": "v0.3.0", "url": "https://h/p", "signature": "s"})");
    ASSERT_TRUE(release) << release.error();
    EXPECT_EQ(offer_payload(release->version, release->pub_date, release->notes),
              json::parse(R"({"version": "0.3.0", "date": null, "body": ""})"));
    EXPECT_FALSE(pick_package(*release, "x")->with_elevated_task);
}

// Once "platforms" is present, the invalid top-level url is not rejected. Lookups go only to the
// map, and an absent platform is an error.
TEST(LatestRelease, PicksThePlatformEntryAndIgnoresTheTopLevel) {
    auto release = read(R"({"version": "1.0.0", "url": "not a url", "platforms": {
        "windows-x86_64": {"url": "https://h/win.zip", "signature": "w"},
        "linux-x86_64": {"url": "https://h/linux.zip", "signature": "l",
                         "with_elevated_task": false}}})");
    ASSERT_TRUE(release) << release.error();
    EXPECT_EQ(pick_package(*release, "windows-x86_64")->url, "https://h/win.zip");
    EXPECT_EQ(pick_package(*release, "linux-x86_64")->signature, "l");
    auto missing = pick_package(*release, "linux-aarch64");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "the platform `linux-aarch64` was not found on the response `platforms` object");
}

// A null signature counts as unset. Having both version and name is a duplicate, and pub_date
// errors carry the date parser's own reason. A url must be absolute. Faults inside a platform
// entry are prefixed with its path, and a top-level array is refused outright.
TEST(LatestRelease, NamesWhatIsWrongWithADocument) {
    struct Case {
        std::string_view document;
        std::string_view error;
    };
    const Case cases[] = {
        {R"({"version": "1.0.0", "signature": "s"})",
         "the `url` field was not set on the updater response"},
        {R"({"version": "1.0.0", "url": "https://h/p"})",
         "the `signature` field was not set on the updater response"},
        {R"({"version": "1.0.0", "url": "https://h/p", "signature": null})",
         "the `signature` field was not set on the updater response"},
        {R"({"version": "1.0.0", "pub_date": "yesterday", "url": "https://h/p", "signature": "s"})",
         "invalid value for `pub_date`: the 'year' component could not be parsed"},
        {R"({"version": "1.0.0", "pub_date": "2025-02-30T00:00:00Z", "url": "https://h/p",
             "signature": "s"})",
         "invalid value for `pub_date`: the 'day' component is out of range"},
        {R"({"url": "https://h/p", "signature": "s"})", "missing field `version`"},
        {R"({"version": "1.0.0", "name": "1.0.0", "url": "https://h/p", "signature": "s"})",
         "duplicate field `version`"},
        {R"({"version": 1, "url": "https://h/p", "signature": "s"})",
         "invalid type: integer `1`, expected a string for `version`"},
        {R"({"version": "1.0", "url": "https://h/p", "signature": "s"})",
         "invalid value for `version`: expected '.' before the patch version number"},
        {R"({"version": "1.0.0", "url": "/relative", "signature": "s"})",
         "invalid value for `url`: relative URL without a base"},
        {R"({"version": "1.0.0", "notes": 5, "url": "https://h/p", "signature": "s"})",
         "invalid type: integer `5`, expected a string for `notes`"},
        {R"({"version": "1.0.0", "url": "https://h/p", "signature": "s",
             "with_elevated_task": "yes"})",
         "invalid type: string \"yes\", expected a boolean for `with_elevated_task`"},
        {R"({"version": "1.0.0", "platforms": []})",
         "invalid type: sequence, expected an object for `platforms`"},
        {R"({"version": "1.0.0", "platforms": {"windows-x86_64": {"url": "https://h/p"}}})",
         "in `platforms.windows-x86_64`: missing field `signature`"},
        {R"({"version": "1.0.0", "platforms": {"a": {"signature": "s"}}})",
         "in `platforms.a`: missing field `url`"},
        {R"({"version": "1.0.0", "platforms": {"a": true}})",
         "invalid type: boolean `true`, expected an object for `platforms.a`"},
        {R"(["1.0.0"])", "invalid type: sequence, expected an update document"},
    };
    for (const auto& c : cases) {
        auto release = read(c.document);
        ASSERT_FALSE(release) << c.document;
        EXPECT_EQ(release.error(), c.error) << c.document;
    }
}

}  // namespace
}  // namespace mz::update
