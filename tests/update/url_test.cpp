/*
 * Checks parse_url against URL-standard serialisation, the few inputs where libcurl's reading is
 * kept instead, and its error texts. It then checks the settings a build stores, prepare_endpoint
 * and check_url. An endpoint passes through these in order: parse_url gives the stored href,
 * prepare_endpoint decodes it back to text with {{...}} placeholders, and check_url fills those in
 * for a version and platform.
 */
#include "update/url.hpp"

#include <gtest/gtest.h>

#include "update/base64.hpp"
#include "update/minisign.hpp"
#include "update/settings.hpp"

namespace mz::update {
namespace {

TEST(Url, SerialisesAsTheUrlStandardDoes) {
    struct Case {
        std::string_view input;
        std::string_view href;
    };
    // Worked cases: surrounding spaces and the tab are dropped, scheme and host are lower-cased,
    // the default port goes, and ./ and ../ are resolved. "0x7f.1" reads as 127 with the final 1
    // filling the last three bytes.
    const Case cases[] = {
        {"https://updates.medlune.invalid/update/zedazu/{{target}}-{{arch}}/{{current_version}}",
         "https://updates.medlune.invalid/update/zedazu/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D/"
         "%7B%7Bcurrent_version%7D%7D"},
        {"  HTTPS://Ex\tample.COM:443/a/./b/../c?q=1 2'#f g  ",
         "https://example.com/a/c?q=1%202%27#f%20g"},
        {"http://h:8080", "http://h:8080/"},
        {"http://h:0080/", "http://h/"},
        {"http:\\\\h\\a\\b", "http://h/a/b"},
        {"https:///h/x", "https://h/x"},
        {"http://u:p%40@h/", "http://u:p%40@h/"},
        {"http://a@b@h/", "http://a%40b@h/"},
        {"http://h/a/..", "http://h/"},
        {"http://h/ä", "http://h/%C3%A4"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://127.0.0.1:9/", "http://127.0.0.1:9/"},
        {"http://[0:0:0:0:0:0:0:1]:80/", "http://[::1]/"},
        {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
        {"http://H%41st/", "http://hast/"},
        {"foo://Host/a/../b", "foo://Host/b"},
        {"foo://a%7Fb%2541/", "foo://a%7Fb%2541/"},
        {"file:///etc/hosts", "file:///etc/hosts"},
        {"file://localhost/x", "file:///x"},
        {"file:x/y", "file:///x/y"},
        {std::string_view("http://h/a\0b?c\0d", 17), "http://h/a%00b?c%00d"},
    };
    for (const auto& c : cases) {
        auto url = parse_url(c.input);
        ASSERT_TRUE(url) << c.input << ": " << url.error();
        EXPECT_EQ(url->href, c.href) << c.input;
        // A serialisation reads back as itself.
        EXPECT_EQ(parse_url(url->href)->href, url->href) << c.input;
    }
}

// Where the URL standard and libcurl read an address apart, and the update service has no reason
// to send one: libcurl's reading stands.
TEST(Url, KeepsLibcurlsReadingOfAddressesTheUpdaterHasNoUseFor) {
    struct Case {
        std::string_view input;
        std::string_view href;  // empty: refused
    };
    // %2e segments stay unresolved, an IPv4-mapped IPv6 address keeps its dotted form, and schemes
    // without a host are refused.
    const Case cases[] = {
        {"http://h/%2e%2E/x/.%2e/y/", "http://h/%2e%2E/x/.%2e/y/"},
        {"http://[::ffff:192.168.0.1]/", "http://[::ffff:192.168.0.1]/"},
        {"mailto:Someone@Example.com", ""},
        {"foo://", ""},
    };
    for (const auto& c : cases) {
        auto url = parse_url(c.input);
        EXPECT_EQ(url ? url->href : "", c.href) << c.input;
    }
}

TEST(Url, RefusesWhatDoesNotParse) {
    constexpr std::string_view kBadPort =
        "Port number was not a decimal number between 0 and 65535";
    struct Case {
        std::string_view input;
        std::string_view error;
    };
    // parse_url takes no base, so any relative input fails. A port above 65535 and a port
    // containing a letter share one message.
    const Case cases[] = {
        {"", "relative URL without a base"},
        {"updates.medlune.invalid/update", "relative URL without a base"},
        {"/update/zedazu", "relative URL without a base"},
        {"https://", "No host part in the URL"},
        {"https://user@/", "No host part in the URL"},
        {"https://h:65536/", kBadPort},
        {"https://h:8o/", kBadPort},
        {"http://1.2.3.256/", "invalid IPv4 address"},
        {"http://1.2.3.4.5/", "invalid IPv4 address"},
        {"http://[::1/", "Bad IPv6 address"},
        {"http://[1:2:3:4:5:6:7:8:9]/", "Bad IPv6 address"},
        {"http://a b/", "Bad hostname"},
        {"http://ex%00ample/", "Bad hostname"},
        {"http://bücher.example/", "international domain names are not supported"},
    };
    for (const auto& c : cases) {
        auto url = parse_url(c.input);
        ASSERT_FALSE(url) << c.input << " gave " << url->href;
        EXPECT_EQ(url.error(), c.error) << c.input;
    }
}

// The form the build stores, for the endpoint the maker's build is given.
constexpr std::string_view kStoredEndpoint =
    "https://updates.medlune.invalid/update/zedazu/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D/"
    "%7B%7Bcurrent_version%7D%7D";

TEST(UpdateSettings, TheStoredEndpointIsTheParsedSerialisation) {
    EXPECT_EQ(parse_url("https://updates.medlune.invalid/update/zedazu/{{target}}-{{arch}}/"
                        "{{current_version}}")
                  ->href,
              kStoredEndpoint);
    // Whatever this build was given: what it stored reads back as itself, and a key it carries
    // is a minisign public key.
    const Settings built = build_settings();
    EXPECT_TRUE(validate_settings(built));
    EXPECT_EQ(parse_url(built.endpoint)->href, built.endpoint);
    // An empty key is allowed; a non-empty one must decode from base64 and parse as a minisign
    // public key.
    if (!built.public_key.empty()) {
        auto file = decode_base64(built.public_key);
        ASSERT_TRUE(file) << file.error();
        EXPECT_TRUE(read_public_key(*file));
    }
}

TEST(UpdateSettings, AnEndpointThatDoesNotParseIsRefused) {
    // The endpoint comes first and the key second. The error wraps parse_url's own message.
    auto checked = validate_settings({"updates.medlune.invalid/update", ""});
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(),
              "the update endpoint `updates.medlune.invalid/update` is not a valid URL: relative "
              "URL without a base");
}

TEST(UpdateSettings, PreparingDecodesTheStoredTextWhole) {
    // Every %XX is decoded, including %2F to '/', while malformed escapes such as %zz and a
    // trailing % stay as written.
    EXPECT_EQ(prepare_endpoint("https://h/%7B%7Barch%7D%7D/a%20b%2Fc%zz%"),
              "https://h/{{arch}}/a b/c%zz%");
    // Bytes that do not form valid UTF-8 are each replaced by one replacement sequence.
    EXPECT_EQ(prepare_endpoint("https://h/%FF%C3"), "https://h/\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(CheckUrl, FillsInVersionTargetAndArch) {
    const std::string endpoint = prepare_endpoint(kStoredEndpoint);
    Version release = *parse_version("0.2.7");
    EXPECT_EQ(check_url(endpoint, release, platform_for(Os::Windows, "x86_64")).value(),
              "https://updates.medlune.invalid/update/zedazu/windows-x86_64/0.2.7");
    Version built = *parse_version("1.0.0-rc.1+build.5");
    // '+' becomes %2B while '-' and '.' pass through unchanged.
    EXPECT_EQ(check_url(endpoint, built, platform_for(Os::Linux, "aarch64")).value(),
              "https://updates.medlune.invalid/update/zedazu/linux-aarch64/1.0.0-rc.1%2Bbuild.5");
    // Every occurrence of a placeholder is filled in.
    EXPECT_EQ(check_url("https://h/{{arch}}/{{arch}}?v={{current_version}}", release,
                        platform_for(Os::Linux, "x86_64"))
                  .value(),
              "https://h/x86_64/x86_64?v=0.2.7");
    // A space lands in the host once the placeholder is filled, so the result does not parse and
    // check_url gives no value.
    EXPECT_FALSE(check_url("https://{{target}} x/", release, platform_for(Os::Windows, "x86_64")));
}

TEST(CheckUrl, PlatformWords) {
    EXPECT_EQ(platform_for(Os::Windows, "x86_64").key(), "windows-x86_64");
    Platform here = current_platform();
    // These tests expect a Linux host; the full key is checked only on x86_64 builds.
    EXPECT_EQ(here.target, "linux");
#if defined(__x86_64__)
    EXPECT_EQ(here.key(), "linux-x86_64");
#endif
}

TEST(CheckUrl, EncodesOnlyControlsPlusAndNonAscii) {
    // Only control bytes, '+' and non-ASCII bytes are percent-encoded, in upper-case hex; space,
    // '/' and '?' pass through.
    EXPECT_EQ(encode_version_for_url("1.0.0-a-b.c+x.y"), "1.0.0-a-b.c%2Bx.y");
    EXPECT_EQ(encode_version_for_url(std::string_view("a\x01\x7f\xc3\xa4 /?", 8)),
              "a%01%7F%C3%A4 /?");
}

}  // namespace
}  // namespace mz::update
