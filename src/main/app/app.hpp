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

#include "app/config.hpp"
#include "app/managed_state.hpp"
#include "app/run_event.hpp"
#include "platform/gobject.hpp"

namespace mz::assets {
class AssetTable;
}

namespace mz::app {

class App;

// The set-up step, run once on the main thread while the application is built.
using SetupHook = void (*)(App&);
// Receives every run-loop event on the main thread, after the shell's own handling.
using RunEventCallback = void (*)(App&, RunLoopEvent);
// Runs for a page's call once its message has passed the bridge's checks; main thread.
using PageHook = std::function<void(App&)>;

// What the build is made from: values fixed when the program is built.
struct Context {
    const Config* config;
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

    ManagedState& managed() noexcept { return managed_; }
    // The registered value of type T; registering it before the build is the caller's duty.
    template <class T>
    T& state() noexcept {
        return *managed_.find<T>();
    }

    const Config& config() const noexcept { return *context_.config; }
    GtkWindow* main_window() const noexcept { return window_; }
    WebKitWebView* web_view() const noexcept { return web_view_; }
    asio::any_io_executor runtime() noexcept { return runtime_.get_executor(); }

    // Runs the event loop until the last window has closed, hands each event to `on_event`, then
    // ends the process with status 0 after terminating the registered child processes.
    [[noreturn]] void run(RunEventCallback on_event);

    // Terminates the registered child processes, starts this executable anew and ends this
    // process with status 0, without an exit event.
    [[noreturn]] void relaunch();

private:
    friend class Builder;
    explicit App(Context context, ManagedState managed);
    std::optional<BuildError> create_window();
    void deliver(RunLoopEvent event);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);

    Context context_;
    ManagedState managed_;
    asio::thread_pool runtime_;
    platform::GRef<WebKitWebContext> web_context_;
    platform::GRef<WebKitUserContentManager> content_manager_;
    GtkWindow* window_ = nullptr;          // owned by GTK's list of toplevels
    WebKitWebView* web_view_ = nullptr;    // owned by the window
    GMainLoop* loop_ = nullptr;
    RunEventCallback on_event_ = nullptr;
    bool exit_prevented_ = false;
};

// Assembles the application: managed state, set-up hook, then `build`.
class Builder {
public:
    Builder() = default;

    template <class T, class... Args>
    Builder& manage(Args&&... args) {
        managed_.emplace<T>(std::forward<Args>(args)...);
        return *this;
    }
    Builder& setup(SetupHook hook) noexcept {
        setup_ = hook;
        return *this;
    }

    // Creates the window and its web view, then runs the set-up hook once.
    std::expected<std::unique_ptr<App>, BuildError> build(Context context);

private:
    ManagedState managed_;
    SetupHook setup_ = nullptr;
};

}  // namespace mz::app
