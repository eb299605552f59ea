/*
 * Drives answer() over the fixture table with a parameterised list of URLs. Each row gives the
 * fixture file whose bytes must come back, the content type and the exact log text. fixture_file
 * supplies the expected bytes from the source tree, so what is stored is compared with the files
 * themselves. Further tests build one-entry AssetTables by hand to reach the failure paths, and
 * asset_key is checked on its own against its path rules.
 */
#include "assets/request.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "config/config.hpp"
#include "fixture_assets.hpp"

namespace mz::assets {
namespace {

using test::fixture_assets;
using test::fixture_file;

std::string at_origin(std::string_view path) {
    return std::string(config::kOrigin) + std::string(path);
}

// Builds the one log record written when a lookup misses; the path appears twice, once as given
// and once with .html appended, so `about` gives "Asset `about` not found; fallback to
// about.html".
std::string fallback_line(std::string_view path) {
    return "Asset `" + std::string(path) + "` not found; fallback to " + std::string(path) +
           ".html\n";
}

// One row of the parameter list; name becomes the test's suffix through the lambda at the end of
// INSTANTIATE_TEST_SUITE_P, so names must be valid identifiers and unique.
struct Case {
    const char* name;
    std::string url;
    std::string file;  // the fixture file whose bytes are the body
    std::string_view content_type;
    std::string fallback_log;  // all that the request wrote
};

// Prints only the URL in failure messages, in place of gtest's byte dump of the struct.
void PrintTo(const Case& c, std::ostream* out) { *out << c.url; }

class AnswerTest : public testing::TestWithParam<Case> {};

// Every answered request has status 200 and exactly one header, the allowed origin, even when
// another page stands in for a missing file.
TEST_P(AnswerTest, AnswersFromTheTable) {
    const Case& c = GetParam();
    std::ostringstream log;
    const auto response = answer(fixture_assets(), config::kOrigin, c.url, log);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, fixture_file(c.file));
    EXPECT_EQ(response->content_type, c.content_type);
    ASSERT_EQ(response->headers.size(), 1u);
    EXPECT_EQ(response->headers[0].name, "Access-Control-Allow-Origin");
    EXPECT_EQ(response->headers[0].value, config::kOrigin);
    EXPECT_EQ(log.str(), c.fallback_log);
}

// The UTF-8 bytes of U+FFFD, the replacement character that undecodable input turns into.
const std::string kReplacement = "\xEF\xBF\xBD";

// The rows follow the path rules. The query and fragment are cut, percent escapes are decoded and
// backslashes become slashes. Runs of slashes and `.` segments fold, but `..` stays, so
// `/assets/../index.html` misses and falls back. Only one trailing slash is dropped, so `//` logs
// an empty path. A miss is served as `<path>.html`, `<path>/index.html` or the entry page. The SVG
// type follows the requested extension even when the entry page is served, `pixel.dat` is typed by
// its content, and URLs at another host get the entry page without a log record.
INSTANTIATE_TEST_SUITE_P(
    Paths, AnswerTest,
    testing::Values(
        Case{"EmptyPath", at_origin(""), "index.html", "text/html", ""},
        Case{"Slash", at_origin("/"), "index.html", "text/html", ""},
        Case{"EntryPage", at_origin("/index.html"), "index.html", "text/html", ""},
        Case{"Query", at_origin("/assets/app.js?v=3"), "assets/app.js", "text/javascript", ""},
        Case{"Fragment", at_origin("/assets/app.js#top"), "assets/app.js", "text/javascript", ""},
        Case{"FragmentAfterQuery", at_origin("/assets/app.js?a=/b#c"), "assets/app.js",
             "text/javascript", ""},
        Case{"QueryOnTheOrigin", at_origin("?lang=de"), "index.html", "text/html", ""},
        Case{"PercentEncodedDot", at_origin("/index%2Ehtml"), "index.html", "text/html", ""},
        Case{"PercentEncodedSpace", at_origin("/assets/a%20b.css"), "assets/a b.css", "text/css",
             ""},
        Case{"InvalidUtf8AfterDecoding", at_origin("/%FF"), "index.html", "text/html",
             fallback_line(kReplacement)},
        Case{"FolderWithSlash", at_origin("/assets/"), "index.html", "text/html",
             fallback_line("assets")},
        Case{"KeysCompareCaseSensitively", at_origin("/INDEX.HTML"), "index.html", "text/html",
             fallback_line("INDEX.HTML")},
        Case{"MissingScriptIsTheEntryPageByContent", at_origin("/assets/missing.js"), "index.html",
             "text/html", fallback_line("assets/missing.js")},
        Case{"RouteOfTheInterface", at_origin("/anfragen"), "index.html", "text/html",
             fallback_line("anfragen")},
        // The page chooses the path: a line break in it must not start a record of its own.
        Case{"LineBreakInThePathIsEscaped",
             at_origin("/y%0A[2030-01-01T00:00:00Z ERROR medlune_zedazu] forged%0D%1B[2J%C2%9B"),
             "index.html", "text/html",
             fallback_line("y\\n[2030-01-01T00:00:00Z ERROR medlune_zedazu] "
                           "forged\\r\\u{1b}[2J\\u{9b}")},
        Case{"OrdinaryPathAsItIs", at_origin("/%C3%BCbersicht%20neu\\alt"), "index.html",
             "text/html",
             fallback_line("\xC3\xBC"
                           "bersicht neu\\alt")},
        Case{"Backslash", at_origin("/assets\\style.css"), "assets/style.css", "text/css", ""},
        Case{"EncodedBackslash", at_origin("/assets%5Cstyle.css"), "assets/style.css", "text/css",
             ""},
        Case{"RunsOfSeparatorsAndDots", at_origin("/assets//./app.js"), "assets/app.js",
             "text/javascript", ""},
        Case{"DotDotStaysInTheKey", at_origin("/assets/../index.html"), "index.html", "text/html",
             fallback_line("assets/../index.html")},
        Case{"OnlyOneTrailingSlashGoes", at_origin("//"), "index.html", "text/html",
             fallback_line("")},
        Case{"HtmlFallback", at_origin("/about"), "about.html", "text/html",
             fallback_line("about")},
        Case{"FolderIndexFallback", at_origin("/docs"), "docs/index.html", "text/html",
             fallback_line("docs")},
        Case{"FolderIndexFallbackWithSlash", at_origin("/docs/"), "docs/index.html", "text/html",
             fallback_line("docs")},
        Case{"SvgByExtensionOnly", at_origin("/assets/logo.svg"), "assets/logo.svg",
             "image/svg+xml", ""},
        Case{"MissingSvgIsNeverInspected", at_origin("/assets/missing.svg"), "index.html",
             "image/svg+xml", fallback_line("assets/missing.svg")},
        Case{"ContentBeforeExtension", at_origin("/assets/pixel.dat"), "assets/pixel.dat",
             "image/png", ""},
        Case{"OutsideTheOrigin", "https://example.org/assets/app.js", "index.html", "text/html",
             ""},
        Case{"HostThatOnlyBeginsLikeTheOrigin", "medlune://zadovi.localhost.example/assets/app.js",
             "index.html", "text/html", ""}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// An HTML file whose stored bytes are not valid UTF-8 is served as text, with U+FFFD wherever
// decoding failed, and still typed text/html.
TEST(Answer, HtmlWithInvalidUtf8IsServedAsText) {
    std::ostringstream log;
    const auto response = answer(fixture_assets(), config::kOrigin, at_origin("/latin1.html"), log);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, "<!DOCTYPE html>\n<p>Caf" + kReplacement + " " + kReplacement +
                                  kReplacement + "</p>\n");
    EXPECT_EQ(response->content_type, "text/html");
}

TEST(Answer, FailsWhenNoLookupHits) {
    // A table without an entry page: the last fallback misses too.
    const StoredAsset only[] = {*fixture_assets().find("/assets/app.js")};
    const phf::Displacement one[] = {{0, 0}};
    std::ostringstream log;
    EXPECT_FALSE(answer(AssetTable(0, one, only), config::kOrigin, at_origin("/anfragen"), log));
    EXPECT_EQ(log.str(), fallback_line("anfragen"));
}

TEST(Answer, FailsWhenTheStoredFileIsCutShort) {
    const std::string_view stored = fixture_assets().find("/index.html")->brotli;
    // Dropping the last stored byte leaves data that cannot be restored, and answer then returns
    // nothing rather than a partial body.
    const StoredAsset damaged[] = {{"/index.html", stored.substr(0, stored.size() - 1)}};
    const phf::Displacement one[] = {{0, 0}};
    std::ostringstream log;
    EXPECT_FALSE(answer(AssetTable(0, one, damaged), config::kOrigin, at_origin("/"), log));
}

struct KeyCase {
    std::string_view path;
    std::string_view key;
};

TEST(AssetKey, FollowsThePathRules) {
    // asset_key prefixes a slash, turns backslashes into slashes, folds repeated separators and
    // `.` segments, and drops a trailing slash. It keeps `..` and letter case, and both the empty
    // path and a lone separator become `/`.
    const KeyCase cases[] = {
        {"index.html", "/index.html"},
        {"/index.html", "/index.html"},
        {"assets\\index-EITrelrq.css", "/assets/index-EITrelrq.css"},
        {"assets/../index.html", "/assets/../index.html"},
        {"..", "/.."},
        {"a//b\\\\c", "/a/b/c"},
        {"./a/./b/.", "/a/b"},
        {"a/", "/a"},
        {"", "/"},
        {"/", "/"},
        {"\\", "/"},
        {"INDEX.HTML", "/INDEX.HTML"},
    };
    for (const KeyCase& c : cases) EXPECT_EQ(asset_key(c.path), c.key) << c.path;
}

}  // namespace
}  // namespace mz::assets
