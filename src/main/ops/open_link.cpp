#include "ops/open_link.hpp"

#include <fmt/format.h>
#include <gdk/gdk.h>
#include <gio/gio.h>

#include "platform/gobject.hpp"

namespace mz::ops {

namespace {
constexpr std::string_view kOpenFailed = "cannot open {}: {}";
constexpr std::string_view kNoReason = "the desktop gave no reason";
}  // namespace

std::expected<void, std::string> open_link(std::string_view url) {
    // With the display's launch context the started application gets the startup notification
    // and appears on the screen of the window.
    platform::GRef<GAppLaunchContext> context;
    if (GdkDisplay* display = gdk_display_get_default())
        context.reset(G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)));
    const std::string uri(url);
    platform::GErrorRef error;
    if (g_app_info_launch_default_for_uri(uri.c_str(), context.get(), platform::ErrorOut(error)))
        return {};
    return std::unexpected(fmt::format(fmt::runtime(kOpenFailed), uri,
                                       error ? std::string_view(error->message) : kNoReason));
}

}  // namespace mz::ops
