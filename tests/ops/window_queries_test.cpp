/*
 * Tests window queries against a real GTK window, so a display is needed for `gtk_init_check` to
 * succeed. `theme_of` is checked from a table; the window tests run with `GDK_SCALE` 1 and 2 and
 * expect sizes and positions in device pixels. They also expect monitor data that matches the X
 * server's own screen and flags that follow the window's setters. A second fixture checks that
 * `toggle_devtools` opens and closes the WebKit inspector, or only warns. `run_until` drives the
 * main loop until a condition holds, for state that reaches the window asynchronously.
 */
#include "ops/window_queries.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/main_loop.hpp"

// Last: Xlib defines macros (None, Bool) that would clash with the names of other headers.
#include <gdk/gdkx.h>

namespace mz::ops {
namespace {

using mz::testing::run_until;
using nlohmann::json;

// Records a test failure on an error and returns a null `json`, so the comparison that follows
// also fails instead of `value()` throwing.
json answer(GtkWindow* window, std::string_view query) {
    auto result = query_window(window, query);
    EXPECT_TRUE(result.has_value()) << query << ": " << result.error();
    return result.value_or(json());
}

TEST(ThemeOf, DarkVariantsAndOverrides) {
    // By the table: `prefer_dark` or a `-dark` or `-Dark` suffix makes the theme dark, and a
    // `name:dark` variable makes it dark. A variable without a variant makes it light even over a
    // dark theme name. A name merely starting with "Dark" stays light.
    const struct {
        bool prefer_dark;
        const char* theme_name;
        const char* variable;
        std::string_view theme;
    } cases[] = {
        {false, "Adwaita", "", "light"},
        {true, "Adwaita", "", "dark"},
        {false, "Adwaita-dark", "", "dark"},
        {false, "Yaru-Dark", "", "dark"},
        {false, "Adwaita", "Adwaita:dark", "dark"},
        {false, "Adwaita-dark", "Adwaita", "light"},
        {false, "Darkroom", "", "light"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.theme_name);
        EXPECT_EQ(theme_of(c.prefer_dark, c.theme_name, c.variable), c.theme);
    }
}

// A shown 1200×900 window, on a display whose scale factor the parameter sets.
class WindowQueries : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        // `GDK_SCALE` is set before `gtk_init_check`. Unsetting `GTK_THEME` keeps the environment
        // from supplying a theme override, so `ThemeFollowsTheDarkPreference` starts from light.
        setenv("GDK_SCALE", std::to_string(GetParam()).c_str(), 1);
        unsetenv("GTK_THEME");
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_title(window_, "Medlune Zadovi");
        gtk_window_set_default_size(window_, 1200, 900);
        // Size and position are given in logical pixels; the tests expect them multiplied by the
        // scale, for example 30, 40 becoming 60, 80 at scale 2.
        gtk_window_move(window_, 30, 40);
        gtk_widget_show(GTK_WIDGET(window_));
        // The queries need a mapped window, which appears only after the main loop has run.
        ASSERT_TRUE(run_until([this] { return gtk_widget_get_mapped(GTK_WIDGET(window_)); }));
    }
    void TearDown() override { gtk_widget_destroy(GTK_WIDGET(window_)); }

    // The X screen in device pixels, as the X server (not GDK) counts them.
    static json physical_screen() {
        // Reads the screen size from the X server, which counts device pixels, instead of GDK's
        // monitor geometry.
        Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
        return {{"width", DisplayWidth(x, DefaultScreen(x))},
                {"height", DisplayHeight(x, DefaultScreen(x))}};
    }

    GtkWindow* window_ = nullptr;
};

TEST_P(WindowQueries, SizesAndPositionsAreDevicePixels) {
    const int scale = GetParam();
    EXPECT_EQ(answer(window_, "scale_factor"), scale);
    // At scale 2 this expects 2400 by 1800.
    const json inner = {{"width", 1200 * scale}, {"height", 900 * scale}};
    EXPECT_EQ(answer(window_, "inner_size"), inner);
    // Without a window manager there is no frame: outside and inside coincide.
    EXPECT_EQ(answer(window_, "outer_size"), inner);
    const json at = {{"x", 30 * scale}, {"y", 40 * scale}};
    // The window's position reaches the server asynchronously after mapping, so it is polled until
    // it matches.
    ASSERT_TRUE(run_until([&] { return answer(window_, "inner_position") == at; }))
        << answer(window_, "inner_position");
    EXPECT_EQ(answer(window_, "outer_position"), at);
}

TEST_P(WindowQueries, MonitorsAreTheScreen) {
    const int scale = GetParam();
    const json monitors = answer(window_, "available_monitors");
    ASSERT_TRUE(monitors.is_array());
    // The test display has exactly one monitor, so current, primary and the only listed monitor
    // must be equal.
    ASSERT_EQ(monitors.size(), 1u);
    const json& screen = monitors[0];
    EXPECT_EQ(screen["size"], physical_screen());
    EXPECT_EQ(screen["position"], (json{{"x", 0}, {"y", 0}}));
    EXPECT_EQ(screen["scaleFactor"], scale);
    EXPECT_TRUE(screen["name"].is_string() || screen["name"].is_null()) << screen;
    EXPECT_EQ(answer(window_, "current_monitor"), screen);
    EXPECT_EQ(answer(window_, "primary_monitor"), screen);
}

TEST_P(WindowQueries, FlagsFollowTheWindow) {
    EXPECT_EQ(answer(window_, "title"), "Medlune Zadovi");
    EXPECT_EQ(answer(window_, "is_visible"), true);
    EXPECT_EQ(answer(window_, "is_fullscreen"), false);
    EXPECT_EQ(answer(window_, "is_minimized"), false);
    EXPECT_EQ(answer(window_, "is_maximized"), false);
    // Focus depends on the display environment, so only the value's type is checked.
    EXPECT_TRUE(answer(window_, "is_focused").is_boolean());
    EXPECT_EQ(answer(window_, "is_decorated"), true);
    EXPECT_EQ(answer(window_, "is_resizable"), true);
    EXPECT_EQ(answer(window_, "is_maximizable"), true);
    EXPECT_EQ(answer(window_, "is_minimizable"), true);
    EXPECT_EQ(answer(window_, "is_closable"), true);

    // The setters take effect without a main loop iteration. A window that is not resizable is
    // expected not to be maximizable either.
    gtk_window_set_resizable(window_, FALSE);
    gtk_window_set_decorated(window_, FALSE);
    gtk_window_set_deletable(window_, FALSE);
    gtk_window_set_title(window_, "Zweiter Titel");
    EXPECT_EQ(answer(window_, "is_resizable"), false);
    EXPECT_EQ(answer(window_, "is_maximizable"), false);
    EXPECT_EQ(answer(window_, "is_decorated"), false);
    EXPECT_EQ(answer(window_, "is_closable"), false);
    EXPECT_EQ(answer(window_, "title"), "Zweiter Titel");
    gtk_widget_hide(GTK_WIDGET(window_));
    EXPECT_EQ(answer(window_, "is_visible"), false);
}

TEST_P(WindowQueries, ThemeFollowsTheDarkPreference) {
    EXPECT_EQ(answer(window_, "theme"), "light");
    // Changes the process-wide default settings, not a property of this window.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    EXPECT_EQ(answer(window_, "theme"), "dark");
}

TEST_P(WindowQueries, UnknownQueriesAreErrors) {
    const auto result = query_window(window_, "set_title");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "unknown window query: set_title");
}

// Names the instances x1 and x2 after their scale.
INSTANTIATE_TEST_SUITE_P(Scale, WindowQueries, ::testing::Values(1, 2), [](const auto& info) {
    std::string name = "x";
    name += std::to_string(info.param);
    return name;
});

// A web view in a window, with or without developer extras.
class Devtools : public ::testing::Test {
  protected:
    // Developer extras are set on the view's settings before the page loads, and the method waits
    // until loading ends. An `ASSERT` failure returns from `open` early, possibly before `window_`
    // is set.
    void open(bool developer_extras) {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_default_size(window_, 800, 600);
        view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
        webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_),
                                                    developer_extras);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        webkit_web_view_load_html(view_, "<p>Medlune</p>", nullptr);
        gtk_widget_show_all(GTK_WIDGET(window_));
        ASSERT_TRUE(run_until([this] { return !webkit_web_view_is_loading(view_); }));
    }
    // `window_` stays null when `open` failed before creating it.
    void TearDown() override {
        if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
    }
    // The inspector has its own web view only while it is shown.
    bool inspector_open() const {
        return webkit_web_inspector_get_web_view(webkit_web_view_get_inspector(view_)) != nullptr;
    }

    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
};

TEST_F(Devtools, ToggleOpensAndClosesTheInspector) {
    open(true);
    EXPECT_FALSE(inspector_open());
    toggle_devtools(view_);
    // The inspector opens and closes asynchronously, so each toggle is awaited before the next
    // one.
    ASSERT_TRUE(run_until([this] { return inspector_open(); }));
    toggle_devtools(view_);
    ASSERT_TRUE(run_until([this] { return !inspector_open(); }));
    toggle_devtools(view_);
    ASSERT_TRUE(run_until([this] { return inspector_open(); }));
}

TEST_F(Devtools, WithoutDeveloperExtrasTheToggleOnlyWarns) {
    const mz::testing::LogCapture log;
    open(false);
    toggle_devtools(view_);
    // Processes pending events, so an inspector that opened late would be seen by the check below.
    mz::testing::drain_events();
    EXPECT_FALSE(inspector_open());
    const std::string text = log.text();
    EXPECT_NE(text.find("WARN  medlune_zedazu] the developer tools are not available: developer "
                        "extras are off in this web view"),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace mz::ops
