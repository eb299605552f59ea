#include "app/app.hpp"

#include <fmt/format.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "app/display_loss.hpp"
#include "app/fatal.hpp"
#include "app/page_operations.hpp"
#include "assets/shell_scheme.hpp"
#include "bridge/key.hpp"
#include "companion/process.hpp"
#include "config/config.hpp"
#include "log/log.hpp"
#include "platform/child_start.hpp"
#include "platform/executable.hpp"
#include "platform/folders.hpp"
#include "platform/main_thread.hpp"
#include "text/utf8.hpp"

namespace mz::app {

namespace {

constexpr int kRuntimeThreads = 4;
constexpr auto kRelaunchFailed = FMT_STRING("the program could not be started anew from {}: {}");

// WebKit takes a profile folder that it cannot use without a word and keeps the page's storage
// in memory only: what the interface stores (server address, session, preferences) would be
// gone at the next start, silently. The interface starts all the same; the log says why.
void check_profile_folder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (!error && !std::filesystem::is_directory(folder, error))
        error = std::make_error_code(std::errc::not_a_directory);
    if (!error && ::access(folder.c_str(), W_OK | X_OK) != 0)
        error = std::error_code(errno, std::generic_category());
    if (!error) return;
    log::error(fmt::format(
        "the web view's profile folder {} cannot be used ({}); what the interface stores is "
        "lost when the program ends",
        nlohmann::json(text::to_utf8_lossy(folder.native())).dump(), error.message()));
}

platform::GRef<WebKitWebsiteDataManager> make_data_manager() {
    // Without a local data folder the web view keeps its default location, silently.
    const auto dir = platform::app_local_data_dir(config::kConfig.bundle.identifier);
    if (!dir)
        return platform::GRef<WebKitWebsiteDataManager>::adopt(
            webkit_website_data_manager_new(nullptr));
    const std::filesystem::path data = *dir / "webview";
    const std::filesystem::path cache = data / "cache";
    check_profile_folder(data);
    if (std::filesystem::is_directory(data)) check_profile_folder(cache);
    return platform::GRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
}

platform::GRef<GdkPixbuf> make_icon(const Context& context) {
    const int size = context.window_icon_size;
    if (context.window_icon_rgba.size() != static_cast<std::size_t>(size * size * 4)) return {};
    const auto bytes = platform::GRef<GBytes, &g_bytes_unref>::adopt(
        g_bytes_new_static(context.window_icon_rgba.data(), context.window_icon_rgba.size()));
    return platform::GRef<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4));
}

}  // namespace

App::App(Context context, ManagedState managed, std::string bridge_key, CommandHandler commands)
    : context_(context),
      managed_(std::move(managed)),
      bridge_key_(std::move(bridge_key)),
      commands_(commands),
      runtime_(kRuntimeThreads) {}

App::~App() {
    if (display_owner_ == this) display_owner_ = nullptr;
    for (const guint source : stop_signal_sources_) g_source_remove(source);
    renderer_watch_.reset();
    file_drop_.reset();
    updater_.reset();
    bridge_.reset();
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
    runtime_.stop();
    runtime_.join();
}

std::optional<BuildError> App::create_window() {
    const config::WindowConfig& wc = config::kConfig.windows[0];

    auto data_manager = make_data_manager();
    web_context_ = platform::GRef<WebKitWebContext>::adopt(
        webkit_web_context_new_with_website_data_manager(data_manager.get()));
    if (!web_context_) return BuildError{"the web context could not be created"};
    assets::register_shell_scheme(web_context_.get(), *context_.assets);

    content_manager_ =
        platform::GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());

    const auto settings = platform::GRef<WebKitSettings>::adopt(webkit_settings_new_with_settings(
        "enable-developer-extras", TRUE, "javascript-can-access-clipboard", FALSE, nullptr));
    web_view_ = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(), "user-content-manager",
        content_manager_.get(), "settings", settings.get(), nullptr));
    if (!web_view_) return BuildError{"the web view could not be created"};

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, std::string(wc.title).c_str());
    gtk_window_set_default_size(window_, wc.inner_size.width, wc.inner_size.height);
    GdkGeometry hints{};
    hints.min_width = wc.min_inner_size.width;
    hints.min_height = wc.min_inner_size.height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window_, wc.resizable);
    gtk_window_set_decorated(window_, wc.decorations);
    gtk_window_set_keep_above(window_, wc.always_on_top);
    gtk_window_set_skip_taskbar_hint(window_, wc.skip_taskbar);
    gtk_window_set_position(window_, wc.centred ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
    gtk_window_set_role(window_, std::string(wc.label).c_str());
    if (auto icon = make_icon(context_)) gtk_window_set_icon(window_, icon.get());
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));

    // The bridge's page script must be in place before the first page loads.
    bridge_ = std::make_unique<bridge::Bridge>(
        web_view_, window_, bridge_key_, runtime(),
        platform_operations(runtime(), platform::current_exe().value_or("")));
    if (commands_) {
        bridge_->set_command_handler(
            [this](bridge::Invocation invocation) { commands_(*this, std::move(invocation)); });
    }
    bridge_->set_relaunch([this] { relaunch(); });
    // Files dropped onto the window reach the page as events, through the bridge's event
    // mechanism, and never replace the interface.
    if (wc.file_drop) file_drop_ = std::make_unique<FileDrop>(web_view_, bridge_->emitter());

    const std::string address = std::string(config::kOrigin) + "/" + std::string(wc.page);
    renderer_watch_ = std::make_unique<RendererWatch>(web_view_, window_, address);

    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

    if (wc.visible) {
        gtk_widget_show_all(GTK_WIDGET(window_));
        if (wc.focused) gtk_window_present(window_);
    }

    webkit_web_view_load_uri(web_view_, address.c_str());
    return std::nullopt;
}

void App::listen_for_updates(update::Options options) {
    if (!options.end_process) {
        // Without exit handling, as the installer takes over; only the log is let out first.
        options.end_process = [] {
            log::end_of_process();
            ::_exit(0);
        };
    }
    const bridge::PageEmitter page = bridge_->emitter();
    auto sink = [this, page](std::string_view event, nlohmann::json payload) {
        if (event == update::kUpdateStatusEvent && payload.contains("status") &&
            payload["status"].is_string()) {
            // The run loop hears the updater's status too, on the main thread.
            platform::on_main_thread([this, status = payload["status"].get<std::string>()] {
                deliver(UpdaterEvent{status});
            });
        }
        page.emit(std::string(event), std::move(payload));
    };
    updater_ = std::make_unique<update::Updater>(runtime(), std::move(sink), std::move(options));
    bridge_->listen(std::string(update::kUpdateCheckEvent),
                    [this](const nlohmann::json&) { updater_->check(); });
    bridge_->listen(std::string(update::kUpdateInstallEvent),
                    [this](const nlohmann::json&) { updater_->install(); });
}

void App::deliver(RunLoopEvent event) {
    if (on_event_) on_event_(*this, std::move(event));
}

gboolean App::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* app = static_cast<App*>(self);
    app->deliver(WindowEvent{std::string(config::kConfig.windows[0].label),
                             WindowEventKind::CloseRequested});
    return FALSE;
}

void App::on_destroy(GtkWidget*, gpointer self) {
    auto* app = static_cast<App*>(self);
    app->window_ = nullptr;
    app->web_view_ = nullptr;
    app->deliver(
        WindowEvent{std::string(config::kConfig.windows[0].label), WindowEventKind::Destroyed});
    // It was the only window: the loop ends unless the exit is prevented.
    app->request_exit();
}

void App::request_exit() {
    exit_prevented_ = false;
    deliver(ExitRequested{[this] { exit_prevented_ = true; }});
    if (!exit_prevented_) {
        // A request before the loop runs (during the build) ends the loop at its start.
        quit_requested_ = true;
        if (loop_) g_main_loop_quit(loop_.get());
    }
}

void App::end_on_stop_signals() {
    // What a desktop session sends at logout, a terminal's Ctrl-C and a closed terminal: each
    // ends the run loop as the last window closing does, so the exit handling ends the
    // companion. The handlers run from the main loop, not in signal context.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        stop_signal_sources_.push_back(g_unix_signal_add(
            signal,
            [](gpointer self) -> gboolean {
                static_cast<App*>(self)->request_exit();
                return G_SOURCE_CONTINUE;
            },
            this));
    }
}

void App::end_when_display_is_lost() {
    display_owner_ = this;
    when_display_is_lost(gdk_display_get_default(), [](std::string_view display) {
        log::error(fmt::format(
            "the connection to the display {} was lost; ending as when the window closes",
            display));
        if (display_owner_) display_owner_->end(1);
        companion::terminate_all();
        log::end_of_process();
        ::_exit(1);
    });
}

void App::end(int status) {
    deliver(Exit{});
    companion::terminate_all();
    log::end_of_process();
    ::_exit(status);
}

void App::run(RunEventCallback on_event) {
    on_event_ = on_event;
    loop_ = platform::GRef<GMainLoop, &g_main_loop_unref>::adopt(g_main_loop_new(nullptr, FALSE));
    deliver(Ready{});
    if (!quit_requested_) g_main_loop_run(loop_.get());
    end(0);
}

void App::relaunch() {
    companion::terminate_all();
    // The path the program was started from, which names the new file after an upgrade.
    if (const auto exe = platform::current_exe(); !exe) {
        log::error(fmt::format(kRelaunchFailed, "/proc/self/exe", exe.error().message()));
    } else {
        const std::string path = exe->string();
        const std::string argv[] = {path};
        // The new instance starts as every child does; it sets up its own process start.
        platform::ChildStart start;
        pid_t pid;
        // A new instance that cannot be started still lets this one end normally.
        if (const int rc = start.spawn(pid, path, argv); rc != 0)
            log::error(fmt::format(kRelaunchFailed, path, std::strerror(rc)));
    }
    log::end_of_process();
    ::_exit(0);
}

Builder::Builder() {
    auto key = bridge::make_bridge_key();
    if (!key) fatal_stop("the bridge key could not be made: " + key.error());
    bridge_key_ = std::move(*key);
}

std::expected<std::unique_ptr<App>, BuildError> Builder::build(Context context) {
    if (auto valid = update::validate_settings(update::build_settings()); !valid) {
        return std::unexpected(BuildError{"the update settings are invalid: " + valid.error()});
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::unexpected(
            BuildError{"the window system could not be initialised (no display)"});
    }
    std::unique_ptr<App> app(
        new App(context, std::move(managed_), std::move(bridge_key_), commands_));
    app->end_on_stop_signals();
    app->end_when_display_is_lost();
    if (auto error = app->create_window()) return std::unexpected(std::move(*error));
    if (setup_) setup_(*app);
    app->listen_for_updates(std::move(update_options_));
    return app;
}

}  // namespace mz::app
