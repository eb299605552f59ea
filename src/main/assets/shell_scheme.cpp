/*
 * Serves the shell origin's custom scheme inside WebKit. Registration marks the scheme as secure
 * and CORS-enabled and passes the asset table as the handler's user data. For each request,
 * answer_request calls answer() with the configured origin and sends any fallback line to the log.
 * On success it wraps the body in GBytes, a memory stream and a scheme response with status,
 * content type and headers. On failure it finishes the request with a not-found GIO error.
 */
#include "assets/shell_scheme.hpp"

#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <sstream>
#include <string>

#include "assets/request.hpp"
#include "config/config.hpp"
#include "log/log.hpp"
#include "platform/gobject.hpp"

namespace mz::assets {

namespace {

constexpr auto kNoAnswer = FMT_STRING("No embedded asset answers {}");

using BytesRef = platform::GRef<GBytes, &g_bytes_unref>;
using HeadersRef = platform::GRef<SoupMessageHeaders, &soup_message_headers_unref>;

// The body moves into the GBytes, which frees it when WebKit has read the stream.
BytesRef bytes_owning(std::string body) {
    // The string lives on the heap so that its data pointer stays fixed for as long as the GBytes
    // exists. The free function rebuilds a unique_ptr from the user data and deletes the string.
    auto owned = std::make_unique<std::string>(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(),
        [](gpointer text) { std::unique_ptr<std::string>(static_cast<std::string*>(text)); },
        owned.get());
    // From here the GBytes owns the string; without the release, the unique_ptr would free the
    // bytes when this function returns.
    owned.release();
    return BytesRef::adopt(bytes);
}

void answer_request(WebKitURISchemeRequest* request, gpointer table) {
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    // The fallback line goes out through the log, which never lets the main thread wait for a
    // standard error that nobody reads.
    std::ostringstream fallback;
    std::optional<Response> response =
        answer(*static_cast<const AssetTable*>(table), config::kOrigin, uri, fallback);
    // The line is written only when the lookup fell back.
    if (const std::string line = std::move(fallback).str(); !line.empty()) log::write_line(line);
    if (!response) {
        // The message names the requested address, so an error seen on the page shows which
        // address had no asset.
        const auto error = platform::GErrorRef::adopt(g_error_new_literal(
            G_IO_ERROR, G_IO_ERROR_NOT_FOUND, fmt::format(kNoAnswer, uri).c_str()));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }

    // The size is read before the body is moved out at the next step, which leaves response->body
    // unusable.
    const auto size = static_cast<gint64>(response->body.size());
    const auto bytes = bytes_owning(std::move(response->body));
    const auto stream =
        platform::GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    const auto reply = platform::GRef<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), size));
    // The view is copied into a std::string because the C calls need a terminated string.
    const std::string content_type(response->content_type);
    webkit_uri_scheme_response_set_status(reply.get(), response->status, nullptr);
    webkit_uri_scheme_response_set_content_type(reply.get(), content_type.c_str());

    auto headers = HeadersRef::adopt(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
    soup_message_headers_append(headers.get(), "Content-Type", content_type.c_str());
    for (const Header& header : response->headers) {
        soup_message_headers_append(headers.get(), std::string(header.name).c_str(),
                                    header.value.c_str());
    }
    // release hands our reference to the response instead of dropping it when headers goes out of
    // scope.
    webkit_uri_scheme_response_set_http_headers(reply.get(), headers.release());
    webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

}  // namespace

void register_shell_scheme(WebKitWebContext* context, const AssetTable& table) {
    // The view is copied into a std::string because the WebKit calls need a terminated string.
    const std::string scheme(config::kScheme);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    // The handler only reads the table through a const pointer; the cast is needed because user
    // data is a plain gpointer. No destroy function is given, so the context never frees the
    // table.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), answer_request,
                                           const_cast<AssetTable*>(&table), nullptr);
}

}  // namespace mz::assets
