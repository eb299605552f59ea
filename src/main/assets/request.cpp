/*
 * Answers one request of the web view from the asset table. request_path cuts the address down to
 * a decoded path with valid UTF-8. asset_key turns that path into a rooted, normalised table key.
 * answer looks the key up, tries the fallbacks in turn, unpacks the stored Brotli bytes, repairs
 * the UTF-8 of HTML bodies and picks a content type. Nothing is kept between calls; the only side
 * effect is the fallback line written to the caller's stream.
 */
#include "assets/request.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "assets/content_type.hpp"
#include "text/bytes.hpp"
#include "text/utf8.hpp"

namespace mz::assets {

namespace {

constexpr std::string_view kEntryPath = "index.html";
constexpr std::string_view kEntryKey = "/index.html";
constexpr std::string_view kPlainText = "text/plain";
// The path fills both places, so a miss for "docs" reads "Asset `docs` not found; fallback to
// docs.html".
constexpr auto kFallbackLine = FMT_STRING("Asset `{0}` not found; fallback to {0}.html\n");

// A ".svg" path is never inspected; a "text/plain" signature says too little to beat the
// extension.
std::string_view choose_content_type(std::string_view path, std::string_view bytes) noexcept {
    if (!path.ends_with(".svg")) {
        const auto sniffed = sniff_content_type(bytes);
        if (sniffed && *sniffed != kPlainText) return *sniffed;
    }
    // Bytes that match no signature, or match only plain text, are typed by the path's extension
    // instead.
    return content_type_by_extension(path);
}

}  // namespace

std::string request_path(std::string_view origin, std::string_view url) {
    // find_if gives the end when the address has neither mark, so the whole address is kept;
    // "o/a?x#y" becomes "o/a".
    url = url.substr(
        0, std::ranges::find_if(url, [](char c) { return c == '?' || c == '#'; }) - url.begin());
    std::string_view path;
    // An address that does not begin with the origin leaves the path empty, which ends as the
    // entry page.
    if (url.starts_with(origin)) {
        const std::string_view rest = url.substr(origin.size());
        // "medlune://zadovi.localhost.example/" begins with the origin's text, not with the origin.
        if (rest.empty() || rest.front() == '/') path = rest;
    }
    // Only one slash is removed, so "/docs/" becomes "/docs" and a bare "/" becomes empty.
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string decoded = text::percent_decode(path);
    // Only bytes above 0x7F can form an invalid sequence; most paths have none.
    const bool ascii = std::ranges::all_of(decoded, [](char c) { return (c & 0x80) == 0; });
    if (!ascii && text::find_utf8_error(decoded)) decoded = text::to_utf8_lossy(decoded);
    if (decoded.empty()) return std::string(kEntryPath);
    // The dropped character is the one that followed the origin, which the check above requires to
    // be "/": "o/a%20b/" gives "/a%20b/", then "/a b", then "a b".
    decoded.erase(0, 1);
    return decoded;
}

std::string asset_key(std::string_view path) {
    std::string key = "/";
    key.reserve(path.size() + 2);
    std::size_t start = 0;
    // Using "<=" visits the part after the last separator, even when it is empty. An empty path
    // therefore takes one pass and gives the root "/".
    while (start <= path.size()) {
        const std::size_t end = std::find_if(path.begin() + start, path.end(),
                                             [](char c) { return c == '/' || c == '\\'; }) -
                                path.begin();
        const std::string_view part = path.substr(start, end - start);
        if (part == "..") {
            key += "../";
        } else if (!part.empty() && part != ".") {
            key += part;
            key += '/';
        }
        // When no separator is left, end is the size, so start goes past it and the loop stops.
        // For example, "a\./b//.." yields "a", ".", "b", "" and "..", which gives "/a/b/..".
        start = end + 1;
    }
    // This removes the slash that each kept part leaves behind, but never the root's only
    // character.
    if (key.size() > 1) key.pop_back();
    return key;
}

std::optional<Response> answer(const AssetTable& table, std::string_view origin,
                               std::string_view url, std::ostream& fallback_log) {
    const std::string path = request_path(origin, url);
    const StoredAsset* hit = table.find(asset_key(path));
    if (hit == nullptr) {
        // Only the first miss is logged, and the line is flushed at once. A path that is also
        // missing as "{path}.html" logs nothing more.
        fallback_log << fmt::format(kFallbackLine, text::escape_control(path)) << std::flush;
        hit = table.find(asset_key(path + ".html"));
    }
    if (hit == nullptr) hit = table.find(asset_key(path + "/index.html"));
    if (hit == nullptr) hit = table.find(kEntryKey);
    if (hit == nullptr) return std::nullopt;

    // A stored file that fails to unpack gives no response, even though a key matched.
    std::optional<std::string> body = unpack(hit->brotli);
    if (!body) return std::nullopt;
    // Only bodies whose stored key ends in ".html" are repaired; every other body keeps its bytes
    // unchanged.
    if (hit->key.ends_with(".html") && text::find_utf8_error(*body)) {
        *body = text::to_utf8_lossy(*body);
    }
    // The type is chosen from the requested path, not from the key that answered. A fallback to
    // "{path}.html" is therefore typed by what its bytes show.
    const std::string_view content_type = choose_content_type(path, *body);
    return Response{.status = 200,
                    .content_type = content_type,
                    .headers = {{kAllowOriginHeader, std::string(origin)}},
                    .body = std::move(*body)};
}

}  // namespace mz::assets
