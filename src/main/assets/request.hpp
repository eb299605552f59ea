#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "assets/asset_table.hpp"

// Answering the web view's requests to the shell origin from an asset table. Keeps no state
// between requests; any thread.
namespace mz::assets {

struct Header {
    std::string_view name;
    std::string value;
};

struct Response {
    int status;
    std::string_view content_type;
    std::vector<Header> headers;  // besides the content type
    std::string body;
};

inline constexpr std::string_view kAllowOriginHeader = "Access-Control-Allow-Origin";

// The path a request names: the address without its query or fragment, without the origin (an
// address outside the origin names the empty path), without one trailing "/", percent-decoded
// (invalid UTF-8 becomes U+FFFD), and without its first character; the empty path is
// "index.html".
std::string request_path(std::string_view origin, std::string_view url);

// The asset key of a path: rooted, "/" and "\" both separating parts, empty and "." parts
// dropped, ".." parts kept as they are, no trailing "/" unless the key is the root.
std::string asset_key(std::string_view path);

// The response to one request for `url`, falling back to "{path}.html", "{path}/index.html" and
// the entry page in turn; the first fallback writes one line to `fallback_log`, with the control
// characters of the path escaped (the page chooses the path). Nothing when no asset answers or the
// stored file cannot be unpacked.
std::optional<Response> answer(const AssetTable& table, std::string_view origin,
                               std::string_view url, std::ostream& fallback_log);

}  // namespace mz::assets
