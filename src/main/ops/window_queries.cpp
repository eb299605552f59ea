/*
 * Answers the page's questions about its GTK window from a fixed table of named lambdas:
 * query_window finds the entry by name and runs its answer on the window, giving back JSON. Helper
 * functions turn GTK's logical coordinates into physical pixels by multiplying by the scale
 * factor. When the window has no GdkWindow yet, they fall back to the window's own idea of its
 * position and size. theme_of decides between light and dark from the dark-variant setting, the
 * theme name and GTK_THEME. toggle_devtools opens or closes the WebKit inspector.
 */
#include "ops/window_queries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <string>

#include "log/log.hpp"
#include "platform/gobject.hpp"

namespace mz::ops {

namespace {

using nlohmann::json;

constexpr std::string_view kUnknownQuery = "unknown window query: {}";
constexpr std::string_view kDevtoolsDisabled =
    "the developer tools are not available: developer extras are off in this web view";

// Logical to physical pixels: x=100, y=40 at scale 2 gives {"x":200,"y":80}.
json position(int x, int y, int scale) { return {{"x", x * scale}, {"y", y * scale}}; }
json size(int width, int height, int scale) {
    return {{"width", width * scale}, {"height", height * scale}};
}

int scale_of(GtkWindow* window) { return gtk_widget_get_scale_factor(GTK_WIDGET(window)); }

GdkWindowState state_of(GtkWindow* window) {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    // A window that is not realised has no state bits, so the fullscreen and minimised queries
    // answer false for it.
    return surface ? gdk_window_get_state(surface) : static_cast<GdkWindowState>(0);
}

// A window that is not realised has no frame yet; its own idea of position and size stands in.
GdkRectangle frame_of(GtkWindow* window) {
    GdkRectangle frame{};
    if (GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window))) {
        // The frame extents include the window manager's decorations, which makes the outer values
        // larger than the inner ones.
        gdk_window_get_frame_extents(surface, &frame);
        return frame;
    }
    // Without a frame, the outer position and size are the same as the inner ones.
    gtk_window_get_position(window, &frame.x, &frame.y);
    gtk_window_get_size(window, &frame.width, &frame.height);
    return frame;
}

json monitor(GdkMonitor* monitor) {
    // A missing monitor answers JSON null; a monitor without a model answers a null name.
    if (!monitor) return nullptr;
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    // The geometry is logical, so it is scaled by the monitor's own factor: 1920x1080 at scale 2
    // gives 3840x2160.
    const int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    return {{"name", model ? json(model) : json(nullptr)},
            {"size", size(area.width, area.height, scale)},
            {"position", position(area.x, area.y, scale)},
            {"scaleFactor", scale}};
}

GdkDisplay* display_of(GtkWindow* window) { return gtk_widget_get_display(GTK_WIDGET(window)); }

std::string lower(std::string_view text) {
    std::string out(text);
    // Going through unsigned char keeps bytes above 127 valid input for std::tolower.
    std::ranges::transform(out, out.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view current_theme(GtkWindow* window) {
    GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(window));
    gboolean prefer_dark = FALSE;
    platform::GCharsRef theme_name;
    {
        gchar* name = nullptr;
        // Reads both properties in one call. The theme name comes back as a newly allocated copy,
        // which GCharsRef frees.
        g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                     &name, nullptr);
        theme_name.reset(name);
    }
    const char* variable = std::getenv("GTK_THEME");
    // A missing theme name or an unset GTK_THEME is passed on as an empty string.
    return theme_of(prefer_dark != FALSE, theme_name ? theme_name.get() : "",
                    variable ? variable : "");
}

using Query = std::function<json(GtkWindow*)>;

struct Entry {
    std::string_view name;
    Query answer;
};

// Built once, on the first call. The array size must equal the number of entries; adding a query
// means raising both counts.
const std::array<Entry, 20>& queries() {
    static const std::array<Entry, 20> table{{
        {"scale_factor", [](GtkWindow* w) { return json(scale_of(w)); }},
        {"inner_position",
         [](GtkWindow* w) {
             int x = 0;
             int y = 0;
             // For a realised window, the origin is the corner of the client area in root-window
             // coordinates; without a surface, GTK's stored position is used instead.
             if (GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(w)))
                 gdk_window_get_origin(surface, &x, &y);
             else
                 gtk_window_get_position(w, &x, &y);
             return position(x, y, scale_of(w));
         }},
        {"outer_position",
         [](GtkWindow* w) {
             const GdkRectangle frame = frame_of(w);
             return position(frame.x, frame.y, scale_of(w));
         }},
        {"inner_size",
         [](GtkWindow* w) {
             int width = 0;
             int height = 0;
             // This is the client-area size, without decorations, so it can be smaller than
             // outer_size.
             gtk_window_get_size(w, &width, &height);
             return size(width, height, scale_of(w));
         }},
        {"outer_size",
         [](GtkWindow* w) {
             const GdkRectangle frame = frame_of(w);
             return size(frame.width, frame.height, scale_of(w));
         }},
        {"is_fullscreen",
         [](GtkWindow* w) { return json((state_of(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0); }},
        {"is_minimized",
         [](GtkWindow* w) { return json((state_of(w) & GDK_WINDOW_STATE_ICONIFIED) != 0); }},
        {"is_maximized", [](GtkWindow* w) { return json(gtk_window_is_maximized(w) != FALSE); }},
        {"is_focused", [](GtkWindow* w) { return json(gtk_window_is_active(w) != FALSE); }},
        {"is_decorated", [](GtkWindow* w) { return json(gtk_window_get_decorated(w) != FALSE); }},
        {"is_resizable", [](GtkWindow* w) { return json(gtk_window_get_resizable(w) != FALSE); }},
        // GTK has no maximise switch of its own: window managers offer maximising to exactly
        // the windows that may be resized.
        {"is_maximizable", [](GtkWindow* w) { return json(gtk_window_get_resizable(w) != FALSE); }},
        // Nor a minimise switch: the shell never asks the window manager to withhold it.
        {"is_minimizable", [](GtkWindow*) { return json(true); }},
        {"is_closable", [](GtkWindow* w) { return json(gtk_window_get_deletable(w) != FALSE); }},
        {"is_visible",
         [](GtkWindow* w) { return json(gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE); }},
        {"title",
         [](GtkWindow* w) {
             const char* title = gtk_window_get_title(w);
             // A window without a title answers an empty string.
             return json(title ? title : "");
         }},
        {"current_monitor",
         [](GtkWindow* w) {
             GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(w));
             GdkDisplay* display = display_of(w);
             // A realised window answers the monitor that shows most of it; otherwise the primary
             // monitor, which may be absent and then answers null.
             return monitor(surface ? gdk_display_get_monitor_at_window(display, surface)
                                    : gdk_display_get_primary_monitor(display));
         }},
        {"primary_monitor",
         [](GtkWindow* w) { return monitor(gdk_display_get_primary_monitor(display_of(w))); }},
        {"available_monitors",
         [](GtkWindow* w) {
             GdkDisplay* display = display_of(w);
             json list = json::array();
             // Each monitor is listed in GDK's index order.
             for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
                 list.push_back(monitor(gdk_display_get_monitor(display, i)));
             return list;
         }},
        {"theme", [](GtkWindow* w) { return json(current_theme(w)); }},
    }};
    return table;
}

}  // namespace

std::expected<nlohmann::json, std::string> query_window(GtkWindow* window, std::string_view query) {
    // A linear search over the 20 entries, where the first matching name wins.
    for (const Entry& entry : queries())
        if (entry.name == query) return entry.answer(window);
    // The error text includes the unknown name.
    return std::unexpected(fmt::format(fmt::runtime(kUnknownQuery), query));
}

std::string_view theme_of(bool prefer_dark, std::string_view theme_name,
                          std::string_view gtk_theme_variable) {
    // The application's request for the dark variant wins over any theme name.
    if (prefer_dark) return "dark";
    // GTK_THEME overrides the configured theme, as GTK itself reads it, in the form name[:variant].
    const std::string theme = lower(gtk_theme_variable.empty() ? theme_name : gtk_theme_variable);
    // The name is lowercased first, so "Adwaita:dark", "Adwaita-Dark" and "foo_dark" answer dark,
    // while "Adwaita" answers light.
    if (theme.ends_with(":dark") || theme.ends_with("-dark") || theme.ends_with("_dark"))
        return "dark";
    return "light";
}

void toggle_devtools(WebKitWebView* view) {
    // With developer extras off, the inspector stays unavailable, so the toggle only logs a
    // warning and leaves.
    if (!webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view))) {
        log::warn(kDevtoolsDisabled);
        return;
    }
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
    // The inspector has its own web view exactly while it is open.
    if (webkit_web_inspector_get_web_view(inspector))
        webkit_web_inspector_close(inspector);
    else
        webkit_web_inspector_show(inspector);
}

}  // namespace mz::ops
