#include "bridge/origin.hpp"

#include <glib.h>

#include <memory>

#include "config/config.hpp"

namespace mz::bridge {
namespace {

struct UriUnref {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};

}  // namespace

std::optional<std::string> origin_of(std::string_view uri) {
    const std::string text(uri);
    if (text.size() != std::char_traits<char>::length(text.c_str())) return std::nullopt;
    const std::unique_ptr<GUri, UriUnref> parsed(
        g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
    if (!parsed) return std::nullopt;
    const char* host = g_uri_get_host(parsed.get());
    if (host == nullptr || *host == '\0') return std::nullopt;
    std::string origin = std::string(g_uri_get_scheme(parsed.get())) + "://" + host;
    if (const int port = g_uri_get_port(parsed.get()); port != -1) {
        // Appended rather than ":" + std::string: on that form GCC 12 at -O3 reports a -Wrestrict
        // overlap of two buffers that cannot overlap (a GCC 12 false positive).
        origin.append(":").append(std::to_string(port));
    }
    return origin;
}

bool is_shell_origin(std::string_view uri) { return origin_of(uri) == app::kOrigin; }

}  // namespace mz::bridge
