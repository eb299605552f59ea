#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// What the page may learn about its window, and the developer-tools toggle. Main thread.
namespace mz::ops {

// Answers one query of the window's state; positions and sizes are physical pixels.
//   scale_factor                  number
//   inner_position, outer_position {"x", "y"}
//   inner_size, outer_size        {"width", "height"}
//   is_fullscreen, is_minimized, is_maximized, is_focused, is_decorated, is_resizable,
//   is_maximizable, is_minimizable, is_closable, is_visible   bool
//   title                         string
//   current_monitor, primary_monitor   monitor or null
//   available_monitors            [monitor]
//   theme                         "light" or "dark"
// A monitor is {"name": string or null, "size", "position", "scaleFactor"}.
// Another query name answers an error text.
std::expected<nlohmann::json, std::string> query_window(GtkWindow* window, std::string_view query);

// The theme that a GTK theme setting stands for: dark when the application asks for the dark
// variant or the theme is a dark one ("Adwaita-dark", GTK_THEME "Adwaita:dark").
std::string_view theme_of(bool prefer_dark, std::string_view theme_name,
                          std::string_view gtk_theme_variable);

// Opens WebKit's inspector for `view`, or closes it when it is open. The view's WebKitSettings
// must have enable-developer-extras on; without it the toggle only logs a warning.
void toggle_devtools(WebKitWebView* view);

}  // namespace mz::ops
