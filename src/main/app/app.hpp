#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/file_drop.hpp"
#include "app/managed_state.hpp"
#include "app/renderer.hpp"
#include "app/run_event.hpp"
#include "bridge/bridge.hpp"
#include "platform/gobject.hpp"
#include "update/updater.hpp"

namespace mz::assets {
class AssetTable;
}

namespace mz::app {

class App;

// The set-up step, run once on the main thread while the application is built.
using SetupHook = void (*)(App&);
// Receives every run-loop event on the main thread, after the shell's own handling.
using RunEventCallback = void (*)(App&, RunLoopEvent);
// Answers the page's native commands (messages without a module); main thread.
using CommandHandler = void (*)(App&, bridge::Invocation);

// What the build is made from: values fixed when the program is built.
struct Context {
    const assets::AssetTable* assets;
    std::span<const std::uint8_t> window_icon_rgba;  // 32 × 32, rows top to bottom
    int window_icon_size;
};

struct BuildError {
    std::string description;
};

// The built application: its window and web view, managed state and background runtime.
// Main thread only, except `runtime()`, whose executor any thread may use.
class App {
  public:
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    ~App();

    // The registered value of type T; registering it before the build is the caller's duty.
    template <class T>
    T& state() noexcept {
        return *managed_.find<T>();
    }

    GtkWindow* main_window() const noexcept { return window_; }
    WebKitWebView* web_view() const noexcept { return web_view_; }
    asio::any_io_executor runtime() noexcept { return runtime_.get_executor(); }
    bridge::Bridge& bridge() noexcept { return *bridge_; }

    // Runs the event loop until the last window has closed, hands each event to `on_event`, then
    // ends the process with status 0 after terminating the registered child processes.
    [[noreturn]] void run(RunEventCallback on_event);

    // Terminates the registered child processes, starts this executable anew and ends this
    // process with status 0, without an exit event.
    [[noreturn]] void relaunch();

  private:
    friend class Builder;
    App(Context context, ManagedState managed, std::string bridge_key, CommandHandler commands);
    std::optional<BuildError> create_window();
    void listen_for_updates(update::Options options);
    void deliver(RunLoopEvent event);
    // The last window has closed or a stop signal came: the loop ends unless the exit is prevented.
    void request_exit();
    void end_on_stop_signals();
    // A lost display connection ends the process as the run loop's end does, with status 1.
    void end_when_display_is_lost();
    // The exit event, then the registered children are terminated, then the process ends.
    [[noreturn]] void end(int status);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);

    Context context_;
    ManagedState managed_;
    std::string bridge_key_;
    CommandHandler commands_;
    asio::thread_pool runtime_;
    std::unique_ptr<bridge::Bridge> bridge_;
    std::unique_ptr<update::Updater> updater_;
    std::unique_ptr<FileDrop> file_drop_;
    std::unique_ptr<RendererWatch> renderer_watch_;
    platform::GRef<WebKitWebContext> web_context_;
    platform::GRef<WebKitUserContentManager> content_manager_;
    GtkWindow* window_ = nullptr;        // owned by GTK's list of toplevels
    WebKitWebView* web_view_ = nullptr;  // owned by the window
    platform::GRef<GMainLoop, &g_main_loop_unref> loop_;
    RunEventCallback on_event_ = nullptr;
    bool exit_prevented_ = false;
    bool quit_requested_ = false;
    std::vector<guint> stop_signal_sources_;
    // The application whose end a lost display runs; none once it is gone.
    static inline App* display_owner_ = nullptr;
};

// Assembles the application: managed state, set-up hook, command handler, then `build`.
class Builder {
  public:
    // Makes this run's bridge key; a random source that fails is a fatal stop.
    Builder();

    template <class T, class... Args>
    Builder& manage(Args&&... args) {
        managed_.emplace<T>(std::forward<Args>(args)...);
        return *this;
    }
    Builder& setup(SetupHook hook) noexcept {
        setup_ = hook;
        return *this;
    }
    Builder& invoke_handler(CommandHandler handler) noexcept {
        commands_ = handler;
        return *this;
    }
    // The updater's options; `main` gives it the program's arguments to hand to the installer.
    Builder& update_options(update::Options options) {
        update_options_ = std::move(options);
        return *this;
    }

    // Creates the window and its web view, then runs the set-up hook once, then lets the updater
    // listen for the page's update events.
    std::expected<std::unique_ptr<App>, BuildError> build(Context context);

  private:
    ManagedState managed_;
    SetupHook setup_ = nullptr;
    CommandHandler commands_ = nullptr;
    update::Options update_options_;
    std::string bridge_key_;
};

}  // namespace mz::app
