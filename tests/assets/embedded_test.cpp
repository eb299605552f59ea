/*
 * Checks the asset table compiled into the program. Each test reads the entry page through
 * entry_page and looks for the tags and line ends the built interface must carry, using plain
 * string searches. tag_value and is_hashed_name pull the script and style names out of that page,
 * so the second test can confirm both are content-hashed and present in the same table. The last
 * test requests every stored entry through answer() at the configured origin. All tests read the
 * table that embedded() returns, so they depend on it being filled at build time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>

#include "assets/asset_table.hpp"
#include "assets/request.hpp"
#include "config/config.hpp"

namespace mz::assets {
namespace {

// A missing entry page yields an empty string, so the tests fail on their content checks instead
// of dereferencing an empty optional.
std::string entry_page() {
    const auto page = embedded().lookup("/index.html");
    return page.value_or("");
}

TEST(EmbeddedAssets, EntryPageIsTheInterfacesHtml5Document) {
    const std::string page = entry_page();
    ASSERT_FALSE(page.empty());
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\r\n"));
    // Walks every LF in the page, and each must follow a CR, so the page is stored with CRLF line
    // ends throughout. The assertion that at > 0 keeps page[at - 1] in range if the page started
    // with an LF.
    for (std::size_t at = page.find('\n'); at != std::string::npos; at = page.find('\n', at + 1)) {
        ASSERT_GT(at, 0u);
        EXPECT_EQ(page[at - 1], '\r') << "line end without CR at byte " << at;
    }
    EXPECT_TRUE(page.ends_with("</html>\r\n"));
    EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
    EXPECT_NE(page.find("<meta charset=\"UTF-8\" />"), std::string::npos);
    EXPECT_NE(
        page.find("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\" />"),
        std::string::npos);
    EXPECT_NE(page.find("<title>Medlune Zadovi</title>"), std::string::npos);
    EXPECT_NE(page.find("<div id=\"root\"></div>"), std::string::npos);
}

// The name between `prefix` and the next `suffix`, or empty when the page has no such tag.
std::string tag_value(const std::string& page, std::string_view prefix, std::string_view suffix) {
    const std::size_t start = page.find(prefix);
    if (start == std::string::npos) return {};
    const std::size_t value = start + prefix.size();
    // Searching from value rather than start keeps the suffix from matching inside the prefix
    // itself. For prefix `href="` in `href="/a.css">`, value points at `/` and end at the closing
    // quote, giving `/a.css`.
    const std::size_t end = page.find(suffix, value);
    return end == std::string::npos ? std::string() : page.substr(value, end - value);
}

// "/assets/index-" and a content hash of letters, digits, "-" or "_", then the extension.
bool is_hashed_name(std::string_view name, std::string_view extension) {
    constexpr std::string_view kStart = "/assets/index-";
    if (!name.starts_with(kStart) || !name.ends_with(extension)) return false;
    const std::string_view hash =
        name.substr(kStart.size(), name.size() - kStart.size() - extension.size());
    return !hash.empty() && std::ranges::all_of(hash, [](char c) {
        // The cast to unsigned char keeps isalnum defined for bytes above 127.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
}

// The page names one module script and one style sheet in its head, content-hashed, both in the
// set.
TEST(EmbeddedAssets, EntryPageNamesFilesOfTheSet) {
    const std::string page = entry_page();
    const std::string script =
        tag_value(page, "<script type=\"module\" crossorigin src=\"", "\"></script>");
    const std::string style =
        tag_value(page, "<link rel=\"stylesheet\" crossorigin href=\"", "\">");
    EXPECT_TRUE(is_hashed_name(script, ".js")) << script;
    EXPECT_TRUE(is_hashed_name(style, ".css")) << style;
    EXPECT_NE(embedded().find(script), nullptr) << script;
    EXPECT_NE(embedded().find(style), nullptr) << style;
    EXPECT_LT(page.find("<head>"), page.find("<script"));
    EXPECT_LT(page.find("<link"), page.find("</head>"));
    // Searching again from one past the first `<script` finds any second script tag, which must
    // not exist.
    EXPECT_EQ(page.find("<script", page.find("<script") + 1), std::string::npos);
}

// Scripts, style sheets and pages each get their own type, the content check included.
TEST(EmbeddedAssets, EveryFileIsAnsweredWithItsType) {
    const std::pair<std::string_view, std::string_view> kinds[] = {
        {".js", "text/javascript"}, {".css", "text/css"}, {".html", "text/html"}};
    ASSERT_NE(embedded().find("/index.html"), nullptr);
    for (const StoredAsset& entry : embedded().entries()) {
        std::ostringstream log;
        // Each key is appended to the origin, so every entry is requested by its own URL, as the
        // page would request it.
        const auto response = answer(embedded(), config::kOrigin,
                                     std::string(config::kOrigin) + std::string(entry.key), log);
        ASSERT_TRUE(response.has_value()) << entry.key;
        // An empty log means no lookup missed and fell back, so every stored key is reachable as
        // it stands.
        EXPECT_EQ(log.str(), "") << entry.key;
        EXPECT_FALSE(response->body.empty()) << entry.key;
        // Only keys ending in one of the three extensions have their type checked; other entries
        // need only a non-empty body.
        for (const auto& [extension, type] : kinds) {
            if (entry.key.ends_with(extension)) {
                EXPECT_EQ(response->content_type, type) << entry.key;
            }
        }
    }
}

}  // namespace
}  // namespace mz::assets
